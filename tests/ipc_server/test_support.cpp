#include "tests/ipc_server/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "system/kiv_data.h"
#include "system/kiv_error.h"

namespace ipctest {

// ---- encoding ----------------------------------------------------------------

Writer& Writer::U8(uint8 v) {
  out.push_back(v);
  return *this;
}
Writer& Writer::U32(uint32 v) {
  // The low byte goes first whatever the host's byte order: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8>(v >> (8 * i)));
  return *this;
}
Writer& Writer::U64(uint64 v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8>(v >> (8 * i)));
  return *this;
}
// The prefix counts bytes and no terminator follows, so "test" takes 4 + 4 = 8 bytes.
Writer& Writer::Str(std::string_view s) {
  U32(static_cast<uint32>(s.size()));
  return Raw(s.data(), s.size());
}
Writer& Writer::Raw(const void* data, size_t n) {
  const uint8* p = static_cast<const uint8*>(data);
  out.insert(out.end(), p, p + n);
  return *this;
}

// The size field counts the kind byte but not itself. A four-byte payload gives size 5 and 9 bytes
// on the wire.
Bytes MakeFrame(uint8 kind, const Bytes& payload) {
  Writer w;
  w.U32(static_cast<uint32>(payload.size() + 1)).U8(kind).Raw(payload.data(), payload.size());
  return w.out;
}

Bytes Hello(std::string_view endpoint, uint32 api_min, uint32 api_max, uint32 magic) {
  return MakeFrame(kHello, Writer().U32(magic).Str(endpoint).U32(api_min).U32(api_max).out);
}
Bytes Auth(uint32 type, std::string_view ident, std::string_view password) {
  return MakeFrame(kAuth, Writer().U32(type).Str(ident).Str(password).out);
}
Bytes Activate(uint32 level) { return MakeFrame(kActivate, Writer().U32(level).out); }
// The data has no length prefix of its own; its end follows from the frame size.
Bytes Packet(uint32 number, std::string_view data) {
  return MakeFrame(kPacket, Writer().U32(number).Raw(data.data(), data.size()).out);
}
Bytes Transaction(uint32 id, uint32 number, std::string_view data) {
  return MakeFrame(kTransaction, Writer().U32(id).U32(number).Raw(data.data(), data.size()).out);
}
Bytes Ping(uint64 token) { return MakeFrame(kPing, Writer().U64(token).out); }

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// ---- decoding ----------------------------------------------------------------

uint8 Reader::U8() {
  // A short read clears ok for good and leaves pos alone, so later reads yield zero or empty
  // strings. A caller can therefore decode several fields and check ok once.
  if (!ok || pos + 1 > data.size()) return ok = false, 0;
  return data[pos++];
}
uint32 Reader::U32() {
  if (!ok || pos + 4 > data.size()) return ok = false, 0;
  uint32 v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32>(data[pos + i]) << (8 * i);
  pos += 4;
  return v;
}
uint64 Reader::U64() {
  if (!ok || pos + 8 > data.size()) return ok = false, 0;
  uint64 v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64>(data[pos + i]) << (8 * i);
  pos += 8;
  return v;
}
std::string Reader::Str() {
  const uint32 n = U32();
  // Subtracting from the size avoids the overflow that adding a large n to pos could cause. pos
  // never passes the end, so the difference cannot wrap.
  if (!ok || n > data.size() - pos) return ok = false, std::string();
  std::string s(reinterpret_cast<const char*>(data.data() + pos), n);
  pos += n;
  return s;
}
// Ignores ok and never fails; at the end of the data it returns an empty string.
std::string Reader::Rest() {
  std::string s(reinterpret_cast<const char*>(data.data() + pos), data.size() - pos);
  pos = data.size();
  return s;
}

// Decodes one error record and then, recursively, the chain of its causes. On failure, out may
// already be partly filled.
bool ReadWireError(Reader& r, WireError& out, int depth) {
  out.error_class = r.U32();
  out.module = r.Str();
  out.code = r.U32();
  const uint32 argc = r.U32();
  // Checked before the loop, so a garbled count cannot add a huge number of arguments.
  if (!r.ok || argc > 12) return false;
  for (uint32 i = 0; i < argc; ++i) out.args.push_back(r.Str());
  out.text = r.Str();
  const uint8 has_cause = r.U8();
  if (!r.ok) return false;
  if (has_cause == 1) {
    // The top record has depth 0 and a cause is still read at depth 16, so a chain may hold up to
    // 17 causes.
    if (depth > 16) return false;
    out.cause = std::make_shared<WireError>();
    return ReadWireError(r, *out.cause, depth + 1);
  }
  // Only 0 and 1 are valid flags; any other value makes the record malformed.
  return has_cause == 0;
}

// ---- the peer ----------------------------------------------------------------

std::unique_ptr<RawPeer> RawPeer::ConnectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, so a length equal to the array size is refused
  // too.
  if (path.size() >= sizeof(address.sun_path)) return ::close(fd), nullptr;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return ::close(fd), nullptr;
  return std::unique_ptr<RawPeer>(new RawPeer(fd));
}

std::unique_ptr<RawPeer> RawPeer::ConnectTcp(const std::string& host, uint16 port) {
  return ConnectTcpFrom("", host, port);
}

std::unique_ptr<RawPeer> RawPeer::ConnectTcpFrom(const std::string& source, const std::string& host, uint16 port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1) return ::close(fd), nullptr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0) return ::close(fd), nullptr;
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return ::close(fd), nullptr;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return ::close(fd), nullptr;
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return std::unique_ptr<RawPeer>(new RawPeer(fd));
}

RawPeer::~RawPeer() { ::close(fd_); }

bool RawPeer::Send(const Bytes& bytes) { return SendInPieces(bytes, bytes.size()); }

// Ten bytes in pieces of 4 go out as 4, 4 and 2; a partial write just moves the start of the next
// one. Piece must be above zero for non-empty input, otherwise the call returns false.
bool RawPeer::SendInPieces(const Bytes& bytes, size_t piece) {
  size_t done = 0;
  while (done < bytes.size()) {
    const size_t n = std::min(piece, bytes.size() - done);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would end the test process.
    const ssize_t w = ::send(fd_, bytes.data() + done, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

// Reads until in_ holds at least need bytes. Surplus bytes stay for the next frame, and a partial
// frame survives a timeout.
bool RawPeer::Fill(size_t need, std::chrono::steady_clock::time_point deadline) {
  while (in_.size() < need) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without limit, so an expired deadline must return
    // here.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    uint8 buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    in_.insert(in_.end(), buffer, buffer + n);
  }
  return true;
}

// One deadline covers header and body. Bytes leave in_ only once the whole frame is there, so a
// call after a timeout starts again at the same frame.
bool RawPeer::ReadFrame(RawFrame& frame, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!Fill(4, deadline)) return false;
  Reader header{in_};
  // The size is copied out now because header views in_, which the next Fill may reallocate.
  const uint32 size = header.U32();
  if (size == 0 || !Fill(4 + size, deadline)) return false;
  frame.kind = in_[4];
  // With size 5, the payload is bytes 5 to 8 and the frame ends at byte 9.
  frame.payload.assign(in_.begin() + 5, in_.begin() + 4 + size);
  in_.erase(in_.begin(), in_.begin() + 4 + size);
  return true;
}

// The deadline is fixed at the start, so a steady run of PINGs cannot prolong the wait.
bool RawPeer::ReadNonPing(RawFrame& frame, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !ReadFrame(frame, left)) return false;
    if (frame.kind != kPing) return true;
    Reader r{frame.payload};
    // The PONG returns the PING's token. A failed send is not checked here; a broken connection
    // shows in a following read.
    Send(MakeFrame(kPong, Writer().U64(r.U64()).out));
  }
}

bool RawPeer::WaitClosed(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Buffered bytes are dropped along with new ones. After a timeout the stream may thus be cut
    // in mid-frame, and frame reads can no longer rely on it.
    in_.clear();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    uint8 buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof(buffer), 0);
    if (n < 0 && errno == EINTR) continue;
    // A receive error such as a connection reset counts as closed, just like a regular end of
    // stream.
    if (n <= 0) return true;
  }
}

// Sends no AUTH, and activates level 2, the only level the default HELLO offers.
bool RawPeer::Handshake(std::string_view endpoint) {
  if (!Send(Hello(endpoint))) return false;
  RawFrame f;
  if (!ReadNonPing(f) || f.kind != kWelcome) return false;
  if (!Send(Activate(2))) return false;
  return ReadNonPing(f) && f.kind == kOk;
}

// ---- recorder -------------------------------------------------------------------

void Recorder::Add(std::string event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  changed_.notify_all();
}

void Recorder::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
}

std::vector<std::string> Recorder::Events() {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t Recorder::Count(const std::string& event) {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
}

size_t Recorder::CountPrefix(const std::string& prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  // Searching backwards from position 0 can match only at the start, so "0:packet" counts
  // "0:packet:1:x" but not "10:packet:1:x".
  for (const auto& e : events_) n += e.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// The predicate runs with mutex_ held, first at once and then on each wake-up. It must not call
// this Recorder's own methods, which would lock the mutex again.
bool Recorder::WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
                       std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return pred(events_); });
}

bool Recorder::WaitForCount(const std::string& event, size_t count, std::chrono::milliseconds timeout) {
  return WaitFor(
      [&](const std::vector<std::string>& events) {
        // More events than asked for also satisfy the wait, so a test for an exact number needs
        // Count as well.
        return static_cast<size_t>(std::count(events.begin(), events.end(), event)) >= count;
      },
      timeout);
}

// ---- acceptor and handler ----------------------------------------------------------

bool TestAcceptor::ipcOpenEndpoint(const char* endpoint, IKIVIpcHandler** handler) {
  if (std::strcmp(endpoint, "test") != 0 && std::strcmp(endpoint, "public") != 0 &&
      std::strcmp(endpoint, "kova-uplink") != 0) {
    kivSetLastError(2, "kovad", 7, endpoint);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The id is the handler's index in handlers_, so events starting with "0:" belong to
    // Handlers()[0]. The handler copies behaviour here; later changes reach only handlers opened
    // afterwards.
    auto* h = new TestHandler(recorder_, behaviour, static_cast<uint32>(handlers_.size()));
    h->AddRef();  // the acceptor's own, for inspection
    handlers_.push_back(h);
    *handler = h;
  }
  // A waiter holds the recorder's mutex while its predicate takes this one. Adding the event under
  // mutex_ would take the two in the opposite order and could deadlock.
  recorder_.Add("open:" + std::string(endpoint));  // outside the lock: waiters read Handlers()
  return true;
}

std::vector<TestHandler*> TestAcceptor::Handlers() {
  std::lock_guard<std::mutex> lock(mutex_);
  return handlers_;
}

// The list is emptied under the lock and released outside it, so no handler is destroyed while
// mutex_ is held. Pointers obtained earlier from Handlers() may dangle afterwards.
void TestAcceptor::ReleaseHandlers() {
  std::vector<TestHandler*> handlers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    handlers.swap(handlers_);
  }
  for (TestHandler* h : handlers) h->Release();
}

TestHandler::TestHandler(Recorder& recorder, Behaviour behaviour, uint32 id)
    : recorder_(recorder), behaviour_(behaviour), id_(id) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVIpcHandler*>(this)), nullptr);
  x_SetInterface("IKIVIpcHandler", static_cast<IKIVIpcHandler*>(this), nullptr);
}

void TestHandler::Log(const std::string& event) { recorder_.Add(std::to_string(id_) + ":" + event); }

void TestHandler::ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) {
  min_level = behaviour_.api_min;
  max_level = behaviour_.api_max;
}

bool TestHandler::ipcAuthenticate(const ipc_auth_info& auth) {
  Log("auth:" + std::to_string(auth.type) + ":" + auth.ident.str() + ":" + auth.password.str());
  if (behaviour_.on_auth) behaviour_.on_auth(auth.ident.str());
  if (behaviour_.refuse_auth) {
    kivSetLastError(4, "kovad", 19, auth.ident.c_str());
    return false;
  }
  return true;
}

bool TestHandler::ipcActivate(IKIVIpcSession* session, uint32 api_level) {
  Log("activate:" + std::to_string(api_level));
  if (behaviour_.refuse_activate) {
    // A refusal with a cause, as an error builder chains it.
    kivSetLastError(1, "kiv", 8, "level");
    // The first error is fetched as an object before the builder commits the second, which then
    // carries it as its cause.
    bexSmartPointer<IKIVErrorMessage> cause;
    kivGetLastError(&cause);
    bexSmartPointer<IKIVErrorBuilder> builder;
    create_IKIVErrorBuilder(&builder);
    builder->SetError(4, "kovad", 15);
    builder->SetCause(cause.get());
    builder->Commit();
    return false;
  }
  {
    // Stored before any packet is sent, so Session() already works on another thread while the
    // replay is paused.
    std::lock_guard<std::mutex> lock(mutex_);
    session_.Attach(session);
  }
  // With 5 packets the pause comes before index 2: two go out earlier and three later. A single
  // packet is sent after the pause.
  for (uint32 i = 0; i < behaviour_.send_during_activate; ++i) {
    // A slow replay: the pause stands for the work between two halves.
    if (i == behaviour_.send_during_activate / 2) std::this_thread::sleep_for(behaviour_.activate_pause);
    const std::string data = behaviour_.activate_packet_bytes == 0 ? "early" + std::to_string(i)
                                                                   : std::string(behaviour_.activate_packet_bytes, 'r');
    // A refused packet is only logged; the loop goes on and activation still succeeds.
    if (!session->SendPacket(1000 + i, data.data(), static_cast<uint32>(data.size()))) Log("refused");
  }
  return true;
}

void TestHandler::ipcConnectionLost() { Log("lost"); }

void TestHandler::ipcHandlePacket(uint32 packet, IKIVDataSource* data) {
  std::string bytes(data->GetRemaining(), '\0');
  data->Read(bytes.data(), static_cast<uint32>(bytes.size()));
  // The event comes before the hook and the throw, so seeing it does not mean that on_packet has
  // finished.
  Log("packet:" + std::to_string(packet) + ":" + bytes);
  if (behaviour_.on_packet) behaviour_.on_packet();
  if (behaviour_.throw_on_packet) throw std::runtime_error("handler failure");
}

bool TestHandler::ipcHandleTransaction(uint32 packet, IKIVDataSource* request, IKIVDataSink* reply) {
  kivString text;
  request->ReadString(text);
  Log("transaction:" + std::to_string(packet) + ":" + text.str());
  // Number 9 is the one that fails, after being logged. Other numbers echo the text, so "hi"
  // returns "re:hi".
  if (packet == 9) {
    kivSetLastError(1, "kovad", 9);
    return false;
  }
  reply->WriteString(("re:" + text.str()).c_str(), -1);
  return true;
}

IKIVIpcSession* TestHandler::Session() {
  std::lock_guard<std::mutex> lock(mutex_);
  // The reference is added under the lock that guards session_. The caller owns it and must
  // release it, as AttachNew does in the fixture.
  return session_.IsAttached() ? session_.AddRef() : nullptr;
}

}  // namespace ipctest
