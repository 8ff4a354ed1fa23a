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
  ScriptedStream(const Strand& strand, std::vector<uint8> input, size_t piece, bool answer_after_first_write)
      : strand_(strand),
        input_(std::move(input)),
        piece_(std::max<size_t>(piece, 1)),
        spoken_to_(!answer_after_first_write) {}

  // Every completion waits in the stream and the handler posted for it
  // carries only `this`: a handler that small is recycled by the strand
  // instead of allocated. The connection keeps its stream alive while an
  // operation is pending.
  void AsyncHandshake(HandshakeCompletion done) override {
    handshake_ = std::move(done);
    asio::post(strand_, [this] {
      HandshakeCompletion done = std::move(handshake_);
      handshake_ = nullptr;
      done(std::error_code());
    });
  }

  // A server that answers only once spoken to: reads wait for the client's
  // first write; from then on they yield the bytes, then the end.
  void AsyncReadSome(uint8* data, size_t size, IoCompletion done) override {
    read_ = {std::move(done), {}, 0};
    read_to_ = data;
    read_room_ = size;
    if (spoken_to_ || closed_) PostRead();
  }

  void AsyncWrite(const uint8*, size_t size, IoCompletion done) override {
    const std::error_code ec = closed_ ? std::error_code(asio::error::operation_aborted) : std::error_code();
    write_ = {std::move(done), ec, ec ? 0 : size};
    asio::post(strand_, [this] { Complete(write_); });
    if (!spoken_to_ && !closed_) {
      spoken_to_ = true;
      if (read_.done) PostRead();  // after the write's completion
    }
  }

  void ShutdownSend() override {}
  void Close() override {
    if (closed_) return;
    closed_ = true;
    // A read still waiting for the client's first write ends as a closed
    // socket's would.
    if (!spoken_to_ && read_.done) PostRead();
  }

 private:
  struct Pending {
    IoCompletion done;
    std::error_code ec;
    size_t n = 0;
  };

  void PostRead() {
    if (closed_) {
      read_.ec = asio::error::operation_aborted;
    } else if (at_ == input_.size()) {
      read_.ec = asio::error::eof;
    } else {
      read_.n = std::min({read_room_, piece_, input_.size() - at_});
      std::memcpy(read_to_, input_.data() + at_, read_.n);
      at_ += read_.n;
    }
    asio::post(strand_, [this] { Complete(read_); });
  }

  static void Complete(Pending& op) {
    IoCompletion done = std::move(op.done);
    op.done = nullptr;
    done(op.ec, op.n);
  }

  Strand strand_;
  HandshakeCompletion handshake_;
  Pending read_;  // at most one read and one write pending, as on a socket
  Pending write_;
  uint8* read_to_ = nullptr;
  size_t read_room_ = 0;
  std::vector<uint8> input_;
  size_t piece_;
  size_t at_ = 0;
  bool spoken_to_;  // the client has written, or reads need not wait for it
  bool closed_ = false;
};

}  // namespace

std::unique_ptr<ConnectionStream> MakeScriptedStream(const Strand& strand, std::vector<uint8> input, size_t piece,
                                                     bool answer_after_first_write) {
  return std::make_unique<ScriptedStream>(strand, std::move(input), piece, answer_after_first_write);
}

}  // namespace kiv::ipc

bool kivIpcClientSeam::ConnectScripted(kivIpcClient& client, std::vector<uint8> server_bytes, size_t piece,
                                       bool answer_after_first_write) {
  kiv::ipc::ClientTarget target;
  target.unix_path = "(memory)";
  // Called once, when the connection starts: the bytes move on to the stream.
  return client.impl_->StartConnection(
      std::move(target),
      [bytes = std::move(server_bytes), piece, answer_after_first_write](const kiv::ipc::Strand& strand) mutable {
        return kiv::ipc::MakeScriptedStream(strand, std::move(bytes), piece, answer_after_first_write);
      });
}

void kivIpcClientSeam::UseClock(kivIpcClient& client,
                                std::function<std::chrono::steady_clock::time_point()> clock) {
  client.impl_->clock_ = std::move(clock);
}

void kivIpcClientSeam::CheckTimers(kivIpcClient& client) {
  kivAutoLockFastMutex lock(client.impl_->conn_mutex_);
  if (client.impl_->conn_) client.impl_->conn_->CheckTimers();
}

void kivIpcClientSeam::Forget(kivIpcClient& client) {
  kivIpcClient::Impl& impl = *client.impl_;
  {
    kivAutoLockFastMutex lock(impl.error_mutex_);
    impl.error_.Clear();
  }
  kivAutoLockFastMutex lock(impl.in_mutex_);
  impl.close_error_.Clear();
  impl.server_error_.Clear();
  impl.incoming_error_.Clear();
}
