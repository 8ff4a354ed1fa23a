// CacheValue: compact value storage; ValueReader/ValueWriter: the bridges
// between stored values and variants.
#include "kovacore/cache_value.h"

#include <bit>
#include <cstdlib>

namespace kovacore {

namespace {

// Copies the bytes instead of casting the pointer, because lengths inside a pack body fall at any
// offset: after a first string "ab" the next length starts at byte 11.
uint32 LoadU32(const void* p) {
  uint32 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreU32(void* p, uint32 v) { std::memcpy(p, &v, sizeof v); }

// Relies on the enum's order: a type numbered above kivVariantStringPackMsg makes Store return
// false before it touches the old value.
bool IsWireType(kivVariantType type) { return type <= kivVariantStringPackMsg; }

bool HasText(kivVariantType type) {
  return type == kivVariantString || type == kivVariantStringMsg || type == kivVariantStringPackMsg;
}

bool HasMessage(kivVariantType type) {
  return type == kivVariantStringMsg || type == kivVariantStringPackMsg;
}

}  // namespace

// A pack body is a 32-bit count, then for each string a 32-bit length, its bytes and a NUL. Adding
// "ab" to an empty body gives count 1 and 4 + 4 + 2 + 1 = 11 bytes.
void AppendPackString(std::string& body, std::string_view text) {
  if (body.size() < 4) body.assign(4, '\0');
  StoreU32(body.data(), LoadU32(body.data()) + 1);
  char len[4];
  StoreU32(len, static_cast<uint32>(text.size()));
  body.append(len, sizeof len);
  body.append(text);
  // The length written above leaves this NUL out, so a reader of the body must step over one byte
  // more than the length says.
  body.push_back('\0');
}

// ---------------------------------------------------------------------------
// ValueReader

bool ValueReader::Read(IKIVVariant* value, IncomingValue& out) {
  out = IncomingValue{};
  out.type = value->GetType();
  switch (out.type) {
    case kivVariantEmpty:
      return true;
    case kivVariantBool: {
      bool b = false;
      if (!value->GetBool(b)) return false;
      // Held as exactly 0 or 1, so that Equals can compare booleans by their bits.
      out.bits = b ? 1 : 0;
      return true;
    }
    case kivVariantInteger: {
      int64 i = 0;
      if (!value->GetInteger(i)) return false;
      out.bits = static_cast<uint64>(i);
      return true;
    }
    case kivVariantUnsigned:
      return value->GetUnsigned(out.bits);
    case kivVariantDouble: {
      double d = 0;
      if (!value->GetDouble(d)) return false;
      // The bit pattern is kept, so Equals tells 0.0 from -0.0 and finds a NaN equal to one with
      // the same bits.
      out.bits = std::bit_cast<uint64>(d);
      return true;
    }
    case kivVariantStringMsg:
    case kivVariantStringPackMsg:
      if (!value->GetMessage(out.message)) return false;
      [[fallthrough]];
    case kivVariantString:
      if (!value->GetString(text_)) return false;
      // A view of the reader's own buffer: store or compare the value before this reader reads
      // another text.
      out.text = text_.view();
      return true;
    case kivVariantStringPack: {
      IKIVStringPack* pack = nullptr;
      if (!value->GetStringPack(&pack) || pack == nullptr) return false;
      // The zero count is there even for a pack without strings, so CopyTo can read a count from
      // any stored pack.
      pack_.assign(4, '\0');
      const uint32 count = pack->GetCount();
      bool ok = true;
      for (uint32 i = 0; i < count && ok; ++i) {
        ok = pack->GetString(i, item_);
        if (ok) AppendPackString(pack_, item_.view());
      }
      // Reached after a failed GetString too, since the loop ends through `ok` and does not
      // return.
      pack->Release();
      out.pack = pack_;
      return ok;
    }
  }
  return false;  // a type outside the wire types
}

// ---------------------------------------------------------------------------
// ValueWriter

ValueWriter::~ValueWriter() {
  if (pack_ != nullptr) pack_->Release();
}

IKIVStringPack* ValueWriter::EmptyPack() {
  // One pack is made on first need and reused for later values, so filling it again replaces what
  // the last call's caller put there.
  if (pack_ == nullptr && !create_IKIVStringPack(&pack_)) {
    // Drops whatever the failed call left in the pointer, so the destructor does not release it
    // and the next call tries again.
    pack_ = nullptr;
    return nullptr;
  }
  pack_->Empty();
  return pack_;
}

// ---------------------------------------------------------------------------
// CacheValue


char* CacheValue::NewBlock(uint32 message, bool with_message, std::string_view body, bool nul) {
  // The block is a 32-bit size, the message if there is one, the body and perhaps a NUL. The size
  // does not count itself: a message with 10 bytes of text has size 4 + 10 + 1 = 15 in an
  // allocation of 19.
  const size_t head = with_message ? 4 : 0;
  // Leaves room for the message and the NUL, so the size below cannot overflow its 32 bits.
  if (body.size() > UINT32_MAX - 16) return nullptr;
  const size_t size = head + body.size() + (nul ? 1 : 0);
  char* block = static_cast<char*>(std::malloc(4 + size));
  if (block == nullptr) return nullptr;
  StoreU32(block, static_cast<uint32>(size));
  if (with_message) StoreU32(block + 4, message);
  if (!body.empty()) std::memcpy(block + 4 + head, body.data(), body.size());
  if (nul) block[4 + head + body.size()] = '\0';
  return block;
}

const char* CacheValue::block() const {
  const char* p;
  std::memcpy(&p, &payload_, sizeof p);
  return p;
}

// Only for a value on the heap. For texts the result still includes the message and the NUL, which
// Text strips; for packs it is the pack body itself.
std::string_view CacheValue::BlockBody() const {
  const char* b = block();
  return {b + 4, LoadU32(b)};
}

std::string_view CacheValue::Text() const {
  const bool message = HasMessage(type());
  if (OnHeap()) {
    std::string_view body = BlockBody();
    const size_t head = message ? 4 : 0;
    return body.substr(head, body.size() - head - 1);  // without the NUL
  }
  return {bytes() + (message ? 4 : 0), InlineLength()};
}

uint32 CacheValue::Message() const { return OnHeap() ? LoadU32(block() + 4) : LoadU32(bytes()); }

// The block is freed first, while the tag and payload still say that there is one and where.
void CacheValue::Clear() {
  if (OnHeap()) std::free(const_cast<char*>(block()));
  InitEmpty();
}

size_t CacheValue::HeapBytes() const { return OnHeap() ? 4 + LoadU32(block()) : 0; }

bool CacheValue::Equals(const IncomingValue& value) const {
  const kivVariantType t = type();
  if (t != value.type) return false;
  switch (t) {
    case kivVariantEmpty:
      return true;
    case kivVariantBool:
    case kivVariantInteger:
    case kivVariantUnsigned:
    case kivVariantDouble:
      return payload_ == value.bits;
    case kivVariantString:
      return Text() == value.text;
    case kivVariantStringMsg:
    case kivVariantStringPackMsg:
      return Message() == value.message && Text() == value.text;
    case kivVariantStringPack:
      // Needs no OnHeap check, because Store puts every pack in a block, even an empty one. Equal
      // bytes mean the same strings in the same order.
      return BlockBody() == value.pack;
  }
  return false;
}

// The new tag and payload are built in locals and the old value is cleared only at the end, so a
// failed allocation leaves the old value as it was.
bool CacheValue::Store(const IncomingValue& value) {
  if (!IsWireType(value.type)) return false;
  uint8 tag = value.type;
  uint64 payload = 0;
  char* b = nullptr;
  if (value.type == kivVariantStringPack) {
    b = NewBlock(0, false, value.pack, false);
    if (b == nullptr) return false;
  } else if (HasText(value.type)) {
    const bool message = HasMessage(value.type);
    const size_t room = message ? kMessageInline : kStringInline;
    if (value.text.size() <= room) {
      char* p = reinterpret_cast<char*>(&payload);
      if (message) StoreU32(p, value.message);
      if (!value.text.empty()) std::memcpy(p + (message ? 4 : 0), value.text.data(), value.text.size());
      // The type sits in the low four bits and the inline length above it: 5 bytes of text add 5
      // << 4 = 80 to the type.
      tag = static_cast<uint8>(tag | value.text.size() << 4);
    } else {
      b = NewBlock(value.message, message, value.text, true);
      if (b == nullptr) return false;
    }
  } else if (value.type != kivVariantEmpty) {
    payload = value.bits;
  }
  if (b != nullptr) {
    tag = static_cast<uint8>(tag | kOnHeap << 4);
    std::memcpy(&payload, &b, sizeof b);
  }
  Clear();
  set_tag(tag);
  payload_ = payload;
  return true;
}

namespace {

// The first `n` (at most 8) bytes of `bytes` up to a NUL among them: the
// bytes as one word, those past `n` set, and the lowest zero byte found
// with the usual carry trick (no byte above a zero one can be misread as
// zero before it).
size_t InlineTextLength(uint64 bytes, size_t n) {
  static_assert(std::endian::native == std::endian::little, "the word's first byte is its lowest");
  // Shifting by 64 bits would be undefined, hence the test. Setting the bytes past `n` keeps
  // unused zero bytes from being taken for a NUL.
  if (n < 8) bytes |= ~uint64{0} << (8 * n);
  const uint64 zero = (bytes - 0x0101010101010101ull) & ~bytes & 0x8080808080808080ull;
  // For "a", NUL, "b" with n = 3 the lowest flag is bit 15, and 15 / 8 gives length 1.
  return zero == 0 ? n : static_cast<size_t>(std::countr_zero(zero)) / 8;
}

}  // namespace

// Reads out.type, so the caller must set it first. Texts are cut at their first NUL, which Text
// does not do, and the views point into this value or its block.
void CacheValue::ViewText(kovaCacheAttribute& out) const {
  out.bits = 0;
  if (out.type == kivVariantStringPack) {
    out.text = BlockBody();
    return;
  }
  const bool message = HasMessage(out.type);
  if (message) out.message = Message();
  if (OnHeap()) {
    const std::string_view text = Text();
    const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
    out.text = nul == nullptr ? text : text.substr(0, static_cast<const char*>(nul) - text.data());
    return;
  }
  uint64 word = 0;
  std::memcpy(&word, bytes(), sizeof word);
  // The message fills the word's low four bytes, so the shift brings the text's first byte down to
  // where InlineTextLength starts.
  if (message) word >>= 32;
  out.text = {bytes() + (message ? 4 : 0), InlineTextLength(word, InlineLength())};
}

bool CacheValue::CopyTo(IKIVVariant* out, ValueWriter& writer) const {
  switch (type()) {
    case kivVariantEmpty:
      out->SetEmpty();
      return true;
    case kivVariantBool:
      return out->SetBool(payload_ != 0);
    case kivVariantInteger:
      return out->SetInteger(static_cast<int64>(payload_));
    case kivVariantUnsigned:
      return out->SetUnsigned(payload_);
    case kivVariantDouble:
      return out->SetDouble(std::bit_cast<double>(payload_));
    case kivVariantString: {
      const std::string_view text = Text();
      return out->SetString(text.data(), static_cast<int>(text.size()));
    }
    case kivVariantStringMsg:
    case kivVariantStringPackMsg: {
      // The setters take a NUL-terminated text: heap texts carry their NUL,
      // inline ones are copied out.
      const std::string_view text = Text();
      char small[kMessageInline + 1];
      const char* z = text.data();
      if (!OnHeap()) {
        std::memcpy(small, text.data(), text.size());
        small[text.size()] = '\0';
        z = small;
      }
      return type() == kivVariantStringMsg ? out->SetStringMsg(z, Message())
                                           : out->SetStringPackMsg(z, Message());
    }
    case kivVariantStringPack: {
      IKIVStringPack* pack = writer.EmptyPack();
      if (pack == nullptr) return false;
      const std::string_view body = BlockBody();
      const uint32 count = LoadU32(body.data());
      size_t pos = 4;
      for (uint32 i = 0; i < count; ++i) {
        const uint32 len = LoadU32(body.data() + pos);
        pack->Append(body.data() + pos + 4);  // stored NUL-terminated
        // Steps over the length, the text and its NUL. With "ab" and "c", pos goes 4, 11, 17, and
        // 17 is the body's size.
        pos += 4 + len + 1;
      }
      return out->SetStringPack(pack);
    }
  }
  return false;
}

}  // namespace kovacore
