// The frame codec of the IPC wire protocol: frame kinds, an incremental
// parser that needs no socket, encoders that append frames to a byte vector,
// and decoders of each frame's payload.
//
// Everything here is either a pure function or a value object owned by one
// thread (one FrameParser per connection). Decoders and the parser never read
// past the bytes they are given and never trust a length from the wire.
// Decoders return false on a short or malformed payload and set the calling
// thread's last error (class 2, module "kiv", code 1); extra bytes after the
// last field are ignored.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "system/kiv_error.h"
#include "system/kiv_ipc_client.h"
#include "system/kiv_types.h"

namespace kiv::ipc {

enum class FrameKind : uint8 {
  kHello = 0x01,
  kAuth = 0x02,
  kActivate = 0x03,
  kPacket = 0x04,
  kTransaction = 0x05,
  kPing = 0x06,
  kPong = 0x07,
  kWelcome = 0x81,
  kOk = 0x82,
  kError = 0x83,
  kReply = 0x85,
  kTransactionError = 0x86,
};

// The name of a frame kind for traces ("HELLO", ...), "UNKNOWN" otherwise.
KIV_API const char* FrameKindName(uint8 kind);

inline constexpr uint32 kHelloMagic = 0x3156494B;  // "KIV1"
inline constexpr uint32 kFrameHeaderBytes = 5;      // u32 size + u8 kind
inline constexpr uint32 kDefaultMaxFrameBytes = 16u * 1024u * 1024u;
inline constexpr uint32 kMaxErrorArguments = 12;
// Causes deeper than this are refused by the decoder and cut by the encoder.
inline constexpr uint32 kMaxErrorDepth = 8;

// The framework's protocol error codes (class 2, module "kiv").
inline constexpr uint32 kErrorClassProtocol = 2;
inline constexpr const char* kErrorModule = "kiv";
enum : uint32 {
  kErrMalformedFrame = 1,
  kErrOutOfOrder = 2,
  kErrNoCommonApiLevel = 3,
  kErrFrameTooLarge = 4,
  kErrIdleTimeout = 5,
  kErrOutputLimit = 6,
};

// One complete frame. `payload` points either into the caller's buffer or
// into the parser's own; see FrameParser for how long it stays valid.
struct Frame {
  uint8 kind = 0;
  std::span<const uint8> payload;
};

enum class ParseStatus { kFrame, kNeedMore, kError };

// Parses one frame at the start of `data`. kFrame: `frame` points into
// `data` and `consumed` is the frame's whole length. kNeedMore: nothing is
// consumed. kError: `error_code` is kErrMalformedFrame for a size of 0 and
// kErrFrameTooLarge for a size above `max_frame_bytes` (the size counts the
// kind byte and the payload).
// The size is checked as soon as its four bytes are there.
KIV_API ParseStatus ParseFrame(std::span<const uint8> data, uint32 max_frame_bytes, Frame& frame,
                               size_t& consumed, uint32& error_code);

// Incremental parser over a byte stream fed in arbitrary pieces.
//
//   parser.Feed(buf, n);
//   Frame f;
//   while ((st = parser.Next(f)) == ParseStatus::kFrame) Handle(f);
//   if (st == ParseStatus::kError) Close(parser.GetErrorCode());
//
// A frame wholly inside the fed piece is yielded in place, without a copy;
// only a frame split across pieces is gathered in the parser's buffer (grown
// as its bytes arrive, never reserved from the announced size). The fed bytes
// must stay valid until Next returns kNeedMore; a yielded payload stays valid
// until the next call to Next or Feed. Errors are sticky.
class KIV_API FrameParser {
 public:
  explicit FrameParser(uint32 max_frame_bytes = kDefaultMaxFrameBytes)
      : max_frame_bytes_(max_frame_bytes) {}
  FrameParser(const FrameParser&) = delete;
  FrameParser& operator=(const FrameParser&) = delete;

  // REQUIRES: the previous piece was drained (Next returned kNeedMore or
  // kError); otherwise its unread bytes are kept first, then this piece.
  void Feed(const uint8* data, size_t size);
  ParseStatus Next(Frame& frame);

  // The kiv error code after kError (kErrMalformedFrame or
  // kErrFrameTooLarge), else 0.
  uint32 GetErrorCode() const { return error_code_; }
  // Changes the largest accepted frame from the next frame whose size is
  // read on (a frame already being gathered was checked against the old
  // limit).
  void SetMaxFrameBytes(uint32 max_frame_bytes) { max_frame_bytes_ = max_frame_bytes; }
  // True while bytes of a frame are held and its end has not arrived.
  bool InFrame() const { return !pending_.empty() && !pending_yielded_; }
  // Bytes of an incomplete frame held between pieces, and the memory the
  // parser holds for them (a gathered frame of more than kKeepBytes is let
  // go once it has been yielded).
  size_t GetBufferedBytes() const { return pending_.size(); }
  size_t GetBufferedCapacity() const { return pending_.capacity(); }
  static constexpr size_t kKeepBytes = 64 * 1024;
  // Size of the piece fed last.
  size_t GetFedBytes() const { return input_ == nullptr ? 0 : input_size_; }
  // Forgets every fed byte and any error.
  void Reset();

 private:
  ParseStatus Fail(uint32 code);
  void KeepUnread();
  // Empties pending_, giving its memory back when it is large.
  void DropPending();

  uint32 max_frame_bytes_;
  const uint8* input_ = nullptr;
  size_t input_size_ = 0;
  size_t input_pos_ = 0;
  std::vector<uint8> pending_;  // a frame split across pieces
  bool pending_yielded_ = false;
  uint32 error_code_ = 0;
};

// ---- Encoding -------------------------------------------------------------

// Low-level appenders of the little-endian field encodings.
KIV_API void AppendU8(std::vector<uint8>& out, uint8 value);
KIV_API void AppendU32(std::vector<uint8>& out, uint32 value);
KIV_API void AppendU64(std::vector<uint8>& out, uint64 value);
KIV_API void AppendString(std::vector<uint8>& out, std::string_view text);
KIV_API void AppendBytes(std::vector<uint8>& out, const void* data, size_t size);

// Starts a frame at the end of `out`: writes a placeholder size and the kind,
// returns the frame's offset. Append the payload, then call EndFrame.
KIV_API size_t BeginFrame(std::vector<uint8>& out, FrameKind kind);
// Patches the size of the frame begun at `offset`. REQUIRES: the frame is at
// most UINT32_MAX bytes (the caller checks its payload against the limit).
KIV_API void EndFrame(std::vector<uint8>& out, size_t offset);

KIV_API void EncodeHello(std::vector<uint8>& out, std::string_view endpoint, uint32 api_min,
                         uint32 api_max);
KIV_API void EncodeAuth(std::vector<uint8>& out, uint32 type, std::string_view ident,
                        std::string_view password);
KIV_API void EncodeActivate(std::vector<uint8>& out, uint32 api_level);
KIV_API void EncodePacket(std::vector<uint8>& out, uint32 number, const void* data, size_t size);
// Starts a PACKET frame for packet `number` at the end of `out` and returns
// its offset: append the data, then call EndFrame.
KIV_API size_t BeginPacketFrame(std::vector<uint8>& out, uint32 number);
KIV_API void EncodeTransaction(std::vector<uint8>& out, uint32 id, uint32 number, const void* data,
                               size_t size);
KIV_API void EncodePing(std::vector<uint8>& out, uint64 token);
KIV_API void EncodePong(std::vector<uint8>& out, uint64 token);
KIV_API void EncodeWelcome(std::vector<uint8>& out, uint32 encryption_mode, uint32 compression_mode,
                           uint32 api_min, uint32 api_max);
KIV_API void EncodeOk(std::vector<uint8>& out);
KIV_API void EncodeReply(std::vector<uint8>& out, uint32 id, const void* data, size_t size);
// An ERROR frame carrying `error` (null: an error with no codes). Arguments
// past twelve and causes past kMaxErrorDepth are left out.
KIV_API void EncodeError(std::vector<uint8>& out, IKIVErrorMessage* error);
KIV_API void EncodeError(std::vector<uint8>& out, const kivIpcError& error);
KIV_API void EncodeTransactionError(std::vector<uint8>& out, uint32 id, IKIVErrorMessage* error);
KIV_API void EncodeTransactionError(std::vector<uint8>& out, uint32 id, const kivIpcError& error);

// The `error` record alone (no frame header), as ERROR frames carry it.
KIV_API void AppendErrorRecord(std::vector<uint8>& out, IKIVErrorMessage* error);
KIV_API void AppendErrorRecord(std::vector<uint8>& out, const kivIpcError& error);

// ---- Decoding -------------------------------------------------------------
// String views and spans point into the payload given.

struct Hello {
  uint32 magic = 0;
  std::string_view endpoint;
  uint32 api_min = 0;
  uint32 api_max = 0;
};
struct Auth {
  uint32 type = 0;
  std::string_view ident;
  std::string_view password;
};
struct Packet {
  uint32 number = 0;
  std::span<const uint8> data;
};
struct Transaction {
  uint32 id = 0;
  uint32 number = 0;
  std::span<const uint8> data;
};
struct Welcome {
  uint32 encryption_mode = 0;
  uint32 compression_mode = 0;
  uint32 api_min = 0;
  uint32 api_max = 0;
};
struct Reply {
  uint32 id = 0;
  std::span<const uint8> data;
};

// A wrong magic is malformed too (code 1).
KIV_API bool DecodeHello(std::span<const uint8> payload, Hello& out);
KIV_API bool DecodeAuth(std::span<const uint8> payload, Auth& out);
KIV_API bool DecodeActivate(std::span<const uint8> payload, uint32& api_level);
KIV_API bool DecodePacket(std::span<const uint8> payload, Packet& out);
KIV_API bool DecodeTransaction(std::span<const uint8> payload, Transaction& out);
// PING and PONG share one shape.
KIV_API bool DecodePing(std::span<const uint8> payload, uint64& token);
KIV_API bool DecodeWelcome(std::span<const uint8> payload, Welcome& out);
KIV_API bool DecodeReply(std::span<const uint8> payload, Reply& out);
// The ERROR payload. More than twelve arguments or causes nested deeper than
// kMaxErrorDepth are malformed.
KIV_API bool DecodeError(std::span<const uint8> payload, kivIpcError& out);
KIV_API bool DecodeTransactionError(std::span<const uint8> payload, uint32& id, kivIpcError& out);

// Reads one `error` record at `pos` of `data`, advancing `pos`; `depth` is
// the nesting level of this record (0 for the outermost).
KIV_API bool ReadErrorRecord(std::span<const uint8> data, size_t& pos, uint32 depth,
                             kivIpcError& out);

}  // namespace kiv::ipc
