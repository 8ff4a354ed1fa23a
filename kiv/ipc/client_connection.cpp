// ClientConnection: connecting (Unix, TCP, TLS), the handshake and the read
// side of the conversation.
#include <openssl/crypto.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <asio/bind_executor.hpp>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/ssl/context.hpp>

#include "kiv/ipc/client_connection_impl.h"
#include "kiv/ipc/client_errors.h"
#include "system/kiv_debug.h"

namespace kiv::ipc {
namespace {

// Reads start small (a conversation of a few frames needs no more) and grow
// to the largest size while reads fill the buffer.
constexpr size_t kFirstReadChunk = 1024;
constexpr size_t kReadChunk = 64 * 1024;
// Reads of a caller-read stream the strand makes in one handler before it
// lets the other connections of its thread have their turn.
constexpr int kReadsPerTurn = 4;
// What a caller-read stream still reads when the connection ends (the
// server's last frames, an ERROR that explains the close), at most.
constexpr size_t kDrainLimit = 1024 * 1024;

// The code is allocated on the first call and kept in a function-local static, whose
// initialisation C++ runs once even when several threads arrive together.
uint32 TraceCode() {
  static const uint32 code = kivDebugAllocateCode("kiv.ipc.client");
  return code;
}

std::chrono::milliseconds Ms(uint32 ms) { return std::chrono::milliseconds(ms); }

// A client TLS context that verifies the server's chain against `ca_file`
// (the system's CAs when empty). Null, with `reason`, when it cannot be set up.
std::shared_ptr<asio::ssl::context> ClientTlsContext(const std::string& ca_file, std::string& reason) {
  // The Asio calls in this block throw on failure, so a failing step ends in the catch, which
  // turns it into null plus `reason`.
  try {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    // With SSLv2 up to TLS 1.1 switched off, TLS 1.2 is the lowest version a server can negotiate.
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
    tls->set_verify_mode(asio::ssl::verify_peer);
    if (ca_file.empty()) {
      tls->set_default_verify_paths();
    } else {
      tls->load_verify_file(ca_file);
    }
    return tls;
  } catch (const std::system_error& e) {
    reason = ca_file.empty() ? std::string("cannot load the system's CAs: ") + e.what()
                             : "cannot load CA file '" + ca_file + "': " + e.what();
    return nullptr;
  }
}

}  // namespace

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void WipeBytes(void* data, size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

ClientLogin::~ClientLogin() { WipeBytes(password.data(), password.size()); }

std::string ClientTarget::Describe() const {
  if (!unix_path.empty()) return "unix:" + unix_path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

// The object has to live in a shared_ptr, since its handlers call shared_from_this. Nothing
// connects until Start.
std::shared_ptr<ClientConnection> ClientConnection::Create(asio::io_context& io, const kivIpcClientOptions& options,
                                                           ClientEvents events,
                                                           ClientClock clock) {
  return std::make_shared<ClientConnectionImpl>(io, options, std::move(events), std::move(clock));
}

// Members initialise in declaration order, whatever the order here: `test_clock_` has to be
// declared before `clock_`, which may move `clock` away, and `io_` and `strand_` before whatever
// uses them. The parser's frame limit has a floor of 16 bytes, so an option of 0 gives 16.
ClientConnectionImpl::ClientConnectionImpl(asio::io_context& io, const kivIpcClientOptions& options,
                                           ClientEvents events, ClientClock clock)
    : io_(io),
      strand_(asio::make_strand(io)),
      options_(options),
      events_(std::move(events)),
      test_clock_(clock != nullptr),
      clock_(clock ? std::move(clock) : ClientClock([] { return std::chrono::steady_clock::now(); })),
      heartbeat_(Ms(options.heartbeat_ms)),
      idle_timeout_(Ms(options.idle_timeout_ms)),
      answer_timeout_(Ms(options.timeout_ms)),
      parser_(std::max<uint32>(options.max_frame_bytes, 16)) {}

// The output buffers can still hold an encoded AUTH frame, and with it the password, so they are
// wiped before their memory is released.
ClientConnectionImpl::~ClientConnectionImpl() {
  WipeBytes(writing_.data(), writing_.size());
  WipeBytes(pending_.data(), pending_.size());
}

// The members are filled on the calling thread and the work is then posted, so DoConnect sees them
// complete on the strand. `address_` has to be taken before `target` is moved from.
void ClientConnectionImpl::Start(ClientTarget target, ClientLogin login) {
  address_ = target.Describe();
  target_ = std::move(target);
  login_.endpoint = login.endpoint;
  login_.api_min = login.api_min;
  login_.api_max = login.api_max;
  login_.authenticate = login.authenticate;
  login_.auth_type = login.auth_type;
  login_.ident = login.ident;
  // ClientLogin declares a destructor and so has no implicit move: assigning the whole struct
  // would copy the password. The swap hands it over and leaves `login` with the empty string.
  login_.password.swap(login.password);
  asio::post(strand_, [self = shared_from_this()] { self->DoConnect(); });
}

// The two flags flip on the calling thread, so their effect does not wait for the strand; the
// teardown itself touches strand-owned state and is posted.
void ClientConnectionImpl::Close() {
  {
    kivAutoLockFastMutex lock(out_mutex_);
    out_closed_ = true;
  }
  active_.store(false, std::memory_order_release);
  // Once the connection has ended, `closed` has been told and there is
  // nothing left to stop.
  if (ended_.load(std::memory_order_acquire)) return;
  asio::post(strand_, [self = shared_from_this()] {
    if (self->Closed()) return;
    // Has to be set before Fail, which skips reading the server's last input when this side
    // closed.
    self->closed_here_ = true;
    self->Fail(ConnectionClosedError(self->address_, "closed by this side"));
  });
}

void ClientConnectionImpl::DoConnect() {
  // Only the first posted start goes on; a connection that was closed before this handler ran
  // stays closed.
  if (state_ != State::kIdle) return;
  state_ = State::kConnecting;
  started_ = clock_();
  // Both stamps start at the connect time, so that intervals measured from them begin now and not
  // at the clock's epoch.
  last_received_.store(started_.time_since_epoch().count(), std::memory_order_relaxed);
  last_sent_.store(started_.time_since_epoch().count(), std::memory_order_relaxed);
  kivDebug(TraceCode(), "connecting to %s", address_.c_str());
  ArmTicker();
  // When set, this factory supplies the stream and the socket connect is skipped. It is used once
  // and then dropped, along with whatever it captured.
  if (make_stream_) {
    auto stream = make_stream_(strand_);
    make_stream_ = nullptr;
    return StartStream(std::move(stream));
  }
  if (!target_.unix_path.empty()) {
    ConnectUnix();
  } else {
    ConnectTcp();
  }
}

void ClientConnectionImpl::ConnectUnix() {
  asio::local::stream_protocol::endpoint endpoint;
  // Asio's endpoint constructor throws when the path does not fit the socket address structure;
  // the catch makes that an ordinary connect failure.
  try {
    endpoint = asio::local::stream_protocol::endpoint(target_.unix_path);
  } catch (const std::system_error&) {
    return Fail(CannotConnectError(address_, "socket path too long"));
  }
  unix_ = std::make_unique<asio::local::stream_protocol::socket>(io_);
  // `self` keeps the object alive until the handler has run. Fail closes the socket, which
  // completes this operation with an error, so Closed() is checked before `ec` to keep a finished
  // connection from being failed again.
  unix_->async_connect(endpoint, asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) {
                         if (self->Closed()) return;
                         if (ec) return self->Fail(CannotConnectError(self->address_, ec.message()));
                         self->StartStream(MakeUnixStream(std::move(*self->unix_), self->strand_));
                       }));
}

void ClientConnectionImpl::ConnectTcp() {
  // The context is built before the name lookup, so an unusable CA file fails the connection
  // without any network traffic.
  if (options_.tls) {
    std::string reason;
    tls_ = ClientTlsContext(options_.tls_ca_file.str(), reason);
    if (!tls_) return Fail(CannotConnectError(address_, reason));
  }
  resolver_ = std::make_unique<asio::ip::tcp::resolver>(io_);
  resolver_->async_resolve(
      target_.host, std::to_string(target_.port), asio::ip::tcp::resolver::numeric_service,
      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec,
                                                              asio::ip::tcp::resolver::results_type results) {
        if (self->Closed()) return;
        if (ec) return self->Fail(CannotConnectError(self->address_, ec.message()));
        self->tcp_ = std::make_unique<asio::ip::tcp::socket>(self->io_);
        // async_connect tries the resolved endpoints in turn until one accepts, so an error here
        // means that none did.
        asio::async_connect(*self->tcp_, results,
                            asio::bind_executor(self->strand_, [self](const std::error_code& error,
                                                                      const asio::ip::tcp::endpoint&) {
                              self->OnTcpConnected(error);
                            }));
      }));
}

void ClientConnectionImpl::OnTcpConnected(const std::error_code& ec) {
  if (Closed()) return;
  if (ec) return Fail(CannotConnectError(address_, ec.message()));
  // These options only tune the connection, so a failure to set them does not end it. Without
  // Nagle's delay small frames leave at once.
  std::error_code ignored;
  tcp_->set_option(asio::ip::tcp::no_delay(true), ignored);
  tcp_->set_option(asio::socket_base::keep_alive(true), ignored);
  if (!tls_) return StartStream(MakeTcpStream(std::move(*tcp_), strand_));
  const std::string name = options_.tls_server_name.IsEmpty() ? target_.host : options_.tls_server_name.str();
  auto stream = MakeTlsClientStream(std::move(*tcp_), *tls_, strand_, name);
  if (!stream) return Fail(CannotConnectError(address_, "cannot set the TLS server name '" + name + "'"));
  StartStream(std::move(stream));
}

// Every way of connecting ends here, so plain streams pass through OnHandshake too and the later
// steps need no separate path for them.
void ClientConnectionImpl::StartStream(std::unique_ptr<ConnectionStream> stream) {
  stream_ = std::move(stream);
  state_ = State::kHandshake;
  stream_->AsyncHandshake(
      asio::bind_executor(strand_, [self = shared_from_this()](const std::error_code& ec) { self->OnHandshake(ec); }));
}

void ClientConnectionImpl::OnHandshake(const std::error_code& ec) {
  if (Closed()) return;
  if (ec) return Fail(CannotConnectError(address_, "TLS handshake failed: " + stream_->HandshakeFailure(ec)));
  state_ = State::kAwaitWelcome;
  last_received_.store(clock_().time_since_epoch().count(), std::memory_order_relaxed);
  kivDebug(TraceCode(), "connected to %s", address_.c_str());
  read_size_ = kFirstReadChunk;
  read_buffer_ = std::make_unique_for_overwrite<uint8[]>(read_size_);
  const int fd = stream_->DirectWriteHandle();
  {
    kivAutoLockFastMutex lock(out_mutex_);
    // Set under the output lock because Fail resets it under the same lock, which keeps a direct
    // write and the closing of the socket apart.
    direct_fd_ = fd;
  }
  // The owner's thread may read only if it asked to, the connection is raw and the stream exposes
  // a descriptor. Otherwise the strand alone reads, through DoRead.
  caller_reads_ = caller_may_read_ && Raw() && fd >= 0;
  if (caller_reads_) {
    kivAutoLockFastMutex lock(read_mutex_);
    // Publishing the descriptor lets ReadAsCaller in, so the read buffer has to exist by now.
    read_fd_.store(fd, std::memory_order_release);
  } else {
    DoRead();
  }
  if (Raw()) {
    state_ = State::kActive;
    active_.store(true, std::memory_order_release);
    if (events_.connected) events_.connected();
    // The strand's own first read comes after `connected` has returned, and is skipped if the
    // connection has ended by then.
    if (caller_reads_ && !Closed()) ReadReady();
    return;
  }
  control_.clear();
  EncodeHello(control_, login_.endpoint, login_.api_min, login_.api_max);
  QueueControl(control_, false);
}

// The pending read owns the connection through `read_hold_`, which lets the callback capture just
// `this`. WaitReadable uses the same member, so only one of the two may be outstanding at a time.
void ClientConnectionImpl::DoRead() {
  if (!read_hold_) read_hold_ = shared_from_this();
  stream_->AsyncReadSome(read_buffer_.get(), read_size_,
                         [this](const std::error_code& ec, size_t n) { OnRead(ec, n); });
}

void ClientConnectionImpl::OnRead(const std::error_code& ec, size_t n) {
  // Released on every return but a new read, which takes it back.
  std::shared_ptr<ClientConnectionImpl> self = std::move(read_hold_);
  if (Closed()) return;
  if (ec == asio::error::eof) return Fail(ConnectionClosedError(address_, "the server closed the connection"));
  if (ec) return Fail(ConnectionClosedError(address_, ec.message()));
  // Only the idle timeout reads the time of the last input.
  if (idle_timeout_.count() > 0) last_received_.store(clock_().time_since_epoch().count(), std::memory_order_relaxed);
  kivIpcError why;
  if (!FeedInput(n, why)) return Fail(std::move(why));
  // FeedInput also returns true when HandleFrame has already ended the connection, so its result
  // alone does not permit another read.
  if (Closed()) return;
  if (read_paused_.load(std::memory_order_acquire)) {
    read_parked_ = true;
    return;
  }
  read_hold_ = std::move(self);
  DoRead();
}

// Parses the first `n` bytes of the read buffer. Raw failures come back through `why` instead of
// calling Fail, because ReadAsCaller, ReadReady and DrainInputLocked call this with `read_mutex_`
// held, and Fail takes that lock itself. On other connections HandleFrame may call Fail directly,
// since they never set `caller_reads_`.
bool ClientConnectionImpl::FeedInput(size_t n, kivIpcError& why) {
  const uint8* const buffer = read_buffer_.get();
  parser_.Feed(buffer, n);
  Frame frame;
  bool delivered = false;
  // Raw connections with a `frames` handler: whole frames lying one after
  // the other in the read buffer are handed on as one run, in their wire
  // form; PING (answered here), ERROR and frames completed from earlier
  // reads go one by one, in order.
  const bool raw = Raw();
  const bool runs = raw && events_.frames;
  const uint8* run = nullptr;
  const uint8* run_end = nullptr;
  auto hand_on_run = [&] {
    if (run == run_end) return;
    events_.frames(std::span<const uint8>(run, run_end));
    run = run_end = nullptr;
  };
  for (;;) {
    const ParseStatus status = parser_.Next(frame);
    if (status == ParseStatus::kNeedMore) break;
    if (status == ParseStatus::kError) {
      // Complete frames ahead of the bad one are still delivered before the connection fails.
      hand_on_run();
      why = ConnectionClosedError(
          address_, MakeProtocolError(parser_.GetErrorCode(), "the server sent a frame of size 0 or above the limit"));
      return false;
    }
    delivered = true;
    if (runs) {
      // Steps back from the payload to the frame's header. For a frame the parser joined from
      // several reads this address lies outside the read buffer, which the range check below
      // detects.
      const uint8* at = frame.payload.data() - kFrameHeaderBytes;
      const auto kind = static_cast<FrameKind>(frame.kind);
      if (at >= buffer && at < buffer + n && kind != FrameKind::kPing && kind != FrameKind::kError) {
        // A frame that starts where the run ends extends it. Frames of 20 and 30 bytes at offsets
        // 0 and 20 give run_end 20, then 50, and go out as one span of 50 bytes. After a PING at
        // offset 50 the run is empty, so the next frame starts a new one.
        if (at != run_end) {
          hand_on_run();
          run = at;
        }
        run_end = frame.payload.data() + frame.payload.size();
        continue;
      }
      // This frame takes the single path, so the run before it goes first to keep the wire order.
      hand_on_run();
    }
    if (raw) {
      if (!HandleRawFrame(frame, why)) return false;
    } else {
      HandleFrame(frame);
      // Fail has moved the handlers away, so neither the remaining frames nor `received` may be
      // processed.
      if (Closed()) return true;
    }
  }
  hand_on_run();
  // A read that completed no frame (a piece of one) has nothing to hand on.
  // (No event handler can end the connection inline: they may only post.)
  if (delivered && events_.received) events_.received();
  // Only a read that filled the buffer enlarges it: 1024, 4096, 16384, then 65536 bytes, where it
  // stays. This has to follow the last hand-on, since a run points into the old buffer.
  if (n == read_size_ && read_size_ < kReadChunk) {
    // Every frame of the buffer was handled (split ones are kept by the
    // parser), so it may be replaced.
    read_size_ = std::min(read_size_ * 4, kReadChunk);
    read_buffer_ = std::make_unique_for_overwrite<uint8[]>(read_size_);
  }
  return true;
}

// ---- caller-read streams ----

ssize_t ClientConnectionImpl::ReadSocketLocked() {
  // The caller holds `read_mutex_`, which guards the buffer and keeps the descriptor open during
  // the call. MSG_DONTWAIT makes an empty socket return at once, whatever mode the socket is in.
  const ssize_t n = ::recv(read_fd_.load(std::memory_order_relaxed), read_buffer_.get(), read_size_, MSG_DONTWAIT);
  if (n > 0 && idle_timeout_.count() > 0) {
    last_received_.store(clock_().time_since_epoch().count(), std::memory_order_relaxed);
  }
  return n;
}

// Zero bytes from recv is an orderly end by the server. `error` is passed in because errno could
// change between the read and this call.
kivIpcError ClientConnectionImpl::ReadFailure(ssize_t n, int error) const {
  if (n == 0) return ConnectionClosedError(address_, "the server closed the connection");
  return ConnectionClosedError(address_, std::error_code(error, std::system_category()).message());
}

// One read on the owner's thread. kReadAll means the buffer was filled and more may wait, kRead
// that it was not, kEmpty that nothing was there, and kNoSocket that this thread has no socket to
// read.
ClientConnectionImpl::CallerRead ClientConnectionImpl::ReadAsCaller() {
  kivIpcError why;
  {
    kivAutoLockFastMutex lock(read_mutex_);
    if (read_fd_.load(std::memory_order_relaxed) < 0) return CallerRead::kNoSocket;
    // Remembered before the read because FeedInput may enlarge the buffer: a read of 1024 into
    // 1024 bytes is a full one, although `read_size_` is 4096 afterwards.
    const size_t room = read_size_;
    ssize_t n;
    do {
      n = ReadSocketLocked();
    } while (n < 0 && errno == EINTR);
    const int error = errno;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return CallerRead::kEmpty;
    if (n > 0) {
      if (FeedInput(static_cast<size_t>(n), why)) {
        return static_cast<size_t>(n) == room ? CallerRead::kReadAll : CallerRead::kRead;
      }
    } else {
      why = ReadFailure(n, error);
    }
    // The input is over: nobody reads again, and the strand ends the
    // connection (its `closed` follows the frames handed on so far).
    read_fd_.store(-1, std::memory_order_release);
  }
  asio::post(strand_, [self = shared_from_this(), why = std::move(why)]() mutable {
    if (!self->Closed()) self->Fail(std::move(why));
  });
  return CallerRead::kNoSocket;
}

void ClientConnectionImpl::ResumeStrandReading() {
  asio::post(strand_, [self = shared_from_this()] {
    // Clearing the flag on the strand makes repeated calls harmless: the first handler resumes
    // reading and later ones find nothing parked.
    if (!self->strand_parked_ || self->Closed()) return;
    self->strand_parked_ = false;
    self->ReadReady();
  });
}

// Tells the owner kStop only when a kStart was granted, so calling this without the turn does
// nothing.
void ClientConnectionImpl::StopStrandReading() {
  if (!strand_turn_) return;
  strand_turn_ = false;
  if (events_.read_turn) events_.read_turn(ClientEvents::ReadTurn::kStop);
}

// Waits for readiness without taking any bytes, so they stay in the socket for whichever thread
// gets the turn. ReadReady then asks for that turn before it reads.
void ClientConnectionImpl::WaitReadable() {
  if (!read_hold_) read_hold_ = shared_from_this();
  stream_->AsyncWaitReadable([this](const std::error_code& ec) {
    std::shared_ptr<ClientConnectionImpl> self = std::move(read_hold_);
    if (Closed()) return;
    if (ec) return Fail(ConnectionClosedError(address_, ec.message()));
    ReadReady();
  });
}

void ClientConnectionImpl::ReadReady() {
  for (int reads = 0;; ++reads) {
    if (reads == kReadsPerTurn) {
      // More may wait: come back after the others (a wait now could miss
      // what is already there). The turn is kept meanwhile.
      asio::post(strand_, [self = shared_from_this()] {
        if (!self->Closed()) self->ReadReady();
      });
      return;
    }
    if (read_paused_.load(std::memory_order_acquire)) {
      read_parked_ = true;
      return StopStrandReading();
    }
    if (!strand_turn_) {
      // Without a `read_turn` handler the strand takes the turn unasked. A refusal leaves the
      // bytes in the socket and parks.
      if (events_.read_turn && !events_.read_turn(ClientEvents::ReadTurn::kStart)) {
        strand_parked_ = true;
        return;
      }
      strand_turn_ = true;
    }
    // Locked by hand because the lock has to be released before Fail, which takes it again, and
    // before StopStrandReading calls into the owner.
    read_mutex_.Lock();
    if (read_fd_.load(std::memory_order_relaxed) < 0) {
      read_mutex_.Unlock();
      return;  // the input is over; Fail follows
    }
    const size_t room = read_size_;
    const ssize_t n = ReadSocketLocked();
    // Saved at once, since later calls, the unlock among them, may overwrite errno.
    const int error = errno;
    if (n < 0 && error == EINTR) {
      read_mutex_.Unlock();
      continue;
    }
    kivIpcError why;
    bool emptied = n < 0 && (error == EAGAIN || error == EWOULDBLOCK);
    bool failed = !emptied && n <= 0;
    if (failed) {
      why = ReadFailure(n, error);
    } else if (!emptied) {
      failed = !FeedInput(static_cast<size_t>(n), why);
      // A read that did not fill the buffer emptied the socket (as Asio
      // takes it): readiness from now on is reported to the wait.
      emptied = !failed && static_cast<size_t>(n) < room;
    }
    if (failed) read_fd_.store(-1, std::memory_order_release);
    read_mutex_.Unlock();
    if (failed) return Fail(std::move(why));
    if (Closed()) return;
    if (emptied) {
      // The owner's thread may take the socket once the turn is given back;
      // the wait then finds the turn gone and parks.
      StopStrandReading();
      return WaitReadable();
    }
  }
}

// Called by Fail under `read_mutex_`, while the handlers are still in place to receive the frames.
// The limit is tested before each read, so the last one may pass it by up to a buffer. A parse
// failure just stops the drain, as the connection is ending anyway.
void ClientConnectionImpl::DrainInputLocked() {
  for (size_t taken = 0; taken < kDrainLimit;) {
    const ssize_t n = ReadSocketLocked();
    if (n <= 0) return;
    kivIpcError ignored;
    if (!FeedInput(static_cast<size_t>(n), ignored)) return;
    taken += static_cast<size_t>(n);
  }
}

// Pausing only sets the flag, which the read paths check between reads. Resuming has to go through
// the strand, because a parked reader needs restarting there.
void ClientConnectionImpl::PauseReading(bool paused) {
  read_paused_.store(paused, std::memory_order_release);
  if (paused) return;
  asio::post(strand_, [self = shared_from_this()] {
    // Checked again on the strand: reading may never have parked, or may have been paused once
    // more since the post.
    if (!self->read_parked_ || self->Closed() || self->read_paused_.load(std::memory_order_acquire)) return;
    self->read_parked_ = false;
    // The time spent paused must not count as silence of the server.
    self->last_received_.store(self->clock_().time_since_epoch().count(), std::memory_order_relaxed);
    if (self->caller_reads_) {
      self->ReadReady();
    } else {
      self->DoRead();
    }
  });
}

// Runs the conversation of a connection that is not raw. A frame that does not fit the current
// state breaks out of the switch and ends the connection as out of order.
void ClientConnectionImpl::HandleFrame(const Frame& frame) {
  const auto kind = static_cast<FrameKind>(frame.kind);
  auto malformed = [&] {
    Fail(ConnectionClosedError(
        address_, MakeProtocolError(kErrMalformedFrame, std::string(FrameKindName(frame.kind)) + " from the server")));
  };
  switch (kind) {
    case FrameKind::kError: {
      kivIpcError error;
      if (!DecodeError(frame.payload, error)) return malformed();
      return Fail(std::move(error));
    }
    case FrameKind::kPing:
      if (!AnswerPing(frame.payload)) return malformed();
      return;
    // Needs no answer; where an idle timeout is set, OnRead has already noted the time of its
    // arrival.
    case FrameKind::kPong: return;
    case FrameKind::kWelcome:
      if (state_ == State::kAwaitWelcome) return OnWelcome(frame.payload);
      break;
    case FrameKind::kOk:
      // OK carries no hint of what it answers, so the state decides: after AUTH it leads to
      // ACTIVATE, after ACTIVATE it opens the endpoint.
      if (state_ == State::kAwaitAuth) return SendActivate();
      if (state_ == State::kAwaitActivate) {
        state_ = State::kActive;
        kivDebug(TraceCode(), "endpoint '%s' of %s active at level %u", login_.endpoint.c_str(), address_.c_str(),
                 api_level_);
        // Set before the event, so the handler already finds the connection active.
        active_.store(true, std::memory_order_release);
        if (events_.active) events_.active(api_level_);
        return;
      }
      break;
    case FrameKind::kPacket:
      if (state_ == State::kActive) {
        Packet packet;
        if (!DecodePacket(frame.payload, packet)) return malformed();
        if (events_.packet) events_.packet(packet.number, packet.data);
        return;
      }
      break;
    default: break;
  }
  Fail(ConnectionClosedError(
      address_, MakeProtocolError(kErrOutOfOrder, std::string(FrameKindName(frame.kind)) + " from the server")));
}

// Reports a malformed PING through `why`, since it may run on the owner's thread under
// `read_mutex_`, where Fail must not be called.
bool ClientConnectionImpl::HandleRawFrame(const Frame& frame, kivIpcError& why) {
  if (static_cast<FrameKind>(frame.kind) != FrameKind::kPing) {
    if (events_.frame) events_.frame(frame.kind, frame.payload);
    return true;
  }
  if (AnswerPing(frame.payload)) return true;
  why = ConnectionClosedError(address_, MakeProtocolError(kErrMalformedFrame, "PING from the server"));
  return false;
}

void ClientConnectionImpl::OnWelcome(std::span<const uint8> payload) {
  Welcome welcome;
  if (!DecodeWelcome(payload, welcome)) {
    return Fail(ConnectionClosedError(address_, MakeProtocolError(kErrMalformedFrame, "WELCOME from the server")));
  }
  // The common range runs from the larger minimum to the smaller maximum, and its top is used. A
  // client with 2..4 and a server with 3..6 share 3..4 and settle on 4; a client with 2..2 and a
  // server with 3..5 get low 3 and high 2, which fails.
  const uint32 low = std::max(login_.api_min, welcome.api_min);
  const uint32 high = std::min(login_.api_max, welcome.api_max);
  if (high < low) {
    return Fail(ConnectionClosedError(address_, MakeProtocolError(
        kErrNoCommonApiLevel, "the server offers " + std::to_string(welcome.api_min) + ".." +
                                  std::to_string(welcome.api_max) + ", this client " +
                                  std::to_string(login_.api_min) + ".." + std::to_string(login_.api_max))));
  }
  api_level_ = high;
  if (!login_.authenticate) return SendActivate();
  state_ = State::kAwaitAuth;
  control_.clear();
  EncodeAuth(control_, login_.auth_type, login_.ident, login_.password);
  QueueControl(control_, true);
  // `control_` is wiped as soon as the frame is queued, so QueueControl must not keep a reference
  // to it. The password is wiped before clear(), since afterwards its size would be 0 and nothing
  // would be overwritten.
  WipeBytes(control_.data(), control_.size());
  WipeBytes(login_.password.data(), login_.password.size());
  login_.password.clear();
}

void ClientConnectionImpl::SendActivate() {
  state_ = State::kAwaitActivate;
  control_.clear();
  EncodeActivate(control_, api_level_);
  QueueControl(control_, false);
}

// The one way a connection ends, run on the strand. The first call wins and later ones return, so
// `closed` is told once. The input and output sides are shut under their locks before any socket
// closes; otherwise another thread could still use a descriptor number the system has given to
// something else.
void ClientConnectionImpl::Fail(kivIpcError why) {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  active_.store(false, std::memory_order_release);
  if (caller_reads_) {
    // From here on nobody reads: the socket may close. What the server sent
    // before it went is handed on first, unless this side closed.
    kivAutoLockFastMutex lock(read_mutex_);
    if (read_fd_.load(std::memory_order_relaxed) >= 0 && !closed_here_) DrainInputLocked();
    read_fd_.store(-1, std::memory_order_release);
  }
  {
    kivAutoLockFastMutex lock(out_mutex_);
    out_closed_ = true;
    direct_fd_ = -1;  // no direct write starts from now on: the socket may close
    WipeBytes(pending_.data(), pending_.size());
    // Swapping with an empty vector also releases the memory, which clear() would keep.
    std::vector<uint8>().swap(pending_);
    unsent_ = 0;
  }
  // Covers connections that end before AUTH was sent, when the password is still held.
  WipeBytes(login_.password.data(), login_.password.size());
  login_.password.clear();
  std::error_code ignored;
  // Operations cancelled from here on still run their handlers, which find the connection closed
  // and return.
  if (resolver_) resolver_->cancel();
  if (unix_) unix_->close(ignored);
  if (tcp_) tcp_->close(ignored);
  if (stream_) stream_->Close();
  if (ticker_) ticker_->cancel();
  // Checked first so that the error text is not built when tracing is off.
  if (kivDebugEnabled(TraceCode())) {
    kivDebug(TraceCode(), "connection to %s ended: %s", address_.c_str(), why.Describe().c_str());
  }
  // Moving the handlers to a local drops what they captured once this call returns. `events_` is
  // reset explicitly because a moved-from std::function has an unspecified state.
  ClientEvents events = std::move(events_);
  events_ = ClientEvents{};
  // Set before `closed` runs, so a Close from inside that handler returns without posting
  // anything.
  ended_.store(true, std::memory_order_release);
  if (events.closed) events.closed(std::move(why));
}

}  // namespace kiv::ipc
