// kivIpcClient: the facade's connection. Frames go to the connection from a
// write buffer (batched up to the flush threshold), written on the caller's
// thread while the connection's output is idle. Frames from the server are
// gathered one read's worth at a time into an inbox of whole frames, by the
// reading thread itself while it waits for input on a plain stream, else by
// the connection's strand; the reading thread takes the inbox whole and
// parses the frames in place, so one hand-off (and at most one wake-up)
// serves every frame of a read.
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cstring>
#include <thread>

#include "kiv/ipc/client_connection_impl.h"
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
// A drained input buffer larger than this (after an unusually large frame)
// is freed rather than kept for the next hand-off.
constexpr size_t kKeepInputCapacity = 4 * 1024 * 1024;
// Output handed to the connection and not yet taken by the socket, past
// which a sender waits for it to drain.
constexpr uint64 kQueuedOutputBound = 1024 * 1024;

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

void AppendFrame(std::vector<uint8>& out, uint8 kind, std::span<const uint8> payload) {
  const uint32 size = static_cast<uint32>(payload.size() + 1);
  const uint8 header[kiv::ipc::kFrameHeaderBytes] = {static_cast<uint8>(size), static_cast<uint8>(size >> 8),
                                                     static_cast<uint8>(size >> 16), static_cast<uint8>(size >> 24),
                                                     kind};
  out.insert(out.end(), header, header + sizeof(header));
  out.insert(out.end(), payload.begin(), payload.end());
}

}  // namespace

kivIpcClient::Impl::Impl(const kivIpcClientOptions& options) : options_(options) {
  if (options_.max_frame_bytes < 16) options_.max_frame_bytes = 16;
}

kivIpcClient::Impl::~Impl() {
  Reset();
  kivAutoLockFastMutex lock(in_mutex_);
  if (event_fd_ >= 0) ::close(event_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void kivIpcClient::Impl::RunOwnIo(int64 timeout_ms) {
  if (own_io_->stopped()) own_io_->restart();
  if (own_io_->poll() != 0) return;
  // Nothing is ready: wait for the next handler (a timer, at the latest).
  if (own_io_->stopped()) own_io_->restart();
  own_io_->run_one_for(std::chrono::milliseconds(timeout_ms < 0 ? 100 : std::min<int64>(timeout_ms, 100)));
}

void kivIpcClient::Impl::WaitLocked(kivCondition& cv, int64 timeout_ms) {
  if (driven_) {
    in_mutex_.Unlock();
    RunOwnIo(timeout_ms);
    in_mutex_.Lock();
  } else if (timeout_ms < 0) {
    cv.Wait(in_mutex_);
  } else {
    cv.WaitFor(in_mutex_, std::chrono::milliseconds(timeout_ms));
  }
}

void kivIpcClient::Impl::SignalPollFdLocked(bool readable) {
  if (fd_signaled_ == readable) return;
  fd_signaled_ = readable;
  if (readable) {
    Signal(event_fd_);
  } else {
    Unsignal(event_fd_);
  }
}

void kivIpcClient::Impl::WakePollerLocked() {
  if (!caller_polls_ || wake_signaled_) return;
  wake_signaled_ = true;
  Signal(wake_fd_);
}

// Moves the frames gathered from one read into the inbox, waking the reader
// only when it sleeps on the condition variable: a reader that reads its
// own socket is the one delivering (no other thread reads while it owns the
// socket), and one that polls is woken by the close, the only other event.
void kivIpcClient::Impl::DeliverIncomingLocked() {
  if (incoming_error_.IsSet() && !server_error_.IsSet()) server_error_ = std::move(incoming_error_);
  if (incoming_.empty()) return;
  if (inbox_.empty()) {
    inbox_.swap(incoming_);
  } else {
    inbox_.insert(inbox_.end(), incoming_.begin(), incoming_.end());
  }
  incoming_.clear();
  if (!reading_paused_ && inbox_.size() >= kInboxPauseBytes) {
    reading_paused_ = true;
    kivAutoLockFastMutex conn_lock(conn_mutex_);
    if (conn_) conn_->PauseReading(true);
  }
  SignalPollFdLocked(true);
  if (reader_waiting_) in_changed_.NotifyOne();
}

// The strand asks for the turn to read or gives it back. It gets the turn
// unless the reader is reading the socket at this moment: a reader that owns
// the socket but has gone off to work loses it to input that arrives
// meanwhile (and to the strand's ticker), so PINGs are answered and the idle
// timeout sees the input whether or not anyone calls Receive.
bool kivIpcClient::Impl::StrandReadTurn(kiv::ipc::ClientEvents::ReadTurn turn) {
  kivAutoLockFastMutex lock(in_mutex_);
  if (turn == kiv::ipc::ClientEvents::ReadTurn::kStart) {
    if (reader_ == Reader::kCaller) {
      if (caller_reading_) return false;
      reader_ = Reader::kStrand;
    }
    strand_reading_ = true;
    return true;
  }
  strand_reading_ = false;
  // A reader that waited for the strand's read to end may take the socket
  // now.
  if (reader_waiting_) in_changed_.NotifyOne();
  return false;
}

bool kivIpcClient::Impl::StartConnection(kiv::ipc::ClientTarget target, StreamFactory make_stream) {
  Reset();
  address_ = kivString(std::string_view(target.Describe()));
  {
    kivAutoLockFastMutex lock(error_mutex_);
    error_.Clear();
  }
  {
    kivAutoLockFastMutex lock(in_mutex_);
    stream_up_ = false;
    stream_closed_ = false;
    close_error_.Clear();
    server_error_.Clear();
    incoming_error_.Clear();
    reader_ = Reader::kStrand;
    strand_reading_ = false;
    caller_reading_ = false;
  }
  kiv::ipc::ClientEvents events;
  events.connected = [this] {
    kivAutoLockFastMutex lock(in_mutex_);
    stream_up_ = true;
    in_changed_.NotifyAll();
  };
  // Whoever reads the socket owns `incoming_` (the strand, or the reader
  // under the connection's read lock); no lock per frame.
  events.frame = [this](uint8 kind, std::span<const uint8> payload) {
    AppendFrame(incoming_, kind, payload);
    // Kept aside as well, for a sender that finds the connection ended.
    if (kind == static_cast<uint8>(kiv::ipc::FrameKind::kError) && !incoming_error_.IsSet()) {
      kivIpcError error;
      if (kiv::ipc::DecodeError(payload, error)) incoming_error_ = std::move(error);
    }
  };
  events.frames = [this](std::span<const uint8> frames) {
    incoming_.insert(incoming_.end(), frames.begin(), frames.end());
  };
  events.received = [this] {
    kivAutoLockFastMutex lock(in_mutex_);
    DeliverIncomingLocked();
  };
  events.written = [this] {
    kivAutoLockFastMutex lock(in_mutex_);
    if (flush_waiting_ > 0) drained_.NotifyAll();
  };
  events.closed = [this](kivIpcError&& why) {
    kivAutoLockFastMutex lock(in_mutex_);
    DeliverIncomingLocked();  // what the server sent before it went is still read
    stream_closed_ = true;
    close_error_ = std::move(why);
    SignalPollFdLocked(true);
    WakePollerLocked();
    in_changed_.NotifyAll();
    drained_.NotifyAll();
  };
  events.read_turn = [this](kiv::ipc::ClientEvents::ReadTurn turn) { return StrandReadTurn(turn); };
  // The connection tells when it is gone, so that Reset returns only once
  // nothing of it is left, not even a handler queued on the I/O thread.
  {
    kivAutoLockFastMutex lock(in_mutex_);
    conn_gone_ = false;
  }
  if (make_stream && !own_io_) own_io_ = std::make_unique<asio::io_context>(1);
  driven_ = make_stream != nullptr;
  asio::io_context& io = make_stream ? *own_io_ : SharedClientIo();
  auto* made = new kiv::ipc::ClientConnectionImpl(io, options_, std::move(events), clock_);
  if (make_stream) made->UseStream(std::move(make_stream));
  // The process's I/O thread is its io_context's only thread, as a stream
  // the reader reads itself requires.
  if (!driven_) made->LetCallerRead();
  std::shared_ptr<kiv::ipc::ClientConnectionImpl> conn(made, [this](kiv::ipc::ClientConnectionImpl* gone) {
    delete gone;
    kivAutoLockFastMutex lock(in_mutex_);
    conn_gone_ = true;
    in_changed_.NotifyAll();
  });
  {
    kivAutoLockFastMutex write_lock(write_mutex_);
    kivAutoLockFastMutex lock(conn_mutex_);
    conn_ = conn;
  }
  conn->Start(std::move(target), kiv::ipc::ClientLogin{});
  conn.reset();
  in_mutex_.Lock();
  while (!stream_up_ && !stream_closed_) WaitLocked(in_changed_, -1);
  if (!stream_up_) {
    kivIpcError why = close_error_;
    in_mutex_.Unlock();
    Fail(std::move(why), true);
    return false;
  }
  in_mutex_.Unlock();
  phase_ = Phase::kConnected;
  return true;
}

void kivIpcClient::Impl::Shutdown() {
  phase_ = Phase::kDisconnected;
  std::shared_ptr<kiv::ipc::ClientConnectionImpl> conn;
  {
    kivAutoLockFastMutex lock(conn_mutex_);
    conn = conn_;
  }
  if (conn) conn->Close();
}

void kivIpcClient::Impl::Reset() {
  Shutdown();
  {
    // The connection's last event has run once `stream_closed_` is set;
    // after that nothing of it touches this object but its deleter.
    kivAutoLockFastMutex lock(in_mutex_);
    while (!stream_closed_) WaitLocked(in_changed_, -1);
    inbox_.clear();
    incoming_.clear();
    reading_paused_ = false;
    SignalPollFdLocked(false);
  }
  std::shared_ptr<kiv::ipc::ClientConnectionImpl> conn;
  {
    kivAutoLockFastMutex lock(write_mutex_);
    {
      kivAutoLockFastMutex conn_lock(conn_mutex_);
      conn.swap(conn_);
    }
    wbuf_.clear();
    output_waiting_.store(false, std::memory_order_relaxed);
  }
  conn.reset();  // outside the locks: the deleter may run here
  {
    kivAutoLockFastMutex lock(in_mutex_);
    while (!conn_gone_) WaitLocked(in_changed_, -1);
  }
  queued_.clear();
  reading_.clear();
  read_pos_ = 0;
  read_again_ = false;
  api_level_ = 0;
}

void kivIpcClient::Impl::Close(bool flush) {
  if (flush && phase_ != Phase::kDisconnected) Flush();
  Reset();
}

bool kivIpcClient::Impl::QueueFrame(bool flush, bool (*encode)(void*, std::vector<uint8>&), void* context) {
  std::shared_ptr<kiv::ipc::ClientConnection> conn;
  uint64 mark = 0;
  {
    kivAutoLockFastMutex lock(write_mutex_);
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    const size_t before = wbuf_.size();
    if (!encode(context, wbuf_)) {
      wbuf_.resize(before);
      return false;
    }
    const size_t frame = wbuf_.size() - before - 4;
    if (frame > options_.max_frame_bytes) {
      wbuf_.resize(before);
      return FailLocal(kiv::ipc::kErrFrameTooLarge,
                       std::to_string(frame) + " bytes, the limit is " + std::to_string(options_.max_frame_bytes));
    }
    output_waiting_.store(true, std::memory_order_release);
    // A request whose answer the caller reads next goes at once; the reader
    // does not wait for it to be written (the answer says it was).
    if (flush) return HandOffLocked(true);
    if (wbuf_.size() < options_.flush_threshold_bytes) return true;
    if (!HandOffLocked(false, &mark)) return false;
    // A sender faster than the server waits below, as on a blocking socket,
    // instead of piling its output up in memory.
    const uint64 bound = std::max<uint64>(kQueuedOutputBound, 4ull * options_.flush_threshold_bytes);
    kivAutoLockFastMutex conn_lock(conn_mutex_);
    if (!conn_ || conn_->GetUnsentBytes() <= bound) return true;
    conn = conn_;
    mark -= std::min(mark, bound / 2);
  }
  return AwaitWritten(conn, mark, false);
}

bool kivIpcClient::Impl::HandOffLocked(bool answer_follows, uint64* mark) {
  if (wbuf_.empty()) {
    output_waiting_.store(false, std::memory_order_relaxed);
    if (mark != nullptr) {
      kivAutoLockFastMutex lock(conn_mutex_);
      *mark = conn_ ? conn_->GetOutputCount().queued : 0;
    }
    return true;
  }
  std::shared_ptr<kiv::ipc::ClientConnectionImpl> conn;
  {
    kivAutoLockFastMutex lock(conn_mutex_);
    conn = conn_;
  }
  // A connection that has ended is not offered the frames: how it ended is
  // the answer, and its refusal would only set a passing last error.
  const bool taken = conn && conn->IsActive() && conn->SendRaw(wbuf_.data(), wbuf_.size());
  wbuf_.clear();
  output_waiting_.store(false, std::memory_order_relaxed);
  if (!taken) {
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    return OutputRefused(answer_follows);
  }
  // Other senders are held off by write_mutex_, so the count read now is
  // where these frames end (or past it, by a control frame of the strand's).
  if (mark != nullptr) *mark = conn->GetOutputCount().queued;
  return true;
}

// The connection takes no more output once it has ended or is about to (the
// server closed, or the output limits cut it), and how it ended says why
// better than the refusal does. When the caller reads an answer next and
// frames are waiting, it gets what the server sent before it went (the
// answer, or an ERROR that explains the close).
bool kivIpcClient::Impl::OutputRefused(bool answer_follows) {
  const int64 deadline = ClientNowMs() + (options_.write_timeout_ms == 0 ? 10000 : options_.write_timeout_ms);
  in_mutex_.Lock();
  for (int64 left; !stream_closed_ && (left = deadline - ClientNowMs()) > 0;) WaitLocked(in_changed_, left);
  if (!stream_closed_) {
    in_mutex_.Unlock();
    kivIpcError cause = kiv::ipc::MakeProtocolError(kiv::ipc::kErrOutputLimit);
    return FailClosed("the server stopped reading", &cause);
  }
  // The reading thread is the caller when an answer follows, so its own
  // frames may be looked at too.
  if (answer_follows && (!inbox_.empty() || read_pos_ < reading_.size())) {
    in_mutex_.Unlock();
    return true;
  }
  kivIpcError why = EndReasonLocked();
  in_mutex_.Unlock();
  return Fail(std::move(why), true);
}

// The server's ERROR when it sent one (it says more than the close that
// followed it), else how the connection ended.
kivIpcError kivIpcClient::Impl::EndReasonLocked() const {
  return server_error_.IsSet() ? server_error_ : close_error_;
}

// Waits until the connection has written its output up to `mark`; a wait in
// which nothing is written for the write timeout fails (kiv 6). Holds no
// lock but in_mutex_ while it sleeps, and that one released.
bool kivIpcClient::Impl::AwaitWritten(const std::shared_ptr<kiv::ipc::ClientConnection>& conn, uint64 mark,
                                      bool answer_follows) {
  uint64 written = conn->GetOutputCount().written;
  if (written >= mark) return true;
  int64 stall_deadline = ClientNowMs() + options_.write_timeout_ms;
  in_mutex_.Lock();
  ++flush_waiting_;
  for (;;) {
    const uint64 now_written = conn->GetOutputCount().written;
    if (now_written >= mark) break;
    if (stream_closed_) {
      --flush_waiting_;
      // A caller that reads an answer next finds what the server sent before
      // it closed (the answer, or an ERROR that explains the close).
      if (answer_follows && !inbox_.empty()) {
        in_mutex_.Unlock();
        return true;
      }
      kivIpcError why = EndReasonLocked();
      in_mutex_.Unlock();
      if (phase_ == Phase::kDisconnected) return FailNotConnected();
      return Fail(std::move(why), true);
    }
    const int64 now = ClientNowMs();
    if (now_written != written) {
      written = now_written;
      stall_deadline = now + options_.write_timeout_ms;
    }
    if (options_.write_timeout_ms != 0 && now >= stall_deadline) {
      --flush_waiting_;
      in_mutex_.Unlock();
      kivIpcError cause = kiv::ipc::MakeProtocolError(kiv::ipc::kErrOutputLimit);
      return FailClosed("the server stopped reading", &cause);
    }
    // The `written` event notifies under in_mutex_, after the count moved,
    // so a write between the check above and this wait wakes it.
    WaitLocked(drained_, options_.write_timeout_ms == 0 ? 1000 : stall_deadline - now);
  }
  --flush_waiting_;
  in_mutex_.Unlock();
  return true;
}

bool kivIpcClient::Impl::Flush() {
  uint64 mark = 0;
  std::shared_ptr<kiv::ipc::ClientConnection> conn;
  {
    kivAutoLockFastMutex lock(write_mutex_);
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    if (!HandOffLocked(false, &mark)) return false;
    kivAutoLockFastMutex conn_lock(conn_mutex_);
    conn = conn_;
  }
  if (!conn) return FailNotConnected();
  return AwaitWritten(conn, mark, false);
}

bool kivIpcClient::Impl::HandOff() {
  kivAutoLockFastMutex lock(write_mutex_);
  if (phase_ == Phase::kDisconnected) return FailNotConnected();
  return HandOffLocked(true);
}

// The reading thread: takes the whole inbox once the frames it holds are
// read, waiting for one until `deadline`. kFrame: `reading_` holds frames.
kivIpcClient::Impl::Got kivIpcClient::Impl::TakeInbox(ClientDeadline& deadline) {
  // Held while this thread reads the socket itself, so that Reset waits for
  // it to let go of the connection; declared before the lock is taken, so
  // that the last reference (whose deleter takes in_mutex_) is dropped
  // after it is released.
  std::shared_ptr<kiv::ipc::ClientConnectionImpl> conn;
  in_mutex_.Lock();
  for (;;) {
    if (!inbox_.empty()) {
      reading_.clear();
      if (reading_.capacity() > kKeepInputCapacity) std::vector<uint8>().swap(reading_);
      reading_.swap(inbox_);
      read_pos_ = 0;
      if (reading_paused_) {
        reading_paused_ = false;
        kivAutoLockFastMutex conn_lock(conn_mutex_);
        if (conn_) conn_->PauseReading(false);
      }
      in_mutex_.Unlock();
      return Got::kFrame;
    }
    if (stream_closed_) {
      kivIpcError why = close_error_;
      in_mutex_.Unlock();
      Fail(std::move(why), true);
      return Got::kClosed;
    }
    // Nothing left to read: the descriptor stops being readable.
    SignalPollFdLocked(false);
    // A plain stream whose poll descriptor nobody uses: this thread reads it
    // (with a descriptor to be woken by; without one, it waits for the
    // strand's deliveries).
    if (!driven_ && event_fd_ < 0 && (wake_fd_ >= 0 || (wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) >= 0)) {
      if (!conn) {
        kivAutoLockFastMutex conn_lock(conn_mutex_);
        conn = conn_;
      }
      if (conn && conn->CallerReadHandle() >= 0) {
        if (reader_ == Reader::kStrand && !strand_reading_) {
          // The strand is not in a read: the socket is this thread's. The
          // strand may have left input in it (its wait found the turn gone).
          reader_ = Reader::kCaller;
          read_again_ = true;
        }
        if (reader_ == Reader::kCaller) {
          const Got got = ReadOwnSocket(deadline, *conn);
          if (got == Got::kFrame) continue;
          in_mutex_.Unlock();
          return got;
        }
        // The strand is in a read: its delivery, or the end of its turn,
        // wakes this thread below.
      }
    }
    // A reader that does not read the socket itself from now on (its poll
    // descriptor came into use) gives it back first.
    if (reader_ == Reader::kCaller && event_fd_ >= 0) {
      reader_ = Reader::kStrand;
      kivAutoLockFastMutex conn_lock(conn_mutex_);
      if (conn_) conn_->ResumeStrandReading();
    }
    const int64 left = deadline.Left();
    if (left == 0) {
      in_mutex_.Unlock();
      return Got::kTimeout;
    }
    reader_waiting_ = true;
    WaitLocked(in_changed_, left);
    reader_waiting_ = false;
  }
}

// One step of reading the socket this thread owns: a read when the last one
// filled the buffer, when the socket was just taken over, or when the
// caller may not wait; else a wait in poll() for the socket or for the
// connection's end.
kivIpcClient::Impl::Got kivIpcClient::Impl::ReadOwnSocket(ClientDeadline& deadline,
                                                           kiv::ipc::ClientConnectionImpl& conn) {
  using CallerRead = kiv::ipc::ClientConnectionImpl::CallerRead;
  const int64 left = deadline.Left();
  if (read_again_ || left == 0) {
    caller_reading_ = true;
    in_mutex_.Unlock();
    const CallerRead got = conn.ReadAsCaller();
    in_mutex_.Lock();
    caller_reading_ = false;
    read_again_ = false;
    if (got == CallerRead::kReadAll) {
      // Input is streaming in: the strand reads ahead while this thread
      // works through what it read.
      reader_ = Reader::kStrand;
      conn.ResumeStrandReading();
    }
    // Read (the frames, if it completed any, are in the inbox), or the input
    // is over (the close follows): look again.
    if (got != CallerRead::kEmpty) return Got::kFrame;
    if (left == 0) return Got::kTimeout;
  }
  caller_reading_ = true;
  caller_polls_ = true;
  in_mutex_.Unlock();
  pollfd fds[2] = {{conn.CallerReadHandle(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int ready = ::poll(fds, 2, left < 0 ? -1 : static_cast<int>(std::min<int64>(left, INT32_MAX)));
  in_mutex_.Lock();
  caller_reading_ = false;
  caller_polls_ = false;
  if (wake_signaled_) {
    wake_signaled_ = false;
    Unsignal(wake_fd_);
  }
  // Readable, or the time is up (the next step reads once more and then
  // times out): read before polling again.
  read_again_ = (ready > 0 && fds[0].revents != 0) || (ready == 0 && deadline.Left() == 0);
  return Got::kFrame;
}

kivIpcClient::Impl::Got kivIpcClient::Impl::ReadFrame(ClientDeadline& deadline, kiv::ipc::Frame& frame) {
  for (;;) {
    if (phase_ == Phase::kDisconnected) {
      FailNotConnected();
      return Got::kClosed;
    }
    if (read_pos_ == reading_.size()) {
      const Got got = TakeInbox(deadline);
      if (got != Got::kFrame) return got;
    }
    // The connection's parser checked every frame's size against the limit;
    // here they are whole and are only cut apart.
    size_t consumed = 0;
    uint32 code = 0;
    const std::span<const uint8> rest(reading_.data() + read_pos_, reading_.size() - read_pos_);
    if (kiv::ipc::ParseFrame(rest, UINT32_MAX, frame, consumed, code) != kiv::ipc::ParseStatus::kFrame) {
      read_pos_ = reading_.size();
      FailProtocol(kiv::ipc::kErrMalformedFrame, "a frame cut short in the input buffer");
      return Got::kClosed;
    }
    read_pos_ += consumed;
    if (read_pos_ == reading_.size()) ReadingDrained();
    switch (static_cast<kiv::ipc::FrameKind>(frame.kind)) {
      case kiv::ipc::FrameKind::kPong:
        if (pong_wanted_) return Got::kFrame;
        continue;
      case kiv::ipc::FrameKind::kError: {
        kivIpcError error;
        if (!kiv::ipc::DecodeError(frame.payload, error)) {
          FailProtocol(kiv::ipc::kErrMalformedFrame, "ERROR");
        } else {
          Fail(std::move(error), true);
        }
        return Got::kClosed;
      }
      default:
        return Got::kFrame;
    }
  }
}

void kivIpcClient::Impl::ReadingDrained() {
  kivAutoLockFastMutex lock(in_mutex_);
  if (inbox_.empty() && !stream_closed_) SignalPollFdLocked(false);
}

// The descriptor is made when first asked for, so that a client nobody
// polls makes no system call to keep it up to date. From then on the strand
// does all the reading: a caller that polls the descriptor does not read the
// socket itself.
int kivIpcClient::Impl::GetPollFd() {
  if (phase_ == Phase::kDisconnected) return -1;
  kivAutoLockFastMutex lock(in_mutex_);
  if (event_fd_ < 0) {
    event_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_signaled_) Signal(event_fd_);
    // The descriptor must turn readable without a Receive: the strand reads
    // from now on, now rather than at its next tick.
    // (A reader in the middle of reading its socket gives it back when it
    // next looks.)
    if (!caller_reading_) reader_ = Reader::kStrand;
    kivAutoLockFastMutex conn_lock(conn_mutex_);
    if (conn_) conn_->ResumeStrandReading();
  }
  return event_fd_;
}
