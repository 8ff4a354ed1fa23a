// kivIpcClient: the facade's connection. Frames go to the connection from a
// write buffer (batched up to the flush threshold); frames from the server
// arrive on the connection's strand into an inbox the reading thread takes
// them from.
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <thread>

#include "kiv/ipc/client_errors.h"
#include "kiv/ipc/client_impl.h"


namespace {

// One I/O thread serves every blocking client of the process. OpenSSL is
// initialised first, so that its exit-time cleanup runs after this thread
// is joined; the thread frees its OpenSSL state as it ends.
class ClientIo {
 public:
  ClientIo()
      : ssl_(OPENSSL_init_ssl(0, nullptr)), guard_(io_.get_executor()), thread_([this] {
          io_.run();
          OPENSSL_thread_stop();
        }) {}
  ~ClientIo() {
    guard_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  int ssl_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

asio::io_context& SharedClientIo() {
  static ClientIo io;
  return io.io();
}

// Input a reader has not taken yet; past this the connection stops reading,
// so a client that does not keep up is seen by the server as not draining.
constexpr size_t kInboxPauseBytes = 1024 * 1024;

void Signal(int fd) {
  if (fd < 0) return;
  const uint64 one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof(one));
}

void Unsignal(int fd) {
  if (fd < 0) return;
  uint64 count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof(count));
}

}  // namespace

kivIpcClient::Impl::Impl(const kivIpcClientOptions& options) : options_(options) {
  if (options_.max_frame_bytes < 16) options_.max_frame_bytes = 16;
  event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

kivIpcClient::Impl::~Impl() {
  Reset();
  if (event_fd_ >= 0) ::close(event_fd_);
}

bool kivIpcClient::Impl::StartConnection(kiv::ipc::ClientTarget target) {
  Reset();
  address_ = kivString(std::string_view(target.Describe()));
  {
    std::lock_guard<std::mutex> lock(error_mutex_);
    error_.Clear();
  }
  {
    std::lock_guard<std::mutex> lock(in_mutex_);
    stream_up_ = false;
    stream_closed_ = false;
    close_error_.Clear();
  }
  kiv::ipc::ClientEvents events;
  events.connected = [this] {
    std::lock_guard<std::mutex> lock(in_mutex_);
    stream_up_ = true;
    in_changed_.notify_all();
  };
  events.frame = [this](uint8 kind, std::span<const uint8> payload) {
    std::lock_guard<std::mutex> lock(in_mutex_);
    // The descriptor is readable while the inbox holds a frame: only the
    // first frame into an empty inbox needs to make it so.
    const bool was_empty = inbox_.empty();
    inbox_.push_back(InFrame{kind, {payload.begin(), payload.end()}});
    inbox_bytes_ += payload.size() + kiv::ipc::kFrameHeaderBytes;
    if (inbox_bytes_ >= kInboxPauseBytes && !reading_paused_) {
      reading_paused_ = true;
      std::lock_guard<std::mutex> conn_lock(conn_mutex_);
      if (conn_) conn_->PauseReading(true);
    }
    if (was_empty) Signal(event_fd_);
    in_changed_.notify_all();
  };
  events.written = [this] {
    std::lock_guard<std::mutex> lock(in_mutex_);
    in_changed_.notify_all();
  };
  events.closed = [this](const kivIpcError& why) {
    std::lock_guard<std::mutex> lock(in_mutex_);
    stream_closed_ = true;
    close_error_ = why;
    Signal(event_fd_);
    in_changed_.notify_all();
  };
  kivIpcClientOptions connection = options_;
  connection.heartbeat_ms = options_.heartbeat_ms;
  auto conn = kiv::ipc::ClientConnection::Create(SharedClientIo(), connection, std::move(events));
  {
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    std::lock_guard<std::mutex> lock(conn_mutex_);
    conn_ = conn;
  }
  conn->Start(std::move(target), kiv::ipc::ClientLogin{});
  std::unique_lock<std::mutex> lock(in_mutex_);
  in_changed_.wait(lock, [&] { return stream_up_ || stream_closed_; });
  if (!stream_up_) {
    const kivIpcError why = close_error_;
    lock.unlock();
    Fail(why, true);
    return false;
  }
  lock.unlock();
  phase_ = Phase::kConnected;
  return true;
}

void kivIpcClient::Impl::Shutdown() {
  phase_ = Phase::kDisconnected;
  std::shared_ptr<kiv::ipc::ClientConnection> conn;
  {
    std::lock_guard<std::mutex> lock(conn_mutex_);
    conn = conn_;
  }
  if (conn) conn->Close();
}

void kivIpcClient::Impl::Reset() {
  Shutdown();
  {
    // The connection's last event has run once `stream_closed_` is set;
    // after that nothing of it touches this object.
    std::unique_lock<std::mutex> lock(in_mutex_);
    in_changed_.wait(lock, [&] { return stream_closed_; });
    inbox_.clear();
    inbox_bytes_ = 0;
    reading_paused_ = false;
    Unsignal(event_fd_);
  }
  std::lock_guard<std::mutex> lock(write_mutex_);
  {
    std::lock_guard<std::mutex> conn_lock(conn_mutex_);
    conn_.reset();
  }
  wbuf_.clear();
  queued_.clear();
  api_level_ = 0;
}

void kivIpcClient::Impl::Close(bool flush) {
  if (flush && phase_ != Phase::kDisconnected) {
    std::lock_guard<std::mutex> lock(write_mutex_);
    FlushLocked();
  }
  Reset();
}

bool kivIpcClient::Impl::QueueFrame(bool flush, bool (*encode)(void*, std::vector<uint8>&), void* context) {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (phase_ == Phase::kDisconnected) return FailNotConnected();
  const size_t mark = wbuf_.size();
  if (!encode(context, wbuf_)) {
    wbuf_.resize(mark);
    return false;
  }
  const size_t frame = wbuf_.size() - mark - 4;
  if (frame > options_.max_frame_bytes) {
    wbuf_.resize(mark);
    return FailLocal(kiv::ipc::kErrFrameTooLarge,
                     std::to_string(frame) + " bytes, the limit is " + std::to_string(options_.max_frame_bytes));
  }
  if (flush) return FlushLocked();
  if (wbuf_.size() >= options_.flush_threshold_bytes) return HandOffLocked();
  return true;
}

bool kivIpcClient::Impl::HandOffLocked() {
  if (wbuf_.empty()) return true;
  if (!conn_ || !conn_->QueueRaw(wbuf_.data(), wbuf_.size())) {
    wbuf_.clear();
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    kivIpcError cause = kiv::ipc::MakeProtocolError(kiv::ipc::kErrOutputLimit);
    return FailClosed("the server stopped reading", &cause);
  }
  wbuf_.clear();
  return true;
}

// Hands the buffer over and waits until the connection has written it all;
// a wait in which nothing drains for the write timeout fails (kiv 6).
bool kivIpcClient::Impl::FlushLocked() {
  if (!HandOffLocked()) return false;
  uint64 unsent = conn_->GetUnsentBytes();
  int64 stall_deadline = ClientNowMs() + options_.write_timeout_ms;
  std::unique_lock<std::mutex> lock(in_mutex_);
  for (;;) {
    const uint64 now_unsent = conn_->GetUnsentBytes();
    // What the server said before it closed (an ERROR) is the caller's to
    // read next; it explains the close better than the close itself.
    if (now_unsent == 0 || (stream_closed_ && !inbox_.empty())) return true;
    if (stream_closed_) {
      const kivIpcError why = close_error_;
      lock.unlock();
      if (phase_ == Phase::kDisconnected) return FailNotConnected();
      return Fail(why, true);
    }
    const int64 now = ClientNowMs();
    if (now_unsent < unsent) {
      unsent = now_unsent;
      stall_deadline = now + options_.write_timeout_ms;
    }
    if (options_.write_timeout_ms != 0 && now >= stall_deadline) {
      lock.unlock();
      kivIpcError cause = kiv::ipc::MakeProtocolError(kiv::ipc::kErrOutputLimit);
      return FailClosed("the server stopped reading", &cause);
    }
    in_changed_.wait_for(lock, std::chrono::milliseconds(options_.write_timeout_ms == 0 ? 1000 : stall_deadline - now));
  }
}

bool kivIpcClient::Impl::Flush() {
  std::lock_guard<std::mutex> lock(write_mutex_);
  if (phase_ == Phase::kDisconnected) return FailNotConnected();
  return FlushLocked();
}

kivIpcClient::Impl::Got kivIpcClient::Impl::ReadFrame(int64 deadline, kiv::ipc::Frame& frame) {
  for (;;) {
    if (phase_ == Phase::kDisconnected) {
      FailNotConnected();
      return Got::kClosed;
    }
    std::unique_lock<std::mutex> lock(in_mutex_);
    auto ready = [&] { return !inbox_.empty() || stream_closed_; };
    if (deadline < 0) {
      in_changed_.wait(lock, ready);
    } else {
      const int64 left = deadline - ClientNowMs();
      if (left > 0) in_changed_.wait_for(lock, std::chrono::milliseconds(left), ready);
    }
    if (inbox_.empty()) {
      if (!stream_closed_) return Got::kTimeout;
      const kivIpcError why = close_error_;
      lock.unlock();
      Fail(why, true);
      return Got::kClosed;
    }
    InFrame in = std::move(inbox_.front());
    inbox_.pop_front();
    inbox_bytes_ -= in.payload.size() + kiv::ipc::kFrameHeaderBytes;
    if (reading_paused_ && inbox_bytes_ <= kInboxPauseBytes / 2) {
      reading_paused_ = false;
      std::lock_guard<std::mutex> conn_lock(conn_mutex_);
      if (conn_) conn_->PauseReading(false);
    }
    if (inbox_.empty() && !stream_closed_) Unsignal(event_fd_);
    lock.unlock();
    current_ = std::move(in.payload);
    frame.kind = in.kind;
    frame.payload = current_;
    switch (static_cast<kiv::ipc::FrameKind>(frame.kind)) {
      case kiv::ipc::FrameKind::kPong:
        if (pong_wanted_) return Got::kFrame;
        continue;
      case kiv::ipc::FrameKind::kError: {
        kivIpcError error;
        if (!kiv::ipc::DecodeError(frame.payload, error)) {
          FailProtocol(kiv::ipc::kErrMalformedFrame, "ERROR");
        } else {
          Fail(error, true);
        }
        return Got::kClosed;
      }
      default:
        return Got::kFrame;
    }
  }
}

int kivIpcClient::Impl::GetPollFd() const { return phase_ == Phase::kDisconnected ? -1 : event_fd_; }
