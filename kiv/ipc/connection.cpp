// Connection: the read loop and the conversation of the wire protocol. The
// output side, liveness and closing are in connection_output.cpp.
#include "kiv/ipc/connection.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstdarg>
#include <exception>

#include "kiv/ipc/server_core.h"
#include "system/kiv_data.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"

namespace kiv::ipc {
namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The class of refusals by a limit of the server (as for the connection caps).
constexpr uint32 kErrorClassLimit = 3;
// What a closing connection reads and discards at most.
constexpr size_t kMaxDrainBytes = 1024 * 1024;
// Buffers grown past this by one large reply are given back afterwards.
constexpr size_t kKeepCapacity = 1024 * 1024;

void ShrinkIfLarge(std::vector<uint8>& buffer) {
  if (buffer.capacity() > kKeepCapacity) std::vector<uint8>().swap(buffer);
}

ConnectionProgress::Limits ProgressLimits(const IpcSettings& s) {
  ConnectionProgress::Limits limits;
  limits.hello = std::chrono::milliseconds(s.hello_timeout_ms);
  limits.activate = std::chrono::milliseconds(s.activate_timeout_ms);
  limits.frame = std::chrono::milliseconds(s.frame_timeout_ms);
  limits.idle = std::chrono::milliseconds(s.idle_timeout_ms);
  return limits;
}

// Until activation a peer may send only small frames: HELLO, AUTH and
// ACTIVATE need no more.
uint32 HandshakeFrameLimit(const IpcSettings& s, uint32 max_frame_bytes) {
  if (s.max_handshake_frame_bytes == 0) return max_frame_bytes;
  return std::min(std::max<uint32>(s.max_handshake_frame_bytes, 64), max_frame_bytes);
}

}  // namespace

Connection::Connection(ServerCore& core, const Strand& strand, std::unique_ptr<ConnectionStream> stream,
                       PeerInfo peer)
    : core_(core),
      peer_(std::move(peer)),
      max_frame_bytes_(std::max<uint32>(core.settings().max_frame_bytes, 64)),
      soft_limit_(core.settings().send_soft_limit_bytes),
      hard_limit_(core.settings().send_hard_limit_bytes),
      heartbeat_(core.settings().heartbeat_ms),
      idle_timeout_(core.settings().idle_timeout_ms),
      strand_(strand),
      stream_(std::move(stream)),
      ticker_(std::make_unique<asio::steady_timer>(strand)),
      close_timer_(std::make_unique<asio::steady_timer>(strand)),
      parser_(HandshakeFrameLimit(core.settings(), max_frame_bytes_)),
      progress_(ProgressLimits(core.settings()), Clock::now()),
      read_buffer_(new uint8[kReadChunk]) {
  last_sent_ = trace_window_ = Clock::now();
  last_drain_ = last_sent_;
  drain_stamp_.store(last_drain_.time_since_epoch().count(), std::memory_order_relaxed);
}

// The listener counted the connection in the server's budget before it
// was made; it leaves the budget as it closes, or here if it never started.
Connection::~Connection() { LeaveBudget(); }

void Connection::LeaveBudget() {
  if (budget_left_) return;
  budget_left_ = true;
  core_.budget().Leave(peer_.on_local_socket, peer_.address, peer_.budget_ticket);
}

void Connection::Start() {
  asio::post(strand_, [self = shared_from_this()] {
    if (self->state_ != State::kHandshake) return;  // aborted before it started
    kivDebug(IpcTraceCode(), "Connection from %s", self->peer_.name.c_str());
    self->ArmTicker();
    {
      kivAutoLockFastMutex lock(self->out_mutex_);
      self->direct_fd_ = self->stream_->DirectWriteHandle();
    }
    self->stream_->AsyncHandshake([self](const std::error_code& ec) { self->OnHandshake(ec); });
  });
}

void Connection::OnHandshake(const std::error_code& ec) {
  if (state_ != State::kHandshake) return;
  if (ec) {
    TraceLimited("FAILED TLS handshake with %s: %s", peer_.name.c_str(), ec.message().c_str());
    FinishClose();
    return;
  }
  state_ = State::kAwaitHello;
  DoRead();
}

void Connection::DoRead() {
  stream_->AsyncReadSome(read_buffer_.get(), kReadChunk,
                         [self = shared_from_this()](const std::error_code& ec, size_t n) { self->OnRead(ec, n); });
}

void Connection::OnRead(const std::error_code& ec, size_t n) {
  if (state_ == State::kClosed) return;
  if (ec) {
    if (state_ != State::kClosing && ec != asio::error::eof && ec != asio::error::operation_aborted) {
      kivDebug(IpcTraceCode(), "Connection from %s ended: %s", peer_.name.c_str(), ec.message().c_str());
    }
    FinishClose();
    return;
  }
  if (state_ == State::kClosing || disconnect_requested_.load(std::memory_order_relaxed)) {
    // Draining what the peer still sends, until it closes, so that it reads
    // the last frames instead of a reset; a peer that keeps sending is left
    // to the close timer.
    drained_ += n;
    if (drained_ <= kMaxDrainBytes) DoRead();
    return;
  }
  // Every complete frame of this piece is handled before the next read.
  parser_.Feed(read_buffer_.get(), n);
  ProcessFrames();
  AccountInput();
}

void Connection::ProcessFrames() {
  Frame frame;
  bool handled = false;
  for (;;) {
    if (auth_waiting_) break;  // OnAuthChecked goes on with the rest
    const ParseStatus status = parser_.Next(frame);
    if (status == ParseStatus::kNeedMore) break;
    if (status == ParseStatus::kError) {
      ProtocolError(parser_.GetErrorCode(), parser_.GetErrorCode() == kErrMalformedFrame ? "frame size 0"
                                                                                           : "frame size");
      break;
    }
    const FrameInput input(parser_.GetFedBytes(), frame.payload.size() + kFrameHeaderBytes);
    HandleFrame(frame);
    handled = true;
    if (state_ == State::kClosing || state_ == State::kClosed) break;
    if (disconnect_requested_.load(std::memory_order_relaxed)) break;  // its BeginClose is on the way
  }
  // Time spent in handler calls is not the peer's silence: the frames of
  // this read count when the last of them has been handled (one clock read
  // for all of them: nothing between them looks at the deadlines), and a
  // frame left incomplete from now.
  const Clock::time_point now = Clock::now();
  if (handled) progress_.OnFrame(now);
  if (auth_waiting_) return;  // nothing is read while the AUTH is checked
  progress_.OnBytes(now, parser_.InFrame());
  if (state_ == State::kClosed) return;
  if (state_ == State::kActive) Guard("ipcInputDone", true, [&] { handler_->ipcInputDone(); });
  if (gate_ != nullptr && state_ == State::kActive && !gate_->IsOpen()) return PauseForGate();
  DoRead();
}

// The consumer behind the gate is behind: what the peer sends waits in the
// socket (and then in the peer) until it has caught up.
void Connection::PauseForGate() {
  gate_paused_ = true;
  progress_.Suspend(Clock::now());
  kivDebug(IpcTraceCode(), "Reading from %s paused until the work queue drains", peer_.name.c_str());
  std::weak_ptr<Connection> weak = weak_from_this();
  const bool waiting = gate_->WhenOpen([weak] {
    if (std::shared_ptr<Connection> self = weak.lock()) {
      asio::post(self->strand_, [self] { self->ResumeFromGate(); });
    }
  });
  if (!waiting) ResumeFromGate();
}

void Connection::ResumeFromGate() {
  if (!gate_paused_) return;
  gate_paused_ = false;
  progress_.Resume(Clock::now());
  if (state_ == State::kClosed) return;
  DoRead();
}

void Connection::HandleFrame(const Frame& frame) {
  // The kind's name is only needed for an error.
  const auto refuse = [&](uint32 code) { ProtocolError(code, FrameKindName(frame.kind)); };
  switch (static_cast<FrameKind>(frame.kind)) {
    case FrameKind::kPing: {
      uint64 token = 0;
      if (!DecodePing(frame.payload, token)) return refuse(kErrMalformedFrame);
      scratch_.clear();
      EncodePong(scratch_, token);
      return QueueControl();
    }
    case FrameKind::kPong:
      return;  // its arrival is all that counts
    case FrameKind::kHello:
      if (state_ != State::kAwaitHello) return refuse(kErrOutOfOrder);
      return OnHello(frame.payload);
    case FrameKind::kAuth:
      if (state_ != State::kNegotiated || authenticated_) return refuse(kErrOutOfOrder);
      return OnAuth(frame.payload);
    case FrameKind::kActivate:
      if (state_ != State::kNegotiated) return refuse(kErrOutOfOrder);
      return OnActivate(frame.payload);
    case FrameKind::kPacket:
      if (state_ != State::kActive) return refuse(kErrOutOfOrder);
      return OnPacket(frame.payload);
    case FrameKind::kTransaction:
      if (state_ != State::kActive) return refuse(kErrOutOfOrder);
      return OnTransaction(frame.payload);
    case FrameKind::kWelcome:
    case FrameKind::kOk:
    case FrameKind::kError:
    case FrameKind::kReply:
    case FrameKind::kTransactionError:
      return refuse(kErrOutOfOrder);  // frames only a server sends
  }
  ProtocolError(kErrMalformedFrame, "unknown frame kind");
}

template <typename Call>
bool Connection::Guard(const char* operation, bool per_packet, Call&& call) {
  std::string what;
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  if (per_packet) {
    TraceLimited("ERROR %s threw for %s: %s", operation, peer_.name.c_str(), what.c_str());
  } else {
    kivDebug(IpcTraceCode(), "ERROR %s threw for %s: %s", operation, peer_.name.c_str(), what.c_str());
  }
  kivSetLastError(1, kErrorModule, kErrRefused);
  return false;
}

void Connection::OnHello(std::span<const uint8> payload) {
  Hello hello;
  if (!DecodeHello(payload, hello)) return ProtocolError(kErrMalformedFrame, "HELLO");
  const std::string endpoint(hello.endpoint);
  kivDebug(IpcTraceCode(), "HELLO from %s: endpoint '%s', API levels %u..%u", peer_.name.c_str(),
           endpoint.c_str(), hello.api_min, hello.api_max);

  // A peer on another host sees only the endpoints opened to it; the others
  // look exactly like endpoints that do not exist.
  if (!peer_.local && !core_.IsRemoteEndpoint(endpoint)) {
    core_.SetLastErrorUnknown(endpoint.c_str());
    return RefuseWithLastError("HELLO (endpoint not open to remote peers)");
  }

  kivClearLastError();
  IKIVIpcHandler* handler = nullptr;
  if (!core_.OpenEndpoint(endpoint.c_str(), &handler)) return RefuseWithLastError("HELLO");
  handler_.AttachNew(handler);

  int encryption = 0;
  int compression = 0;
  uint32 low = 0;
  uint32 high = 0;
  const bool answered = Guard("endpoint negotiation", false, [&] {
    encryption = handler_->ipcGetEncryptionMode();
    compression = handler_->ipcGetCompressionMode();
    handler_->ipcGetSupportedApiLevels(low, high);
  });
  if (!answered) return RefuseWithLastError("HELLO");

  // Without a common level there is nothing to welcome: ERROR instead.
  api_low_ = std::max(hello.api_min, low);
  api_high_ = std::min(hello.api_max, high);
  if (api_low_ > api_high_) return ProtocolError(kErrNoCommonApiLevel, "HELLO");
  // The levels offered stop at the client's highest: a client of an older
  // level sees the WELCOME it always saw when a handler learns a new one.
  scratch_.clear();
  EncodeWelcome(scratch_, static_cast<uint32>(encryption), static_cast<uint32>(compression), low,
                std::min(high, hello.api_max));
  QueueControl();
  state_ = State::kNegotiated;
  endpoint_ = endpoint;
  progress_.OnHello(Clock::now());
}

namespace {

// What a queued login check holds: the login (its password wiped when the
// check is done or dropped) and a reference to the handler, which the check
// keeps alive until it has run or the pool dropped it.
struct LoginCheck {
  ipc_auth_info info;
  bexSmartPointer<IKIVIpcHandler> handler;
  std::string address;
  std::shared_ptr<std::atomic<bool>> cancelled;
  // The refusal, set by the check before its answer is posted.
  bexSmartPointer<IKIVErrorMessage> error;
  LoginCheck() = default;
  LoginCheck(const LoginCheck&) = delete;
  LoginCheck& operator=(const LoginCheck&) = delete;
  ~LoginCheck() { OPENSSL_cleanse(info.password.str().data(), info.password.str().size()); }
};

// Refuses a login without checking it: the peer is told why and when to
// try again, and the connection is closed at once.
void SetLoginNotTried(const char* why, std::chrono::milliseconds retry) {
  const std::string ms = std::to_string(std::max<long long>(retry.count(), 1));
  kivSetLastError(kErrorClassLimit, kErrorModule, kErrLoginNotTried, why, ms.c_str());
}

}  // namespace

void Connection::OnAuth(std::span<const uint8> payload) {
  Auth auth;
  if (!DecodeAuth(payload, auth)) return ProtocolError(kErrMalformedFrame, "AUTH");
  // Logins for an ident that failed recently from this address (or from an
  // address that failed for many idents) are refused untried: the wait is
  // the peer's, and nothing of it is held open here.
  const auto wait = core_.backoff().Admit(peer_.address, auth.ident, Clock::now());
  if (wait.count() > 0) {
    const std::string ident(auth.ident);
    kivDebug(IpcTraceCode(), "AUTH from %s for ident '%s' refused for %lld ms after failed logins from %s",
             peer_.name.c_str(), ident.c_str(), static_cast<long long>(wait.count()), peer_.address.c_str());
    SetLoginNotTried("too many failed logins", wait);
    return RefuseWithLastError("AUTH");
  }
  auto check = std::make_shared<LoginCheck>();
  check->info.type = auth.type;
  check->info.ident.Set(auth.ident);
  check->info.password.Set(auth.password);
  check->handler.Attach(handler_.get());
  check->address = peer_.address;
  check->cancelled = auth_cancelled_ = std::make_shared<std::atomic<bool>>(false);
  kivDebug(IpcTraceCode(), "AUTH from %s: type %u, ident '%s'", peer_.name.c_str(), check->info.type,
           check->info.ident.c_str());

  // The check (which may hash for a sizeable fraction of a second) runs on
  // the login-check pool; its answer comes back to this strand. Until then
  // nothing more of this connection is read or handled.
  LoginBackoff& backoff = core_.backoff();
  KnownLogins& known = core_.known_logins();
  // A peer that logged in with this ident from this address before waits
  // in a lane of its own, which a flood of strangers cannot fill.
  const AuthPool::Lane lane =
      known.Known(peer_.address, auth.ident) ? AuthPool::Lane::kKnown : AuthPool::Lane::kStranger;
  std::weak_ptr<Connection> weak = weak_from_this();
  const bool queued = core_.auth_pool().TrySubmit([check, weak, &backoff, &known] {
    if (check->cancelled->load(std::memory_order_acquire)) return;  // closed while it waited
    kivClearLastError();
    bool accepted = false;
    try {
      accepted = check->handler->ipcAuthenticate(check->info);
    } catch (const std::exception& e) {
      kivDebug(IpcTraceCode(), "ERROR ipcAuthenticate threw: %s", e.what());
      kivSetLastError(1, kErrorModule, kErrRefused);
    } catch (...) {
      kivDebug(IpcTraceCode(), "ERROR ipcAuthenticate threw an unknown exception");
      kivSetLastError(1, kErrorModule, kErrRefused);
    }
    // Counted whether or not the peer is still there: closing early is no
    // way around the back-off.
    if (accepted) {
      backoff.Succeeded(check->address, check->info.ident.view());
      known.Add(check->address, check->info.ident.view(), Clock::now());
    } else {
      backoff.Failed(check->address, check->info.ident.view(), Clock::now());
    }
    if (!accepted) kivGetLastError(&check->error);
    if (std::shared_ptr<Connection> self = weak.lock()) {
      asio::post(self->strand_, [self, accepted, check] { self->OnAuthChecked(accepted, check->error.get()); });
    }
  }, lane);
  if (!queued) {
    const auto retry = std::chrono::milliseconds(std::max<uint32>(core_.settings().login_backoff_ms, 1000));
    core_.refusals().Trace(IpcTraceCode(), Clock::now(),
                           "WARNING: AUTH from %s refused untried: %u login checks are waiting already",
                           peer_.name.c_str(), core_.auth_pool().queue_limit());
    auth_cancelled_.reset();
    SetLoginNotTried("too many logins waiting to be checked", retry);
    return RefuseWithLastError("AUTH");
  }
  auth_waiting_ = true;
}

void Connection::OnAuthChecked(bool accepted, IKIVErrorMessage* error) {
  // A connection closed meanwhile drops the answer.
  if (!auth_waiting_ || state_ == State::kClosing || state_ == State::kClosed) return;
  auth_waiting_ = false;
  auth_cancelled_.reset();
  if (!accepted) {
    kivSetLastErrorObject(error);
    return RefuseWithLastError("AUTH");
  }
  authenticated_ = true;
  scratch_.clear();
  EncodeOk(scratch_);
  QueueControl();
  // On with the frames that arrived behind the AUTH.
  ProcessFrames();
}

void Connection::CancelAuthCheck() {
  if (auth_cancelled_ != nullptr) auth_cancelled_->store(true, std::memory_order_release);
  auth_cancelled_.reset();
}

void Connection::OnActivate(std::span<const uint8> payload) {
  uint32 level = 0;
  if (!DecodeActivate(payload, level)) return ProtocolError(kErrMalformedFrame, "ACTIVATE");
  if (level < api_low_ || level > api_high_) return ProtocolError(kErrNoCommonApiLevel, "ACTIVATE");

  session_.AttachNew(new ConnectionSession(weak_from_this(), peer_.name, peer_.local));
  kivIpcReadGate* gate = core_.ReadGateFor(endpoint_);
  {
    kivAutoLockFastMutex lock(out_mutex_);
    holding_ = true;  // what the handler sends now goes out after the OK
  }
  kivClearLastError();
  bool accepted = false;
  Guard("ipcActivate", false, [&] { accepted = handler_->ipcActivate(*session_, level); });

  if (!accepted) {
    {
      kivAutoLockFastMutex lock(out_mutex_);
      SubUnsentLocked(held_.size());
      std::vector<uint8>().swap(held_);
      holding_ = false;
    }
    session_->Detach();
    return RefuseWithLastError("ACTIVATE");
  }
  activated_ = true;
  state_ = State::kActive;
  gate_ = gate;
  // Packets may now be as large as the frame limit allows.
  parser_.SetMaxFrameBytes(max_frame_bytes_);
  progress_.OnActivated(Clock::now());
  core_.budget().Activated(peer_.on_local_socket, peer_.address, peer_.budget_ticket);
  kivDebug(IpcTraceCode(), "Connection from %s active at API level %u", peer_.name.c_str(), level);
  kivAutoLockFastMutex lock(out_mutex_);
  holding_ = false;
  if (out_closed_) return;  // stalled during activation: OnStall is on its way
  MarkDrainedLocked(Clock::now());  // draining starts now, not when the first frame was held
  const size_t ok_at = pending_.size();
  EncodeOk(pending_);
  const size_t ok_bytes = pending_.size() - ok_at;
  pending_.insert(pending_.end(), held_.begin(), held_.end());
  std::vector<uint8>().swap(held_);
  // The held frames are counted already; only the OK is new.
  if (!AddUnsentLocked(ok_bytes)) return;
  KickWriteLocked();
}

void Connection::OnPacket(std::span<const uint8> payload) {
  Packet packet;
  if (!DecodePacket(payload, packet)) return ProtocolError(kErrMalformedFrame, "PACKET");
  kivBufferDataSource source(packet.data.data(), static_cast<uint32>(packet.data.size()));
  Guard("ipcHandlePacket", true, [&] { handler_->ipcHandlePacket(packet.number, &source); });
}

void Connection::OnTransaction(std::span<const uint8> payload) {
  Transaction transaction;
  if (!DecodeTransaction(payload, transaction)) return ProtocolError(kErrMalformedFrame, "TRANSACTION");
  kivBufferDataSource source(transaction.data.data(), static_cast<uint32>(transaction.data.size()));
  reply_.clear();
  kivBufferDataSink sink(reply_);
  kivClearLastError();
  bool answered = false;
  Guard("ipcHandleTransaction", true,
        [&] { answered = handler_->ipcHandleTransaction(transaction.number, &source, &sink); });

  scratch_.clear();
  // The frame size counts the kind byte and the id beside the data.
  if (answered && reply_.size() > max_frame_bytes_ - 5) {
    TraceLimited("FAILED transaction %u from %s: reply of %zu bytes exceeds the frame limit", transaction.number,
                 peer_.name.c_str(), reply_.size());
    kivSetLastError(kErrorClassProtocol, kErrorModule, kErrFrameTooLarge);
    answered = false;
  }
  if (answered) {
    EncodeReply(scratch_, transaction.id, reply_.data(), reply_.size());
  } else {
    bexSmartPointer<IKIVErrorMessage> error;
    if (!kivGetLastError(&error)) {
      kivSetLastError(1, kErrorModule, kErrRefused);
      kivGetLastError(&error);
    }
    EncodeTransactionError(scratch_, transaction.id, error.get());
  }
  ShrinkIfLarge(reply_);
  QueueControl();
  ShrinkIfLarge(scratch_);
}

void Connection::NotifyLost() {
  if (!activated_ || lost_told_) return;
  lost_told_ = true;
  Guard("ipcConnectionLost", false, [&] { handler_->ipcConnectionLost(); });
}

void Connection::ProtocolError(uint32 code, const char* what) {
  kivSetLastError(kErrorClassProtocol, kErrorModule, code, what);
  RefuseWithLastError(what);
}

void Connection::RefuseWithLastError(const char* what) {
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) {
    kivSetLastError(1, kErrorModule, kErrRefused);
    kivGetLastError(&error);
  }
  kivString description;
  error->Describe(description);
  // A flood of bad peers is refused one by one: their lines are throttled
  // together.
  core_.refusals().Trace(IpcTraceCode(), Clock::now(), "FAILED %s from %s: %s", what, peer_.name.c_str(),
                         description.c_str());
  std::vector<uint8> frame;
  EncodeError(frame, error.get());
  BeginClose(std::move(frame), false);
}

void Connection::TraceLimited(const char* format, ...) {
  constexpr uint32 kLinesPerSecond = 5;
  const Clock::time_point now = Clock::now();
  if (now - trace_window_ >= std::chrono::seconds(1)) {
    if (trace_suppressed_ > 0) {
      kivDebug(IpcTraceCode(), "WARNING: ... %u similar lines from %s suppressed", trace_suppressed_,
               peer_.name.c_str());
    }
    trace_window_ = now;
    trace_lines_ = 0;
    trace_suppressed_ = 0;
  }
  if (trace_lines_ >= kLinesPerSecond) {
    ++trace_suppressed_;
    return;
  }
  ++trace_lines_;
  va_list args;
  va_start(args, format);
  kivDebugV(IpcTraceCode(), format, args);
  va_end(args);
}

}  // namespace kiv::ipc
