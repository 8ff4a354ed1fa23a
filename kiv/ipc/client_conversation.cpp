// kivIpcClient: the conversation over the facade's connection: HELLO, AUTH,
// ACTIVATE, transactions, round trips and receiving packets.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "kiv/ipc/client_errors.h"
#include "kiv/ipc/client_impl.h"
#include "system/kiv_debug.h"

using kiv::ipc::Frame;
using kiv::ipc::FrameKind;

namespace {

// The static is set by the first call and reused by later ones, so one trace code is allocated
// however often this runs; C++ makes that first initialisation thread-safe.
uint32 TraceCode() {
  static const uint32 code = kivDebugAllocateCode("kiv.ipc.client");
  return code;
}

}  // namespace

// A known kind in the wrong place is out of order; an unknown kind is a
// malformed frame.
bool kivIpcClient::Impl::UnexpectedFrame(uint8 kind, const std::string& where) {
  const char* name = kiv::ipc::FrameKindName(kind);
  // The test relies on FrameKindName returning exactly "UNKNOWN" for a kind it has no name for. If
  // that text changed, unknown kinds would be reported as out of order.
  if (std::strcmp(name, "UNKNOWN") != 0) {
    // `where` brings its own leading space, as in " in answer to HELLO", because the two parts are
    // joined as they are.
    return FailProtocol(kiv::ipc::kErrOutOfOrder, name + where);
  }
  // The longest text is 23 characters and the terminator, since a uint8 needs at most two hex
  // digits; kind 10 prints as 0x0a.
  char text[48];
  std::snprintf(text, sizeof(text), "unknown frame kind 0x%02x", kind);
  return FailProtocol(kiv::ipc::kErrMalformedFrame, text + where);
}

// A timeout_ms of 0 goes to the deadline as -1, not as a limit of 0 ms. Callers make one deadline
// before their read loop and pass it to each ReadFrame, so frames skipped on the way share the
// request's limit.
ClientDeadline kivIpcClient::Impl::RequestDeadline() const {
  return ClientDeadline(options_.timeout_ms == 0 ? -1 : static_cast<int64>(options_.timeout_ms));
}

// Waits for the answer to `request`, one of `expected`.
bool kivIpcClient::Impl::AwaitAnswer(const char* request, FrameKind expected, Frame& frame) {
  ClientDeadline deadline = RequestDeadline();
  for (;;) {
    Got got = ReadFrame(deadline, frame);
    if (got == Got::kClosed) return false;
    if (got == Got::kTimeout) {
      // A missed deadline goes through FailClosed and is not just returned as false. Answers here
      // are matched by kind alone, and AUTH and ACTIVATE both expect OK, so a late OK could pass
      // for the answer to the next request.
      return FailClosed(std::string("no answer to ") + request + " within " +
                        std::to_string(options_.timeout_ms) + " ms");
    }
    if (frame.kind == static_cast<uint8>(expected)) return true;
    return UnexpectedFrame(frame.kind, std::string(" in answer to ") + request);
  }
}

bool kivIpcClient::Impl::Hello(const char* endpoint, uint32 api_min, uint32 api_max, kivIpcWelcome* welcome) {
  if (phase_ == Phase::kDisconnected) return FailNotConnected();
  if (phase_ != Phase::kConnected) return FailLocal(kiv::ipc::kErrOutOfOrder, "a second HELLO");
  // A string_view must not be built from a null pointer, so a null endpoint is sent as an empty
  // name.
  std::string_view name = endpoint == nullptr ? std::string_view() : endpoint;
  if (!Queue(true, [&](std::vector<uint8>& out) {
        kiv::ipc::EncodeHello(out, name, api_min, api_max);
        return true;
      })) {
    return false;
  }
  Frame frame;
  if (!AwaitAnswer("HELLO", FrameKind::kWelcome, frame)) return false;
  kiv::ipc::Welcome w;
  if (!kiv::ipc::DecodeWelcome(frame.payload, w)) {
    return FailProtocol(kiv::ipc::kErrMalformedFrame, "WELCOME");
  }
  // The server's values are kept only once WELCOME has decoded. The caller's `welcome` may be null
  // and is left unwritten on every failure.
  welcome_ = {w.encryption_mode, w.compression_mode, w.api_min, w.api_max};
  if (welcome != nullptr) *welcome = welcome_;
  phase_ = Phase::kWelcomed;
  return true;
}

// Success leaves the phase at kWelcomed, which is also what Activate asks for. The phase therefore
// does not record whether AUTH was sent, and Activate can follow HELLO directly.
bool kivIpcClient::Impl::Authenticate(uint32 type, const char* ident, const char* password) {
  if (phase_ == Phase::kDisconnected) return FailNotConnected();
  if (phase_ != Phase::kWelcomed) {
    return FailLocal(kiv::ipc::kErrOutOfOrder, "AUTH must follow HELLO and precede ACTIVATE");
  }
  std::string_view i = ident == nullptr ? std::string_view() : ident;
  std::string_view p = password == nullptr ? std::string_view() : password;
  if (!Queue(true, [&](std::vector<uint8>& out) {
        kiv::ipc::EncodeAuth(out, type, i, p);
        return true;
      })) {
    return false;
  }
  Frame frame;
  return AwaitAnswer("AUTH", FrameKind::kOk, frame);
}

// `level` is sent as given, without a check against the range in welcome_; Open is the caller that
// picks it from both ranges.
bool kivIpcClient::Impl::Activate(uint32 level) {
  if (phase_ == Phase::kDisconnected) return FailNotConnected();
  if (phase_ != Phase::kWelcomed) {
    return FailLocal(kiv::ipc::kErrOutOfOrder, "ACTIVATE must follow HELLO, once");
  }
  if (!Queue(true, [&](std::vector<uint8>& out) {
        kiv::ipc::EncodeActivate(out, level);
        return true;
      })) {
    return false;
  }
  Frame frame;
  if (!AwaitAnswer("ACTIVATE", FrameKind::kOk, frame)) return false;
  // Set only after the server's OK, so a refused level is never recorded. Leaving kWelcomed is
  // what makes a second ACTIVATE or a later AUTH fail locally.
  api_level_ = level;
  phase_ = Phase::kActive;
  kivDebug(TraceCode(), "activated at API level %u on %s", level, address_.c_str());
  return true;
}

// Runs HELLO and ACTIVATE with no AUTH between them; a caller with credentials makes the three
// calls itself.
bool kivIpcClient::Impl::Open(const char* endpoint, uint32 api_min, uint32 api_max) {
  kivIpcWelcome w;
  if (!Hello(endpoint, api_min, api_max, &w)) return false;
  // Intersects the two ranges and activates the highest common level. Client 3 to 7 and server 5
  // to 9 give low 5, high 7, so level 7; client 1 to 2 and server 4 to 6 give low 4, high 2, so
  // there is none.
  uint32 low = std::max(api_min, w.api_min);
  uint32 high = std::min(api_max, w.api_max);
  if (low > high) {
    kivIpcError cause = kiv::ipc::MakeProtocolError(
        kiv::ipc::kErrNoCommonApiLevel,
        "the client speaks " + std::to_string(api_min) + " to " + std::to_string(api_max) +
            ", the server " + std::to_string(w.api_min) + " to " + std::to_string(w.api_max));
    return FailClosed(cause.text.view(), &cause);
  }
  return Activate(high);
}

// PING, then reads until its PONG: the server answers a PING only after
// it has handled every frame before it.
bool kivIpcClient::Impl::RoundTrip() {
  if (phase_ != Phase::kActive) {
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    return FailLocal(kiv::ipc::kErrOutOfOrder, "a round trip before the endpoint was activated");
  }
  // fetch_add returns the value before the increment, so each PING made here has its own token, by
  // which its PONG is recognised below.
  const uint64 token = next_ping_.fetch_add(1);
  if (!Queue(true, [&](std::vector<uint8>& out) {
        kiv::ipc::EncodePing(out, token);
        return true;
      })) {
    return false;
  }
  // Raises pong_wanted_ for this wait and lowers it on each way out, errors included. The
  // destructor writes false rather than the earlier value, so two such waits must not be nested.
  struct Wanting {
    bool& flag;
    explicit Wanting(bool& f) : flag(f) { flag = true; }
    ~Wanting() { flag = false; }
  } wanting(pong_wanted_);
  ClientDeadline deadline = RequestDeadline();
  Frame frame;
  for (;;) {
    Got got = ReadFrame(deadline, frame);
    if (got == Got::kClosed) return false;
    if (got == Got::kTimeout) {
      return FailClosed("no answer to PING within " + std::to_string(options_.timeout_ms) + " ms");
    }
    switch (static_cast<FrameKind>(frame.kind)) {
      case FrameKind::kPong: {
        uint64 got_token = 0;
        // DecodePing serves for the PONG too, as its payload is the same token sent back.
        if (!kiv::ipc::DecodePing(frame.payload, got_token)) {
          return FailProtocol(kiv::ipc::kErrMalformedFrame, "PONG");
        }
        // With token 7 awaited, a PONG carrying 6 is skipped and reading goes on under the same
        // deadline.
        if (got_token == token) return true;
        continue;  // the answer to an earlier heartbeat
      }
      case FrameKind::kPacket: {
        kiv::ipc::Packet packet;
        if (!kiv::ipc::DecodePacket(frame.payload, packet)) {
          return FailProtocol(kiv::ipc::kErrMalformedFrame, "PACKET");
        }
        // The bytes are copied because the next ReadFrame may reuse the memory behind the frame.
        // Receive empties queued_ from the front before it reads, so packets still come out in
        // order of arrival.
        queued_.push_back({packet.number, {packet.data.begin(), packet.data.end()}});
        continue;
      }
      default:
        return UnexpectedFrame(frame.kind, " while waiting for a PONG");
    }
  }
}

// `reply` is written only when the matching REPLY arrives. Answers are told apart by `id` alone,
// so an id should not be reused while an answer to its earlier use may still come.
bool kivIpcClient::Impl::Transaction(uint32 id, uint32 number, const void* data, uint32 size,
                 std::vector<uint8>& reply) {
  if (phase_ != Phase::kActive) {
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    return FailLocal(kiv::ipc::kErrOutOfOrder, "a transaction before the endpoint was activated");
  }
  if (!Queue(true, [&](std::vector<uint8>& out) {
        kiv::ipc::EncodeTransaction(out, id, number, data, size);
        return true;
      })) {
    return false;
  }
  ClientDeadline deadline = RequestDeadline();
  Frame frame;
  for (;;) {
    Got got = ReadFrame(deadline, frame);
    if (got == Got::kClosed) return false;
    if (got == Got::kTimeout) {
      return FailClosed("no answer to TRANSACTION " + std::to_string(id) + " within " +
                        std::to_string(options_.timeout_ms) + " ms");
    }
    switch (static_cast<FrameKind>(frame.kind)) {
      case FrameKind::kPacket: {
        kiv::ipc::Packet packet;
        if (!kiv::ipc::DecodePacket(frame.payload, packet)) {
          return FailProtocol(kiv::ipc::kErrMalformedFrame, "PACKET");
        }
        queued_.push_back({packet.number, {packet.data.begin(), packet.data.end()}});
        continue;
      }
      case FrameKind::kReply: {
        kiv::ipc::Reply r;
        if (!kiv::ipc::DecodeReply(frame.payload, r)) {
          return FailProtocol(kiv::ipc::kErrMalformedFrame, "REPLY");
        }
        if (r.id != id) continue;  // a late answer to an abandoned request
        reply.assign(r.data.begin(), r.data.end());
        return true;
      }
      case FrameKind::kTransactionError: {
        uint32 rid = 0;
        kivIpcError error;
        if (!kiv::ipc::DecodeTransactionError(frame.payload, rid, error)) {
          return FailProtocol(kiv::ipc::kErrMalformedFrame, "TRANSACTION_ERROR");
        }
        if (rid != id) continue;
        // The error decoded from the server's frame is reported itself, without the FailClosed
        // used for a timeout.
        return Fail(std::move(error), false);
      }
      default:
        return UnexpectedFrame(frame.kind, " while waiting for a REPLY");
    }
  }
}

// Only the first packet is waited for; the others are whatever whole packets have already been
// read. With nothing kept, eight places and three more packets in reading_, count becomes 4.
kivIpcReceiveStatus kivIpcClient::Impl::ReceiveBatch(int timeout_ms, std::span<kivIpcPacket> out, size_t& count) {
  count = 0;
  // Without this, out[0] below would be out of range. Nothing is read or waited for.
  if (out.empty()) return kivIpcReceiveStatus::kTimeout;
  // A packet kept by a round trip or a transaction lives in `current_`; the
  // next one would take its place, so it comes alone.
  const bool kept = !queued_.empty();
  const kivIpcReceiveStatus status = Receive(timeout_ms, out[0].number, out[0].data);
  if (status != kivIpcReceiveStatus::kPacket) return status;
  count = 1 + (kept ? 0 : TakeReadPackets(out.subspan(1)));
  return status;
}

size_t kivIpcClient::Impl::TakeReadPackets(std::span<kivIpcPacket> out) {
  size_t taken = 0;
  const size_t from = read_pos_;
  while (taken < out.size() && read_pos_ < reading_.size()) {
    Frame frame;
    size_t consumed = 0;
    uint32 code = 0;
    const std::span<const uint8> rest(reading_.data() + read_pos_, reading_.size() - read_pos_);
    // A frame that is incomplete or bad ends the batch with read_pos_ still in front of it, so the
    // packets already taken are delivered first. UINT32_MAX means no tighter size limit is applied
    // here.
    if (kiv::ipc::ParseFrame(rest, UINT32_MAX, frame, consumed, code) != kiv::ipc::ParseStatus::kFrame) break;
    const auto kind = static_cast<FrameKind>(frame.kind);
    if (kind == FrameKind::kPacket) {
      kiv::ipc::Packet packet;
      // Breaking before read_pos_ moves leaves the malformed packet in the buffer instead of
      // losing it silently; the same holds for an unexpected kind below.
      if (!kiv::ipc::DecodePacket(frame.payload, packet)) break;
      out[taken++] = {packet.number, packet.data};
    } else if (kind != FrameKind::kPong && kind != FrameKind::kReply && kind != FrameKind::kTransactionError) {
      break;
    }
    // Reached for packets taken and for the answers skipped. With two places and PACKET, PONG,
    // PACKET, PACKET in the buffer, it passes the first three and leaves the last.
    read_pos_ += consumed;
  }
  // Called only if this call consumed the final bytes. The spans in `out` still point into
  // reading_, so ReadingDrained must leave those bytes intact.
  if (read_pos_ != from && read_pos_ == reading_.size()) ReadingDrained();
  return taken;
}

kivIpcReceiveStatus kivIpcClient::Impl::Receive(int timeout_ms, uint32& number, std::span<const uint8>& data) {
  if (!queued_.empty()) {
    // Moving the bytes into current_ keeps them alive after pop_front. The span handed out lasts
    // until the next kept packet replaces current_.
    current_ = std::move(queued_.front().data);
    number = queued_.front().number;
    queued_.pop_front();
    data = current_;
    return kivIpcReceiveStatus::kPacket;
  }
  // What this client queued goes to the connection before it waits for the
  // server; it is written while this thread waits (a disconnected client
  // fails below as it would here).
  if (output_waiting_.load(std::memory_order_acquire) && !HandOff()) return kivIpcReceiveStatus::kClosed;
  // Here timeout_ms is passed on unchanged, so 0 stays 0, unlike in RequestDeadline.
  ClientDeadline deadline(timeout_ms);
  Frame frame;
  for (;;) {
    Got got = ReadFrame(deadline, frame);
    if (got == Got::kClosed) return kivIpcReceiveStatus::kClosed;
    // No answer is owed here, so running out of time is not a failure and the caller may simply
    // call again.
    if (got == Got::kTimeout) return kivIpcReceiveStatus::kTimeout;
    switch (static_cast<FrameKind>(frame.kind)) {
      case FrameKind::kPacket: {
        kiv::ipc::Packet packet;
        if (!kiv::ipc::DecodePacket(frame.payload, packet)) {
          FailProtocol(kiv::ipc::kErrMalformedFrame, "PACKET");
          return kivIpcReceiveStatus::kClosed;
        }
        number = packet.number;
        // A view, not a copy: the caller must finish with it before the next call that reads.
        data = packet.data;
        return kivIpcReceiveStatus::kPacket;
      }
      case FrameKind::kReply:
      case FrameKind::kTransactionError:
        continue;  // late answers to abandoned transactions
      default:
        UnexpectedFrame(frame.kind, " after activation");
        return kivIpcReceiveStatus::kClosed;
    }
  }
}

