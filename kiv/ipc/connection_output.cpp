// Connection: the output buffer and its limits, gathered writes, liveness
// (heartbeat and idle timeout) and closing.
//
// Output path: any thread appends frames to pending_ under out_mutex_ and,
// when no write is in flight, posts one write to the strand; the write swaps
// the whole of pending_ out and hands it to the stream in large slices, so a
// burst of packets costs a system call per slice drained, not per frame.
// A deferring thread hands over whole buffers of gathered frames; a large
// one is queued as it is (queued_, ahead of pending_) and written in turn,
// and the thread gets a written buffer back to gather into, so a replay of
// millions of packets is never copied again on its way to the socket. A
// fan-out's frames arrive as ranges of the sending thread's shared chunks
// (output_chunk.h): every viewer's connection writes the same bytes, and
// each counts the range against its own limits as if it were its copy.
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>

#include "kiv/ipc/connection.h"
#include "kiv/ipc/output_limits.h"
#include "kiv/ipc/server_core.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"

namespace kiv::ipc {
namespace {

constexpr size_t kKeepCapacity = 1024 * 1024;
constexpr size_t kWriteSlice = 256 * 1024;
// Gathered buffers from this size on are queued whole instead of copied.
constexpr size_t kQueueWholeBytes = 16 * 1024;
// Output up to this size is written by the flushing thread itself when
// the socket is idle.
constexpr size_t kDirectWriteBytes = 16 * 1024;
// Written buffers kept for reuse by the deferring threads.
constexpr size_t kMaxSpare = 4;
// The PACKET frame around `size` bytes: u32 size, u8 kind, u32 number.
constexpr size_t kPacketOverhead = kFrameHeaderBytes + 4;
// How long a closing connection may take to flush its last frames.
constexpr std::chrono::milliseconds kCloseGrace(2000);

}  // namespace

// ---- any thread -------------------------------------------------------------

bool Connection::QueuePacket(uint32 number, const void* data, uint32 size) {
  kivAutoLockFastMutex lock(out_mutex_);
  if (out_closed_) return false;
  if (size > max_frame_bytes_ - 5) {
    kivDebug(IpcTraceCode(), "WARNING: packet %u of %u bytes to %s exceeds the frame limit of %u bytes", number,
             size, peer_.name.c_str(), max_frame_bytes_);
    StallLocked("a packet larger than the frame limit", kErrFrameTooLarge);
    return false;
  }
  const size_t frame_bytes = kPacketOverhead + size;
  if (!ReserveLocked(frame_bytes)) return false;
  std::vector<uint8>& target = holding_ ? held_ : pending_;
  const size_t before = target.size();
  try {
    EncodePacket(target, number, data, size);
  } catch (const std::bad_alloc&) {
    target.resize(before);
    StallLocked("out of memory for its output", kErrOutputLimit);
    return false;
  }
  if (!AddUnsentLocked(frame_bytes)) return false;
  if (!holding_) KickWriteLocked();
  return true;
}

bool Connection::QueueGathered(std::vector<OutputPiece>& pieces, std::vector<uint8>& frames) {
  kivAutoLockFastMutex lock(out_mutex_);
  if (out_closed_) return false;
  size_t bytes = frames.size();
  for (const OutputPiece& piece : pieces) bytes += piece.size();
  if (!ReserveLocked(bytes)) return false;
  try {
    for (OutputPiece& piece : pieces) AppendPieceLocked(piece);
    pieces.clear();
    AppendGatheredLocked(frames);
  } catch (const std::bad_alloc&) {
    StallLocked("out of memory for its output", kErrOutputLimit);
    return false;
  }
  frames.clear();
  if (!AddUnsentLocked(bytes)) return false;
  if (holding_) return true;
  // The flushing thread writes a small burst itself when the socket is idle:
  // one system call instead of waking an I/O thread to make it, which is
  // what a lone change waits for. Larger output is left to the I/O threads,
  // so a fan-out's thread does not spend its time in socket writes. Whatever
  // the socket does not take goes the usual way.
  if (!write_in_flight_ && direct_fd_ >= 0 && unsent_ < kDirectWriteBytes) TryDirectWriteLocked();
  KickWriteLocked();
  return true;
}

void Connection::AppendGatheredLocked(std::vector<uint8>& frames) {
  if (frames.empty()) return;
  std::vector<uint8>& target = holding_ ? held_ : pending_;
  if (target.empty() && (holding_ || queued_.empty())) {
    target.swap(frames);
  } else if (holding_ || frames.size() < kQueueWholeBytes) {
    target.insert(target.end(), frames.begin(), frames.end());
  } else {
    // Behind what waits: pending_ keeps its place, then this buffer.
    if (!pending_.empty()) {
      queued_.emplace_back(std::move(pending_));
      pending_ = TakeSpareLocked();
    }
    queued_.emplace_back(std::move(frames));
    frames = TakeSpareLocked();
  }
}

void Connection::AppendPieceLocked(OutputPiece& piece) {
  if (!piece.shared()) {
    AppendGatheredLocked(piece.own());
    return;
  }
  // Frames held for the OK are copied; they are few.
  if (holding_) {
    held_.insert(held_.end(), piece.data(), piece.data() + piece.size());
    piece.Reset();
    return;
  }
  if (pending_.empty()) {
    // A fan-out's flushes follow each other in the chunk: the range queued
    // last just grows, however small the flushes are.
    if (!queued_.empty() && queued_.back().Extends(piece.chunk(), piece.begin())) {
      queued_.back().ExtendTo(piece.end());
      piece.Reset();
    } else {
      queued_.push_back(std::move(piece));
    }
    return;
  }
  // Behind frames of its own: a small range is copied after them, a large
  // one queued behind them.
  if (piece.size() < kQueueWholeBytes) {
    pending_.insert(pending_.end(), piece.data(), piece.data() + piece.size());
    piece.Reset();
    return;
  }
  queued_.emplace_back(std::move(pending_));
  pending_ = TakeSpareLocked();
  queued_.push_back(std::move(piece));
}

// The queued pieces, then pending_, in one gathered send.
void Connection::TryDirectWriteLocked() {
  constexpr size_t kMaxIov = 16;
  iovec iov[kMaxIov];
  size_t count = 0;
  for (const OutputPiece& piece : queued_) {
    if (count == kMaxIov - 1) break;
    iov[count++] = iovec{const_cast<uint8*>(piece.data()), piece.size()};
  }
  const bool with_pending = count < kMaxIov && count == queued_.size() && !pending_.empty();
  if (with_pending) iov[count++] = iovec{pending_.data(), pending_.size()};
  if (count == 0) return;
  msghdr message{};
  message.msg_iov = iov;
  message.msg_iovlen = count;
  const ssize_t sent = ::sendmsg(direct_fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent <= 0) return;  // full, or an error the asynchronous write will report
  size_t left = static_cast<size_t>(sent);
  while (left > 0 && !queued_.empty()) {
    OutputPiece& front = queued_.front();
    if (front.size() > left) {
      front.Consume(left);
      left = 0;
      break;
    }
    left -= front.size();
    if (!front.shared()) KeepSpareLocked(std::move(front.own()));
    queued_.pop_front();
  }
  if (left > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(left));
  SubUnsentLocked(static_cast<uint64>(sent));
  MarkDrainedLocked(Clock::now());
}

bool Connection::AddUnsentLocked(uint64 bytes) {
  unsent_ += bytes;
  unsent_mirror_.store(unsent_, std::memory_order_relaxed);
  if (core_.ChargeOutput(this, bytes)) return true;
  StallLocked("unsent output of all connections is above send-buffer-total-limit-bytes and this connection "
              "drained least",
              kErrOutputLimit);
  return false;
}

void Connection::SubUnsentLocked(uint64 bytes) {
  unsent_ -= bytes;
  unsent_mirror_.store(unsent_, std::memory_order_relaxed);
  core_.DischargeOutput(bytes);
}

void Connection::MarkDrainedLocked(Clock::time_point now) {
  last_drain_ = now;
  drain_stamp_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
}

void Connection::CutForBudget() {
  asio::post(strand_, [self = shared_from_this()] {
    kivAutoLockFastMutex lock(self->out_mutex_);
    self->StallLocked(
        "unsent output of all connections is above send-buffer-total-limit-bytes and this connection drained least",
        kErrOutputLimit);
  });
}

void Connection::RequestRefusal(IKIVErrorMessage* error) {
  kivString description;
  if (error != nullptr) error->Describe(description);
  std::vector<uint8> frame;
  EncodeError(frame, error);
  kivAutoLockFastMutex lock(out_mutex_);
  if (out_closed_) return;
  disconnect_requested_.store(true, std::memory_order_relaxed);
  asio::post(strand_, [self = shared_from_this(), frame = std::move(frame), text = std::string(description.c_str())]() mutable {
    kivDebug(IpcTraceCode(), "Refusing %s at the handler's request: %s", self->peer_.name.c_str(), text.c_str());
    self->BeginClose(std::move(frame), false);
  });
}

void Connection::RequestDisconnect() {
  kivAutoLockFastMutex lock(out_mutex_);
  if (out_closed_) return;
  disconnect_requested_.store(true, std::memory_order_relaxed);
  asio::post(strand_, [self = shared_from_this()] {
    kivDebug(IpcTraceCode(), "Disconnecting %s at the handler's request", self->peer_.name.c_str());
    self->BeginClose({}, false);
  });
}

void Connection::Abort() {
  asio::post(strand_, [self = shared_from_this()] { self->FinishClose(); });
}

bool Connection::ReserveLocked(size_t frame_bytes) {
  const Clock::time_point now = unsent_ == 0 || unsent_ + frame_bytes > soft_limit_ ? Clock::now() : last_drain_;
  // (Frames held for the OK cannot drain yet; only the hard limit holds
  // them back.)
  const OutputLimits limits{soft_limit_, hard_limit_, idle_timeout_};
  if (const char* why = RefuseOutput(limits, unsent_, frame_bytes, now - last_drain_, !holding_)) {
    StallLocked(why, kErrOutputLimit);
    return false;
  }
  // Draining is timed from the moment output starts to wait.
  if (unsent_ == 0) MarkDrainedLocked(now);
  return true;
}

void Connection::StallLocked(const char* why, uint32 code) {
  if (out_closed_) return;
  out_closed_ = true;
  stall_reason_ = why;
  stall_code_ = code;
  // A peer that stopped reading loses what was never handed to the stream
  // at once (it reconnects and is sent a fresh state); otherwise what was
  // queued before still goes out ahead of the ERROR.
  if (code == kErrOutputLimit) DropUnwrittenLocked();
  if (!stall_posted_) {
    stall_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->OnStall(); });
  }
}

std::vector<uint8> Connection::TakeSpareLocked() {
  std::vector<uint8> buffer;
  if (!spare_.empty()) {
    buffer.swap(spare_.back());
    spare_.pop_back();
  }
  return buffer;
}

void Connection::KeepSpareLocked(std::vector<uint8>&& buffer) {
  buffer.clear();
  if (spare_.size() < kMaxSpare && buffer.capacity() >= kQueueWholeBytes && buffer.capacity() <= kKeepCapacity) {
    spare_.push_back(std::move(buffer));
  }
}

void Connection::DropUnwrittenLocked() {
  uint64 bytes = pending_.size() + held_.size();
  for (const OutputPiece& piece : queued_) bytes += piece.size();
  SubUnsentLocked(bytes);
  std::deque<OutputPiece>().swap(queued_);
  std::vector<uint8>().swap(pending_);
  std::vector<uint8>().swap(held_);
}

void Connection::KickWriteLocked() {
  if (write_in_flight_ || (pending_.empty() && queued_.empty())) return;
  write_in_flight_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->DoWrite(); });
}

// ---- strand -----------------------------------------------------------------

void Connection::QueueControl() {
  kivAutoLockFastMutex lock(out_mutex_);
  if (out_closed_) return;
  if (!ReserveLocked(scratch_.size())) return;
  pending_.insert(pending_.end(), scratch_.begin(), scratch_.end());
  if (!AddUnsentLocked(scratch_.size())) return;
  KickWriteLocked();
}

void Connection::DoWrite() {
  if (state_ == State::kClosed) return;
  {
    kivAutoLockFastMutex lock(out_mutex_);
    if (!queued_.empty()) {
      // The written buffer is kept for the deferring threads to gather into.
      if (!writing_.shared()) KeepSpareLocked(std::move(writing_.own()));
      writing_ = std::move(queued_.front());
      queued_.pop_front();
    } else if (pending_.empty()) {
      write_in_flight_ = false;
      return;
    } else {
      if (writing_.shared()) writing_.Reset();
      writing_.own().swap(pending_);
    }
  }
  written_ = 0;
  last_sent_ = Clock::now();
  WriteSlice();
}

// A large buffer goes out in slices, so that a slow but reading peer shows
// progress (and is not taken for a stalled one) long before all of it is out.
void Connection::WriteSlice() {
  const size_t n = std::min(writing_.size() - written_, kWriteSlice);
  stream_->AsyncWrite(writing_.data() + written_, n,
                      [self = shared_from_this()](const std::error_code& ec, size_t done) { self->OnWrite(ec, done); });
}

void Connection::OnWrite(const std::error_code& ec, size_t n) {
  if (state_ == State::kClosed) return;
  if (ec) {
    if (state_ != State::kClosing) {
      kivDebug(IpcTraceCode(), "Writing to %s failed: %s", peer_.name.c_str(), ec.message().c_str());
    }
    FinishClose();
    return;
  }
  written_ += n;
  const bool slice_left = written_ < writing_.size();
  bool more = false;
  {
    kivAutoLockFastMutex lock(out_mutex_);
    SubUnsentLocked(n);
    MarkDrainedLocked(Clock::now());
    more = !pending_.empty() || !queued_.empty();
    if (!slice_left && !more) write_in_flight_ = false;
  }
  if (slice_left) {
    WriteSlice();
    return;
  }
  // A shared chunk is let go at once, so that its thread may fill it again.
  writing_.Reset();
  if (writing_.own().capacity() > kKeepCapacity) std::vector<uint8>().swap(writing_.own());
  if (more) {
    DoWrite();
  } else if (state_ == State::kClosing) {
    stream_->ShutdownSend();
  }
}

void Connection::ArmTicker() {
  std::chrono::milliseconds period = std::chrono::milliseconds::max();
  const IpcSettings& s = core_.settings();
  for (uint32 ms : {s.heartbeat_ms, s.idle_timeout_ms, s.hello_timeout_ms, s.activate_timeout_ms, s.frame_timeout_ms}) {
    if (ms > 0) period = std::min(period, std::chrono::milliseconds(ms));
  }
  if (period == std::chrono::milliseconds::max()) return;
  period = std::clamp(period / 4, std::chrono::milliseconds(5), std::chrono::milliseconds(1000));
  ticker_->expires_after(period);
  ticker_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->OnTick();
  });
}

void Connection::OnTick() {
  if (state_ == State::kClosing || state_ == State::kClosed) return;
  const Clock::time_point now = Clock::now();
  {
    // Output that waits and drains shows a reading peer; output that waits
    // and does not is cut below, by the same timeout.
    kivAutoLockFastMutex lock(out_mutex_);
    if (unsent_ > 0 && !holding_) progress_.OnOutputDrained(last_drain_);
  }
  const ConnectionProgress::Overdue overdue = progress_.Check(now);
  if (overdue != ConnectionProgress::Overdue::kNone) {
    // Many peers may miss a deadline at once (a flood of idle
    // connections); their lines are throttled together.
    const char* what = ConnectionProgress::Describe(overdue);
    if (overdue == ConnectionProgress::Overdue::kIdle) {
      core_.refusals().Trace(IpcTraceCode(), now, "WARNING: %s sent no whole frame for %lld ms; closing the connection",
                             peer_.name.c_str(), static_cast<long long>(idle_timeout_.count()));
    } else {
      core_.refusals().Trace(IpcTraceCode(), now, "WARNING: %s missed the %s; closing the connection",
                             peer_.name.c_str(), what);
    }
    if (state_ == State::kHandshake) {
      FinishClose();
    } else {
      ProtocolError(kErrIdleTimeout, what);
    }
    return;
  }
  if (heartbeat_.count() > 0 && state_ != State::kHandshake && state_ != State::kAwaitHello &&
      now - last_sent_ >= heartbeat_) {
    scratch_.clear();
    EncodePing(scratch_, ++ping_token_);
    QueueControl();
    last_sent_ = now;  // a PING stuck behind a full buffer is not repeated every tick
  }
  {
    kivAutoLockFastMutex lock(out_mutex_);
    // A peer that answers PINGs but reads nothing is as stalled as a
    // silent one, whatever the size of what waits for it.
    if (!out_closed_ && !holding_ && idle_timeout_.count() > 0 && unsent_ > 0 && now - last_drain_ >= idle_timeout_) {
      StallLocked(unsent_ > soft_limit_ ? kOutputAboveSoftLimit : "nothing of its output drained for the idle timeout",
                  kErrOutputLimit);
    }
  }
  ArmTicker();
}

void Connection::OnStall() {
  const char* why = nullptr;
  uint32 code = 0;
  uint64 unsent = 0;
  {
    kivAutoLockFastMutex lock(out_mutex_);
    why = stall_reason_;
    code = stall_code_;
    unsent = unsent_;
  }
  if (state_ == State::kClosing || state_ == State::kClosed) return;
  kivDebug(IpcTraceCode(), "WARNING: disconnecting %s: %s (%llu bytes unsent)", peer_.name.c_str(), why,
           static_cast<unsigned long long>(unsent));
  // The ERROR frame is attempted behind what is already being written; a
  // peer that does not read it is cut off when the grace period ends.
  kivSetLastError(kErrorClassProtocol, kErrorModule, code);
  bexSmartPointer<IKIVErrorMessage> error;
  kivGetLastError(&error);
  std::vector<uint8> frame;
  EncodeError(frame, error.get());
  BeginClose(std::move(frame), code == kErrOutputLimit);
}

void Connection::BeginClose(std::vector<uint8> error_frame, bool drop_output) {
  if (state_ == State::kClosing || state_ == State::kClosed) return;
  if (state_ == State::kHandshake) {
    FinishClose();
    return;
  }
  state_ = State::kClosing;
  CancelAuthCheck();
  // A closing connection can do nothing more but finish its close (within
  // the grace below): it no longer takes a place among those not yet
  // activated, so a peer that reconnects at once after a refusal is not
  // refused for its own closing connections. It stays counted as open until
  // it leaves.
  core_.budget().Activated(peer_.on_local_socket, peer_.address, peer_.budget_ticket);
  bool idle = false;
  {
    kivAutoLockFastMutex lock(out_mutex_);
    out_closed_ = true;
    holding_ = false;
    SubUnsentLocked(held_.size());
    std::vector<uint8>().swap(held_);
    if (drop_output) DropUnwrittenLocked();
    pending_.insert(pending_.end(), error_frame.begin(), error_frame.end());
    unsent_ += error_frame.size();
    unsent_mirror_.store(unsent_, std::memory_order_relaxed);
    core_.ChargeOutput(this, error_frame.size());  // the last frame goes out whatever the budget
    KickWriteLocked();
    idle = !write_in_flight_;
  }
  if (idle) stream_->ShutdownSend();
  // The last handler call: the session refuses packets from here on, and
  // frames queued before still go out.
  NotifyLost();
  std::chrono::milliseconds grace = kCloseGrace;
  if (idle_timeout_.count() > 0) grace = std::min(grace, idle_timeout_);
  close_timer_->expires_after(grace);
  close_timer_->async_wait([self = shared_from_this()](const std::error_code& ec) {
    if (!ec) self->FinishClose();
  });
}

void Connection::FinishClose() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  ticker_->cancel();
  close_timer_->cancel();
  CancelAuthCheck();
  {
    kivAutoLockFastMutex lock(out_mutex_);
    direct_fd_ = -1;
  }
  stream_->Close();
  if (session_.IsAttached()) session_->Detach();
  {
    kivAutoLockFastMutex lock(out_mutex_);
    out_closed_ = true;
    holding_ = false;
    std::deque<OutputPiece>().swap(queued_);
    std::vector<uint8>().swap(pending_);
    std::vector<uint8>().swap(held_);
    std::vector<std::vector<uint8>>().swap(spare_);
    writing_ = OutputPiece();
    SubUnsentLocked(unsent_);
  }
  LeaveBudget();  // before the handler hears of it: its place is free now
  ReleaseInput();
  NotifyLost();
  if (trace_suppressed_ > 0) {
    kivDebug(IpcTraceCode(), "WARNING: ... %u similar lines from %s suppressed", trace_suppressed_,
             peer_.name.c_str());
    trace_suppressed_ = 0;
  }
  kivDebug(IpcTraceCode(), "Connection from %s closed", peer_.name.c_str());
  handler_.Clear();
  session_.Clear();
  core_.Remove(this);
}

}  // namespace kiv::ipc
