// The in-memory stream (see client_scripted_stream.h) and the seam that
// connects a blocking client to it (client_seam.h).
#include "kiv/ipc/client_scripted_stream.h"

#include "kiv/ipc/client_impl.h"
#include "kiv/ipc/client_seam.h"

#include <algorithm>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <cstring>

namespace kiv::ipc {
namespace {

class ScriptedStream final : public ConnectionStream {
 public:
  ScriptedStream(const Strand& strand, std::vector<uint8> input, size_t piece)
      : strand_(strand), input_(std::move(input)), piece_(std::max<size_t>(piece, 1)) {}

  void AsyncHandshake(HandshakeCompletion done) override {
    asio::post(strand_, [done = std::move(done)] { done(std::error_code()); });
  }

  void AsyncReadSome(uint8* data, size_t size, IoCompletion done) override {
    std::error_code ec;
    size_t n = 0;
    if (closed_) {
      ec = asio::error::operation_aborted;
    } else if (at_ == input_.size()) {
      ec = asio::error::eof;
    } else {
      n = std::min({size, piece_, input_.size() - at_});
      std::memcpy(data, input_.data() + at_, n);
      at_ += n;
    }
    asio::post(strand_, [done = std::move(done), ec, n] { done(ec, n); });
  }

  void AsyncWrite(const uint8*, size_t size, IoCompletion done) override {
    const std::error_code ec = closed_ ? std::error_code(asio::error::operation_aborted) : std::error_code();
    asio::post(strand_, [done = std::move(done), ec, size] { done(ec, ec ? 0 : size); });
  }

  void ShutdownSend() override {}
  void Close() override { closed_ = true; }

 private:
  Strand strand_;
  std::vector<uint8> input_;
  size_t piece_;
  size_t at_ = 0;
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ConnectionStream> MakeScriptedStream(const Strand& strand, std::vector<uint8> input, size_t piece) {
  return std::make_unique<ScriptedStream>(strand, std::move(input), piece);
}

}  // namespace kiv::ipc

bool kivIpcClientSeam::ConnectScripted(kivIpcClient& client, std::vector<uint8> server_bytes, size_t piece) {
  kiv::ipc::ClientTarget target;
  target.unix_path = "(memory)";
  auto bytes = std::make_shared<std::vector<uint8>>(std::move(server_bytes));
  return client.impl_->StartConnection(std::move(target), [bytes, piece](const kiv::ipc::Strand& strand) {
    return kiv::ipc::MakeScriptedStream(strand, std::move(*bytes), piece);
  });
}
