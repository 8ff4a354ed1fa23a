// ClientConnection: the bounded output buffer (any thread queues, the strand
// writes) and the timers (answer deadline, idle timeout, heartbeat, drain).
#include <sys/socket.h>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/post.hpp>

#include "kiv/ipc/client_connection_impl.h"
#include "kiv/ipc/client_errors.h"
#include "kiv/ipc/output_limits.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"

namespace kiv::ipc {
namespace {

// One asynchronous write takes at most this much, so that a drain is seen
// while a large buffer goes out to a slow reader.
constexpr size_t kWriteSlice = 256 * 1024;
// A write buffer larger than this is freed once it has gone out.
constexpr size_t kKeepCapacity = 4 * 1024 * 1024;

}  // namespace

uint64 ClientConnectionImpl::GetUnsentBytes() const {
  kivAutoLockFastMutex lock(out_mutex_);
  return unsent_;
}

ClientConnection::OutputCount ClientConnectionImpl::GetOutputCount() const {
  kivAutoLockFastMutex lock(out_mutex_);
  return count_;
}

bool ClientConnectionImpl::QueueEncoded(uint32 number, bool (*encode)(void*, std::vector<uint8>&), void* context) {
  kivAutoLockFastMutex lock(out_mutex_);
  if (out_closed_ || !active_.load(std::memory_order_acquire)) {
    kivSetLastError(kErrorClassProtocol, kErrorModule, kErrConnectionClosed, address_.c_str(), "not active");
    return false;
  }
  const size_t mark = pending_.size();
  const size_t frame = BeginFrame(pending_, FrameKind::kPacket);
  AppendU32(pending_, number);
  if (!encode(context, pending_)) {
    pending_.resize(mark);
    return false;
  }
  const size_t bytes = pending_.size() - mark;
  if (bytes - 4 > options_.max_frame_bytes) {
    pending_.resize(mark);
    kivSetLastError(kErrorClassProtocol, kErrorModule, kErrFrameTooLarge);
    return false;
  }
  EndFrame(pending_, frame);
  if (!ReserveLocked(bytes, clock_())) {
    pending_.resize(mark);
    return false;
  }
  unsent_ += bytes;
  count_.queued += bytes;
  KickLocked();
  return true;
}

bool ClientConnectionImpl::QueueRaw(const uint8* frames, size_t size) {
  kivAutoLockFastMutex lock(out_mutex_);
  if (out_closed_ || !active_.load(std::memory_order_acquire)) {
    kivSetLastError(kErrorClassProtocol, kErrorModule, kErrConnectionClosed, address_.c_str(), "not active");
    return false;
  }
  return AppendRawLocked(frames, size, clock_());
}

bool ClientConnectionImpl::SendRaw(const uint8* frames, size_t size) {
  kivAutoLockFastMutex lock(out_mutex_);
  if (out_closed_ || !active_.load(std::memory_order_acquire)) {
    kivSetLastError(kErrorClassProtocol, kErrorModule, kErrConnectionClosed, address_.c_str(), "not active");
    return false;
  }
  const TimePoint now = clock_();
  // Holding out_mutex_ keeps the socket open: Fail clears direct_fd_ under
  // it before anything is closed. Nothing is queued or being written, so
  // these bytes keep their place in the stream.
  if (direct_fd_ >= 0 && !write_in_flight_ && pending_.empty() && size > 0) {
    const ssize_t n = ::send(direct_fd_, frames, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A failure other than a full socket is left to the asynchronous write,
    // which reports it as the connection's end.
    if (n > 0) {
      count_.queued += static_cast<uint64>(n);
      count_.written += static_cast<uint64>(n);
      frames += n;
      size -= static_cast<size_t>(n);
      last_sent_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
      last_drain_ = now;
      if (size == 0) return true;
    }
  }
  return AppendRawLocked(frames, size, now);
}

bool ClientConnectionImpl::AppendRawLocked(const uint8* frames, size_t size, TimePoint now) {
  if (size == 0) return true;
  if (!ReserveLocked(size, now)) return false;
  pending_.insert(pending_.end(), frames, frames + size);
  unsent_ += size;
  count_.queued += size;
  KickLocked();
  return true;
}

bool ClientConnectionImpl::ReserveLocked(size_t frame_bytes, TimePoint now) {
  const OutputLimits limits{options_.send_soft_limit_bytes, options_.send_hard_limit_bytes, idle_timeout_};
  if (const char* why = RefuseOutput(limits, unsent_, frame_bytes, now - last_drain_)) {
    StallLocked(why);
    return false;
  }
  // Draining is timed from the moment output starts to wait.
  if (unsent_ == 0) last_drain_ = now;
  return true;
}

void ClientConnectionImpl::StallLocked(const char* why) {
  if (out_closed_) return;
  out_closed_ = true;
  stall_reason_ = why;
  kivSetLastError(kErrorClassProtocol, kErrorModule, kErrOutputLimit);
  if (stall_posted_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    const char* reason = nullptr;
    uint64 unsent = 0;
    {
      kivAutoLockFastMutex lock(self->out_mutex_);
      reason = self->stall_reason_;
      unsent = self->unsent_;
    }
    kivIpcError cause = MakeProtocolError(kErrOutputLimit, reason);
    kivDebug(kivDebugAllocateCode("kiv.ipc.client"), "WARNING: disconnecting from %s: %s (%llu bytes unsent)",
             self->address_.c_str(), reason, static_cast<unsigned long long>(unsent));
    self->Fail(ConnectionClosedError(self->address_, cause.text.view(), &cause));
  });
}

void ClientConnectionImpl::KickLocked() {
  if (write_in_flight_ || pending_.empty()) return;
  write_in_flight_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->DoWrite(); });
}

void ClientConnectionImpl::QueueControl(const std::vector<uint8>& frame, bool secret) {
  if (Closed()) return;
  AppendControl(frame, secret);
}

bool ClientConnectionImpl::AnswerPing(std::span<const uint8> payload) {
  uint64 token = 0;
  if (!DecodePing(payload, token)) return false;
  pong_.clear();
  EncodePong(pong_, token);
  AppendControl(pong_, false);
  return true;
}

void ClientConnectionImpl::AppendControl(const std::vector<uint8>& frame, bool secret) {
  kivAutoLockFastMutex lock(out_mutex_);
  if (unsent_ == 0) last_drain_ = clock_();
  pending_.insert(pending_.end(), frame.begin(), frame.end());
  pending_secret_ = pending_secret_ || secret;
  unsent_ += frame.size();
  count_.queued += frame.size();
  KickLocked();
}

// Strand: hands the next slice to the stream; takes what was queued
// meanwhile once the current buffer is out.
void ClientConnectionImpl::DoWrite() {
  if (Closed() || !stream_) return;
  if (written_ == writing_.size()) {
    if (writing_secret_) WipeBytes(writing_.data(), writing_.size());
    writing_.clear();
    if (writing_.capacity() > kKeepCapacity) std::vector<uint8>().swap(writing_);
    written_ = 0;
    kivAutoLockFastMutex lock(out_mutex_);
    if (pending_.empty()) {
      write_in_flight_ = false;
      return;
    }
    writing_.swap(pending_);
    writing_secret_ = pending_secret_;
    pending_secret_ = false;
  }
  const size_t slice = std::min(kWriteSlice, writing_.size() - written_);
  if (!write_hold_) write_hold_ = shared_from_this();
  stream_->AsyncWrite(writing_.data() + written_, slice,
                      [this](const std::error_code& ec, size_t n) { OnWrite(ec, n); });
}

void ClientConnectionImpl::OnWrite(const std::error_code& ec, size_t n) {
  // Held again by the next write, if there is one.
  const std::shared_ptr<ClientConnectionImpl> self = std::move(write_hold_);
  if (Closed()) return;
  if (ec) return Fail(ConnectionClosedError(address_, ec.message()));
  const TimePoint now = clock_();
  written_ += n;
  last_sent_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  {
    kivAutoLockFastMutex lock(out_mutex_);
    unsent_ -= std::min<uint64>(unsent_, n);
    count_.written += n;
    last_drain_ = now;
  }
  if (events_.written) events_.written();
  DoWrite();
}

void ClientConnectionImpl::CheckTimers() {
  asio::post(strand_, [self = shared_from_this()] { self->OnTimers(); });
}

void ClientConnectionImpl::ArmTicker() {
  // With no deadline and no heartbeat there is nothing to check.
  // A caller-read stream's ticker also takes reading back from a caller that
  // has stopped reading.
  if (test_clock_ ||
      (heartbeat_.count() <= 0 && idle_timeout_.count() <= 0 && answer_timeout_.count() <= 0 && !caller_may_read_)) {
    return;
  }
  if (!ticker_) ticker_ = std::make_unique<asio::steady_timer>(io_);
  // Several checks per shortest interval, so a deadline is met closely.
  std::chrono::milliseconds shortest(250 * 4);
  for (auto d : {heartbeat_, idle_timeout_, answer_timeout_}) {
    if (d.count() > 0) shortest = std::min(shortest, d);
  }
  ticker_->expires_after(std::max(std::chrono::milliseconds(5), shortest / 4));
  ticker_->async_wait(asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) {
    if (ec || self->Closed()) return;
    self->OnTimers();
    if (!self->Closed()) self->ArmTicker();
  }));
}

void ClientConnectionImpl::OnTimers() {
  if (Closed()) return;
  const TimePoint now = clock_();
  if (state_ != State::kActive && answer_timeout_.count() > 0 && now - started_ >= answer_timeout_) {
    const std::string reason = "timed out after " + std::to_string(answer_timeout_.count()) + " ms";
    if (!StreamUp()) return Fail(CannotConnectError(address_, reason));
    return Fail(ConnectionClosedError(address_, reason + " waiting for the server's answer"));
  }
  if (!StreamUp()) return;
  // An owner's thread that has stopped reading gives the socket back, so
  // that PINGs are answered and the idle timeout sees the input.
  if (strand_parked_) {
    strand_parked_ = false;
    ReadReady();
    if (Closed()) return;
  }
  if (read_parked_ || read_paused_.load(std::memory_order_acquire)) {
    last_received_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  const TimePoint last_received{TimePoint::duration(last_received_.load(std::memory_order_relaxed))};
  if (idle_timeout_.count() > 0 && now - last_received >= idle_timeout_) {
    return Fail(ConnectionClosedError(address_, MakeProtocolError(
        kErrIdleTimeout, "nothing received for " + std::to_string(idle_timeout_.count()) + " ms")));
  }
  const TimePoint last_sent{TimePoint::duration(last_sent_.load(std::memory_order_relaxed))};
  if (heartbeat_.count() > 0 && now - last_sent >= heartbeat_) {
    control_.clear();
    EncodePing(control_, ++ping_token_);
    QueueControl(control_, false);
    // A PING stuck behind a full buffer is not repeated every tick.
    last_sent_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  }
  kivAutoLockFastMutex lock(out_mutex_);
  // The same rule as for a frame that would join the output now.
  const OutputLimits limits{options_.send_soft_limit_bytes, options_.send_hard_limit_bytes, idle_timeout_};
  if (!out_closed_ && unsent_ > 0 && RefuseOutput(limits, unsent_, 0, now - last_drain_) == kOutputAboveSoftLimit) {
    StallLocked(kOutputAboveSoftLimit);
  }
}

}  // namespace kiv::ipc
