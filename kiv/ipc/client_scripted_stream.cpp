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
    // The completion waits here and the posted handler carries only `this`:
    // a handler that small is recycled by the strand instead of allocated.
    // The connection keeps its stream alive while a read or write is pending.
    read_ = {std::move(done), ec, n};
    asio::post(strand_, [this] { Complete(read_); });
  }

  void AsyncWrite(const uint8*, size_t size, IoCompletion done) override {
    const std::error_code ec = closed_ ? std::error_code(asio::error::operation_aborted) : std::error_code();
    write_ = {std::move(done), ec, ec ? 0 : size};
    asio::post(strand_, [this] { Complete(write_); });
  }

  void ShutdownSend() override {}
  void Close() override { closed_ = true; }

 private:
  struct Pending {
    IoCompletion done;
    std::error_code ec;
    size_t n = 0;
  };

  static void Complete(Pending& op) {
    IoCompletion done = std::move(op.done);
    op.done = nullptr;
    done(op.ec, op.n);
  }

  Strand strand_;
  Pending read_;   // at most one read and one write pending, as on a socket
  Pending write_;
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
  // Called once, when the connection starts: the bytes move on to the stream.
  return client.impl_->StartConnection(
      std::move(target), [bytes = std::move(server_bytes), piece](const kiv::ipc::Strand& strand) mutable {
        return kiv::ipc::MakeScriptedStream(strand, std::move(bytes), piece);
      });
}
