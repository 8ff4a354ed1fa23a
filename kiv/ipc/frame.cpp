// The frame codec: see frame.h.
#include "kiv/ipc/frame.h"

#include <cstring>

#include "system/template/bexSmartPointer.h"

namespace kiv::ipc {
namespace {

// Reads four bytes as a little-endian number, lowest byte first: 05 01 00 00 gives 5 + 256 = 261.
// Each byte is widened to uint32 before its shift, because a byte of 0x80 or more shifted by 24
// would not fit a signed int. It checks no bounds, so the caller must know that four bytes are
// there.
uint32 LoadU32(const uint8* p) {
  return static_cast<uint32>(p[0]) | (static_cast<uint32>(p[1]) << 8) |
         (static_cast<uint32>(p[2]) << 16) | (static_cast<uint32>(p[3]) << 24);
}

// Bounds-checked reader over one payload. The first failure is sticky.
class Reader {
 public:
  explicit Reader(std::span<const uint8> data, size_t pos = 0) : data_(data), pos_(pos) {}

  // The typed reads share one pattern: Need checks the room first, and only then is the value
  // loaded and pos_ moved on. A failed read leaves v as it was.
  bool U8(uint8& v) {
    if (!Need(1)) return false;
    v = data_[pos_++];
    return true;
  }
  bool U32(uint32& v) {
    if (!Need(4)) return false;
    v = LoadU32(data_.data() + pos_);
    pos_ += 4;
    return true;
  }
  bool U64(uint64& v) {
    if (!Need(8)) return false;
    uint64 lo = LoadU32(data_.data() + pos_);
    uint64 hi = LoadU32(data_.data() + pos_ + 4);
    v = lo | (hi << 32);
    pos_ += 8;
    return true;
  }
  // Reads a u32 length and then that many bytes, yielding a view into the payload rather than a
  // copy. A length of 0 gives an empty view.
  bool String(std::string_view& v) {
    uint32 n = 0;
    if (!U32(n) || !Need(n)) return false;
    const char* p = reinterpret_cast<const char*>(data_.data() + pos_);
    // A zero byte inside the text is refused, so an accepted string is not cut short when it is
    // later handled as a C string.
    if (std::memchr(p, 0, n) != nullptr) return Fail();
    v = std::string_view(p, n);
    pos_ += n;
    return true;
  }
  bool String(kivString& v) {
    std::string_view s;
    if (!String(s)) return false;
    v.Set(s);
    return true;
  }
  std::span<const uint8> Rest() const { return data_.subspan(pos_); }
  size_t Position() const { return pos_; }
  // Returns false so that a read can record the failure and leave in one statement.
  bool Fail() {
    ok_ = false;
    return false;
  }
  bool Ok() const { return ok_; }

 private:
  bool Need(size_t n) {
    // Comparing n with the bytes left, rather than pos_ + n with the size, cannot overflow however
    // large a length the wire announces. It relies on pos_ never being past the end;
    // ReadErrorRecord checks this before it builds a Reader at a given position.
    if (!ok_ || n > data_.size() - pos_) return Fail();
    return true;
  }
  std::span<const uint8> data_;
  size_t pos_;
  bool ok_ = true;
};

// Sets the thread's last error with the frame's name as argument and returns false, so that a
// decoder can fail in one statement.
bool Malformed(const char* frame) {
  kivSetLastError(kErrorClassProtocol, kErrorModule, kErrMalformedFrame, frame);
  return false;
}

// Writes one error record: class, module, code, argument count, arguments, text, then a byte
// telling whether a cause follows as a further record of the same shape. ReadErrorRecord reads the
// fields in this order and AppendIpcError writes the same layout, so the three must change
// together.
void AppendErrorMessage(std::vector<uint8>& out, IKIVErrorMessage* error, uint32 depth) {
  // A null error still writes every field, as zeros and empty strings (21 bytes), so the reader
  // needs no special case.
  if (error == nullptr) {
    AppendU32(out, 0);
    AppendString(out, {});
    AppendU32(out, 0);
    AppendU32(out, 0);
    AppendString(out, {});
    AppendU8(out, 0);
    return;
  }
  kivString module;
  kivString text;
  error->GetModule(module);
  error->GetText(text);
  AppendU32(out, error->GetErrorClass());
  AppendString(out, module.view());
  AppendU32(out, error->GetErrorCode());
  uint32 argc = error->GetArgumentCount();
  if (argc > kMaxErrorArguments) argc = kMaxErrorArguments;
  AppendU32(out, argc);
  kivString arg;
  for (uint32 i = 0; i < argc; ++i) {
    // The count is already written, so an argument that can't be fetched must still take its place
    // as an empty string. Emptying arg also keeps the previous argument's text from being sent
    // again.
    if (!error->GetArgument(i, arg)) arg.Empty();
    AppendString(out, arg.view());
  }
  AppendString(out, text.view());
  IKIVErrorMessage* cause = nullptr;
  // The outermost record has depth 0, so with a limit of 8 the records at depths 0 to 7 are
  // written. At depth 7 the test 7 + 1 < 8 fails and the chain ends with a 0 byte, which is as
  // deep as ReadErrorRecord accepts.
  if (depth + 1 < kMaxErrorDepth && error->GetCause(&cause) && cause != nullptr) {
    bexSmartPointer<IKIVErrorMessage> hold;
    hold.AttachNew(cause);
    AppendU8(out, 1);
    AppendErrorMessage(out, cause, depth + 1);
  } else {
    AppendU8(out, 0);
  }
}

// The same record as AppendErrorMessage writes, taken from the plain struct, with the same limits
// on arguments and depth.
void AppendIpcError(std::vector<uint8>& out, const kivIpcError& error, uint32 depth) {
  AppendU32(out, error.error_class);
  AppendString(out, error.module.view());
  AppendU32(out, error.code);
  size_t argc = error.arguments.size();
  if (argc > kMaxErrorArguments) argc = kMaxErrorArguments;
  AppendU32(out, static_cast<uint32>(argc));
  for (size_t i = 0; i < argc; ++i) AppendString(out, error.arguments[i].view());
  AppendString(out, error.text.view());
  if (error.cause != nullptr && depth + 1 < kMaxErrorDepth) {
    AppendU8(out, 1);
    AppendIpcError(out, *error.cause, depth + 1);
  } else {
    AppendU8(out, 0);
  }
}

}  // namespace

// The kind comes straight from a frame and may match no enumerator. The switch has no default, so
// such a value falls through to the final return.
const char* FrameKindName(uint8 kind) {
  switch (static_cast<FrameKind>(kind)) {
    case FrameKind::kHello: return "HELLO";
    case FrameKind::kAuth: return "AUTH";
    case FrameKind::kActivate: return "ACTIVATE";
    case FrameKind::kPacket: return "PACKET";
    case FrameKind::kTransaction: return "TRANSACTION";
    case FrameKind::kPing: return "PING";
    case FrameKind::kPong: return "PONG";
    case FrameKind::kWelcome: return "WELCOME";
    case FrameKind::kOk: return "OK";
    case FrameKind::kError: return "ERROR";
    case FrameKind::kReply: return "REPLY";
    case FrameKind::kTransactionError: return "TRANSACTION_ERROR";
  }
  return "UNKNOWN";
}

// ---- Parsing --------------------------------------------------------------

ParseStatus ParseFrame(std::span<const uint8> data, uint32 max_frame_bytes, Frame& frame,
                       size_t& consumed, uint32& error_code) {
  // Set first, so that kNeedMore and kError both report nothing consumed.
  consumed = 0;
  if (data.size() < 4) return ParseStatus::kNeedMore;
  uint32 size = LoadU32(data.data());
  // A size of 0 leaves no room for the kind byte: the frame is malformed.
  if (size == 0 || size > max_frame_bytes) {
    error_code = size == 0 ? kErrMalformedFrame : kErrFrameTooLarge;
    return ParseStatus::kError;
  }
  // The subtraction can't wrap, as at least four bytes are known to be present, and it avoids
  // adding 4 to a size near the top of the range.
  if (data.size() - 4 < size) return ParseStatus::kNeedMore;
  frame.kind = data[4];
  // The size counts the kind byte, so the payload is one shorter. A size of 5 gives a payload of 4
  // bytes starting at offset 5, and 9 bytes consumed.
  frame.payload = data.subspan(kFrameHeaderBytes, size - 1);
  consumed = 4 + static_cast<size_t>(size);
  return ParseStatus::kFrame;
}

void FrameParser::Feed(const uint8* data, size_t size) {
  // Must run before input_ is replaced, since it copies what is unread from the old piece, whose
  // buffer the caller may reuse afterwards.
  KeepUnread();
  input_ = data;
  input_size_ = data == nullptr ? 0 : size;
  input_pos_ = 0;
}

void FrameParser::DropPending() {
  if (pending_.capacity() > kKeepBytes) {
    // clear() would keep the capacity; swapping with an empty temporary frees it, so one large
    // frame doesn't hold its memory for the life of the connection.
    std::vector<uint8>().swap(pending_);
  } else {
    pending_.clear();
  }
  pending_yielded_ = false;
}

void FrameParser::KeepUnread() {
  // A frame already handed out must go first, or the unread bytes would be appended behind it.
  if (pending_yielded_) DropPending();
  if (input_ != nullptr && input_pos_ < input_size_) {
    pending_.insert(pending_.end(), input_ + input_pos_, input_ + input_size_);
  }
  input_ = nullptr;
  input_size_ = input_pos_ = 0;
}

// Drops all input and records the code. Once a size is unusable the start of the next frame is
// unknown, so Next keeps returning kError until Reset; feeding more bytes doesn't clear it.
ParseStatus FrameParser::Fail(uint32 code) {
  error_code_ = code;
  input_ = nullptr;
  input_size_ = input_pos_ = 0;
  DropPending();
  return ParseStatus::kError;
}

// The frame size limit stays as it was set.
void FrameParser::Reset() {
  input_ = nullptr;
  input_size_ = input_pos_ = 0;
  DropPending();
  error_code_ = 0;
}

ParseStatus FrameParser::Next(Frame& frame) {
  if (error_code_ != 0) return ParseStatus::kError;
  // The last payload pointed into pending_, so the buffer could not be released before this call.
  if (pending_yielded_) DropPending();
  uint32 code = 0;
  size_t consumed = 0;
  if (!pending_.empty()) {
    // Complete the split frame: first its size, then exactly its bytes.
    size_t available = input_size_ - input_pos_;
    if (pending_.size() < 4) {
      // Takes only what the size field still lacks: with 2 bytes held and 10 available, 2 are
      // taken and 8 remain. Without input, available is 0 and nothing is taken.
      size_t take = std::min(available, 4 - pending_.size());
      pending_.insert(pending_.end(), input_ + input_pos_, input_ + input_pos_ + take);
      input_pos_ += take;
      available -= take;
      if (pending_.size() < 4) return ParseStatus::kNeedMore;
    }
    uint32 size = LoadU32(pending_.data());
    // Both checks come before the body is gathered, so an oversized frame is refused on its size
    // alone instead of being buffered first.
    if (size == 0) return Fail(kErrMalformedFrame);
    if (size > max_frame_bytes_) return Fail(kErrFrameTooLarge);
    size_t total = 4 + static_cast<size_t>(size);
    // When pending_ holds the start of one frame, this stops at that frame's end, leaving the
    // following frames in the input to be yielded in place. A size of 100 makes total 104; with 4
    // bytes held, at most 100 are taken.
    size_t take = std::min(available, total - pending_.size());
    if (take > 0) {
      pending_.insert(pending_.end(), input_ + input_pos_, input_ + input_pos_ + take);
      input_pos_ += take;
    }
    if (pending_.size() < total) return ParseStatus::kNeedMore;
    ParseStatus st = ParseFrame(pending_, max_frame_bytes_, frame, consumed, code);
    // The payload points into pending_, so the buffer is only marked here and emptied by the next
    // call to Next or Feed.
    pending_yielded_ = true;
    return st;
  }
  if (input_ == nullptr || input_pos_ >= input_size_) return ParseStatus::kNeedMore;
  std::span<const uint8> rest(input_ + input_pos_, input_size_ - input_pos_);
  ParseStatus st = ParseFrame(rest, max_frame_bytes_, frame, consumed, code);
  if (st == ParseStatus::kError) return Fail(code);
  if (st == ParseStatus::kFrame) {
    input_pos_ += consumed;
    return st;
  }
  // An incomplete frame: keep its bytes so that the caller may reuse its buffer.
  pending_.insert(pending_.end(), rest.begin(), rest.end());
  // Marks the copied bytes as read, so that the next Feed doesn't append them to pending_ a second
  // time.
  input_pos_ = input_size_;
  return ParseStatus::kNeedMore;
}

// ---- Encoding -------------------------------------------------------------

void AppendU8(std::vector<uint8>& out, uint8 value) { out.push_back(value); }

void AppendU32(std::vector<uint8>& out, uint32 value) {
  uint8 b[4] = {static_cast<uint8>(value), static_cast<uint8>(value >> 8),
                static_cast<uint8>(value >> 16), static_cast<uint8>(value >> 24)};
  out.insert(out.end(), b, b + 4);
}

// Low half first, as Reader::U64 expects.
void AppendU64(std::vector<uint8>& out, uint64 value) {
  AppendU32(out, static_cast<uint32>(value));
  AppendU32(out, static_cast<uint32>(value >> 32));
}

// Writes a u32 byte count and the text without a terminator. The text should hold no zero byte,
// because Reader::String refuses such a string.
void AppendString(std::vector<uint8>& out, std::string_view text) {
  AppendU32(out, static_cast<uint32>(text.size()));
  AppendBytes(out, text.data(), text.size());
}

// Writes no length of its own. `data` must not point into `out`, as the insertion may move the
// vector's storage.
void AppendBytes(std::vector<uint8>& out, const void* data, size_t size) {
  if (size == 0 || data == nullptr) return;
  const uint8* p = static_cast<const uint8*>(data);
  out.insert(out.end(), p, p + size);
}

// Returns an offset rather than a pointer, because appending the payload may reallocate `out`.
size_t BeginFrame(std::vector<uint8>& out, FrameKind kind) {
  size_t offset = out.size();
  out.resize(offset + kFrameHeaderBytes);
  out[offset + 4] = static_cast<uint8>(kind);
  return offset;
}

// Counts everything from the kind byte to the end of `out`, so the frame must be ended before
// another is begun. With 9 bytes since `offset`, the size is 5.
void EndFrame(std::vector<uint8>& out, size_t offset) {
  uint32 size = static_cast<uint32>(out.size() - offset - 4);
  out[offset] = static_cast<uint8>(size);
  out[offset + 1] = static_cast<uint8>(size >> 8);
  out[offset + 2] = static_cast<uint8>(size >> 16);
  out[offset + 3] = static_cast<uint8>(size >> 24);
}

void EncodeHello(std::vector<uint8>& out, std::string_view endpoint, uint32 api_min,
                 uint32 api_max) {
  // The magic goes first because DecodeHello checks it before it reads any other field.
  size_t f = BeginFrame(out, FrameKind::kHello);
  AppendU32(out, kHelloMagic);
  AppendString(out, endpoint);
  AppendU32(out, api_min);
  AppendU32(out, api_max);
  EndFrame(out, f);
}

void EncodeAuth(std::vector<uint8>& out, uint32 type, std::string_view ident,
                std::string_view password) {
  size_t f = BeginFrame(out, FrameKind::kAuth);
  AppendU32(out, type);
  AppendString(out, ident);
  AppendString(out, password);
  EndFrame(out, f);
}

void EncodeActivate(std::vector<uint8>& out, uint32 api_level) {
  size_t f = BeginFrame(out, FrameKind::kActivate);
  AppendU32(out, api_level);
  EndFrame(out, f);
}

namespace {

// Overwrites four bytes in place, unlike AppendU32, so the room must already exist.
void StoreU32(uint8* p, uint32 value) {
  p[0] = static_cast<uint8>(value);
  p[1] = static_cast<uint8>(value >> 8);
  p[2] = static_cast<uint8>(value >> 16);
  p[3] = static_cast<uint8>(value >> 24);
}

}  // namespace

// The frames a busy server sends most: the whole frame grows the buffer
// once, where appending field by field costs a call each.
void EncodePacket(std::vector<uint8>& out, uint32 number, const void* data, size_t size) {
  const size_t offset = out.size();
  // For 3 data bytes the frame grows by 5 + 4 + 3 = 12: size field 8 at offset 0, kind at 4,
  // number at 5, data at 9. The pointer is taken only after the resize, which may move the
  // storage.
  out.resize(offset + kFrameHeaderBytes + 4 + size);
  uint8* p = out.data() + offset;
  StoreU32(p, static_cast<uint32>(1 + 4 + size));
  p[4] = static_cast<uint8>(FrameKind::kPacket);
  StoreU32(p + 5, number);
  // A packet without data may come with a null pointer, which memcpy must not be given even for
  // zero bytes.
  if (size != 0) std::memcpy(p + 9, data, size);
}

// The size field stays 0 until EndFrame patches it, and a parser refuses a size of 0, so EndFrame
// must not be left out.
size_t BeginPacketFrame(std::vector<uint8>& out, uint32 number) {
  const size_t offset = out.size();
  out.resize(offset + kFrameHeaderBytes + 4);
  uint8* p = out.data() + offset;
  p[4] = static_cast<uint8>(FrameKind::kPacket);
  StoreU32(p + 5, number);
  return offset;
}

void EncodeTransaction(std::vector<uint8>& out, uint32 id, uint32 number, const void* data,
                       size_t size) {
  size_t f = BeginFrame(out, FrameKind::kTransaction);
  AppendU32(out, id);
  AppendU32(out, number);
  // The data carries no length: it runs to the end of the frame, so it has to be the last field.
  AppendBytes(out, data, size);
  EndFrame(out, f);
}

void EncodePing(std::vector<uint8>& out, uint64 token) {
  size_t f = BeginFrame(out, FrameKind::kPing);
  AppendU64(out, token);
  EndFrame(out, f);
}

void EncodePong(std::vector<uint8>& out, uint64 token) {
  size_t f = BeginFrame(out, FrameKind::kPong);
  AppendU64(out, token);
  EndFrame(out, f);
}

void EncodeWelcome(std::vector<uint8>& out, uint32 encryption_mode, uint32 compression_mode,
                   uint32 api_min, uint32 api_max) {
  size_t f = BeginFrame(out, FrameKind::kWelcome);
  AppendU32(out, encryption_mode);
  AppendU32(out, compression_mode);
  AppendU32(out, api_min);
  AppendU32(out, api_max);
  EndFrame(out, f);
}

// The smallest valid frame, a kind byte with no payload: 01 00 00 00 82.
void EncodeOk(std::vector<uint8>& out) {
  size_t f = BeginFrame(out, FrameKind::kOk);
  EndFrame(out, f);
}

void EncodeReply(std::vector<uint8>& out, uint32 id, const void* data, size_t size) {
  size_t f = BeginFrame(out, FrameKind::kReply);
  AppendU32(out, id);
  AppendBytes(out, data, size);
  EndFrame(out, f);
}

void AppendErrorRecord(std::vector<uint8>& out, IKIVErrorMessage* error) {
  AppendErrorMessage(out, error, 0);
}

void AppendErrorRecord(std::vector<uint8>& out, const kivIpcError& error) {
  AppendIpcError(out, error, 0);
}

void EncodeError(std::vector<uint8>& out, IKIVErrorMessage* error) {
  size_t f = BeginFrame(out, FrameKind::kError);
  AppendErrorMessage(out, error, 0);
  EndFrame(out, f);
}

void EncodeError(std::vector<uint8>& out, const kivIpcError& error) {
  size_t f = BeginFrame(out, FrameKind::kError);
  AppendIpcError(out, error, 0);
  EndFrame(out, f);
}

void EncodeTransactionError(std::vector<uint8>& out, uint32 id, IKIVErrorMessage* error) {
  size_t f = BeginFrame(out, FrameKind::kTransactionError);
  // The id stands ahead of the record, so DecodeTransactionError can read it first and start the
  // record right after it.
  AppendU32(out, id);
  AppendErrorMessage(out, error, 0);
  EndFrame(out, f);
}

void EncodeTransactionError(std::vector<uint8>& out, uint32 id, const kivIpcError& error) {
  size_t f = BeginFrame(out, FrameKind::kTransactionError);
  AppendU32(out, id);
  AppendIpcError(out, error, 0);
  EndFrame(out, f);
}

// ---- Decoding -------------------------------------------------------------

bool DecodeHello(std::span<const uint8> payload, Hello& out) {
  Reader r(payload);
  if (!r.U32(out.magic)) return Malformed("HELLO");
  // Checked before the rest is read, so a peer speaking something else is refused without its
  // bytes being taken for lengths.
  if (out.magic != kHelloMagic) return Malformed("HELLO");
  if (!r.String(out.endpoint) || !r.U32(out.api_min) || !r.U32(out.api_max)) {
    return Malformed("HELLO");
  }
  return true;
}

bool DecodeAuth(std::span<const uint8> payload, Auth& out) {
  Reader r(payload);
  // The || chain reads the fields in wire order and stops at the first failure. Fields read before
  // it are already stored, so `out` must not be used after a false return.
  if (!r.U32(out.type) || !r.String(out.ident) || !r.String(out.password)) {
    return Malformed("AUTH");
  }
  return true;
}

bool DecodeActivate(std::span<const uint8> payload, uint32& api_level) {
  Reader r(payload);
  if (!r.U32(api_level)) return Malformed("ACTIVATE");
  return true;
}

bool DecodePacket(std::span<const uint8> payload, Packet& out) {
  Reader r(payload);
  if (!r.U32(out.number)) return Malformed("PACKET");
  // Whatever follows the number is the data; a payload of exactly 4 bytes is valid and gives an
  // empty span.
  out.data = r.Rest();
  return true;
}

bool DecodeTransaction(std::span<const uint8> payload, Transaction& out) {
  Reader r(payload);
  if (!r.U32(out.id) || !r.U32(out.number)) return Malformed("TRANSACTION");
  out.data = r.Rest();
  return true;
}

bool DecodePing(std::span<const uint8> payload, uint64& token) {
  Reader r(payload);
  // The error names PING even when the payload came from a PONG.
  if (!r.U64(token)) return Malformed("PING");
  return true;
}

bool DecodeWelcome(std::span<const uint8> payload, Welcome& out) {
  Reader r(payload);
  if (!r.U32(out.encryption_mode) || !r.U32(out.compression_mode) || !r.U32(out.api_min) ||
      !r.U32(out.api_max)) {
    return Malformed("WELCOME");
  }
  return true;
}

bool DecodeReply(std::span<const uint8> payload, Reply& out) {
  Reader r(payload);
  if (!r.U32(out.id)) return Malformed("REPLY");
  out.data = r.Rest();
  return true;
}

bool ReadErrorRecord(std::span<const uint8> data, size_t& pos, uint32 depth, kivIpcError& out) {
  // Refusing a position past the end keeps the Reader's count of remaining bytes from wrapping.
  // The depth test bounds the recursion, whatever nesting the payload claims.
  if (pos > data.size() || depth >= kMaxErrorDepth) return false;
  Reader r(data, pos);
  uint32 argc = 0;
  // Clears whatever a reused `out` held, including an old cause that this record may not replace.
  out = kivIpcError{};
  if (!r.U32(out.error_class) || !r.String(out.module) || !r.U32(out.code) || !r.U32(argc)) {
    return false;
  }
  // Checked before the resize, so a count from the wire can allocate at most twelve strings.
  if (argc > kMaxErrorArguments) return false;
  out.arguments.resize(argc);
  for (uint32 i = 0; i < argc; ++i) {
    if (!r.String(out.arguments[i])) return false;
  }
  uint8 has_cause = 0;
  if (!r.String(out.text) || !r.U8(has_cause) || has_cause > 1) return false;
  // Moved on only once this record's own fields are read, and before the recursion, since the
  // cause starts here. If the cause then fails, `pos` has already advanced although the result is
  // false.
  pos = r.Position();
  if (has_cause == 1) {
    auto cause = std::make_shared<kivIpcError>();
    // The cause is attached only once it has been read whole; a bad or too deeply nested one makes
    // the entire record fail.
    if (!ReadErrorRecord(data, pos, depth + 1, *cause)) return false;
    out.cause = std::move(cause);
  }
  return true;
}

bool DecodeError(std::span<const uint8> payload, kivIpcError& out) {
  size_t pos = 0;
  // ReadErrorRecord sets no last error itself, so each frame decoder reports the failure under its
  // own frame name.
  if (!ReadErrorRecord(payload, pos, 0, out)) return Malformed("ERROR");
  return true;
}

bool DecodeTransactionError(std::span<const uint8> payload, uint32& id, kivIpcError& out) {
  Reader r(payload);
  if (!r.U32(id)) return Malformed("TRANSACTION_ERROR");
  // Positions count from the start of the payload, so the record begins at 4, just past the id.
  size_t pos = r.Position();
  if (!ReadErrorRecord(payload, pos, 0, out)) return Malformed("TRANSACTION_ERROR");
  return true;
}

}  // namespace kiv::ipc
