// Compact storage of one attribute value of the cache, and the decoded form
// of an incoming variant that it is compared with and filled from.
//
// A stored value takes an 8-byte payload and 5 bits of its owner's key word
// (see CacheValue), plus a heap block only for long texts and string packs.
// Not thread-safe; the cache serialises use.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "system/kiv_string.h"
#include "system/kiv_types.h"
#include "system/kiv_variant.h"
#include "system/kova_cache.h"

namespace kovacore {

// A variant's value read once through its getters. `text` and `pack` view
// buffers of the ValueReader that produced it and stay valid until its next
// Read.
struct IncomingValue {
  kivVariantType type = kivVariantEmpty;
  uint64 bits = 0;         // bool, int64, uint64 or the bit pattern of a double
  uint32 message = 0;      // message number of the message types
  std::string_view text;   // string, message string, string-pack message
  std::string_view pack;   // string pack in the stored block encoding
};

// Reads incoming variants into IncomingValue. Its buffers keep their
// capacity, so reading values allocates nothing in the steady state (string
// packs excepted: the variant hands them out as new objects).
class ValueReader {
 public:
  // False when the variant reports a type outside the wire types or a getter
  // of its own type fails.
  bool Read(IKIVVariant* value, IncomingValue& out);

 private:
  kivString text_;
  kivString item_;
  std::string pack_;
};

// Buffers used to fill variants from stored values: one string pack per
// replay, created on first use.
class ValueWriter {
 public:
  ValueWriter() = default;
  ~ValueWriter();
  ValueWriter(const ValueWriter&) = delete;
  ValueWriter& operator=(const ValueWriter&) = delete;

  // The reusable pack, emptied; null when it cannot be created.
  IKIVStringPack* EmptyPack();

 private:
  IKIVStringPack* pack_ = nullptr;
};

// One stored value, seen through the two places that hold it: a key word
// whose low kCodeBits bits are the value's code (the type, and how its text
// is stored; the bits above belong to the owner, which keeps a name id
// there) and an 8-byte payload. Numbers and booleans sit in the payload; a
// string of up to 8 bytes, or a message number with a text of up to 4, is
// stored inline; longer texts and string packs own a heap block whose
// address the payload holds. The owner keeps keys and payloads in arrays
// that are moved with memcpy, so a value has no destructor: the owner calls
// Clear() before dropping one.
class CacheValue {
 public:
  // Low bits of the key word that hold the code; the rest is the owner's.
  static constexpr uint32 kCodeBits = 5;
  static constexpr uint32 kCodeMask = (1u << kCodeBits) - 1;
  // The longest texts stored inline: a string, and a message's text after
  // its 4-byte number.
  static constexpr size_t kStringInline = 8;
  static constexpr size_t kMessageInline = 4;

  CacheValue(uint32& key, uint64& payload) : key_(key), payload_(payload) {}

  // An empty value (kivVariantEmpty), owning nothing. The owner's bits stay.
  void InitEmpty() {
    key_ &= ~kCodeMask;
    payload_ = 0;
  }
  // Frees the heap block, if any, and leaves the value empty.
  void Clear();

  kivVariantType type() const { return static_cast<kivVariantType>(tag() & kTypeMask); }
  // Same type and value; doubles compare bit for bit.
  bool Equals(const IncomingValue& value) const;
  // Replaces the value. False (value unchanged) when memory is exhausted.
  bool Store(const IncomingValue& value);
  // Sets `out` to this value. False when a setter of the variant fails.
  bool CopyTo(IKIVVariant* out, ValueWriter& writer) const;
  // Heap bytes owned beyond the key and payload (for accounting).
  size_t HeapBytes() const;
  // Sets the value's fields of `out` (type, message, bits, text) to views
  // of the stored value, valid until it changes.
  void ViewTo(kovaCacheAttribute& out) const {
    out.type = type();
    out.bits = payload_;
    out.message = 0;
    out.text = {};
    if (out.type >= kivVariantString) ViewText(out);
  }

 private:
  // A tag: the type in the low nibble; above it the inline text length, or
  // kOnHeap when the payload holds a block. Only 28 tags can occur (texts
  // inline up to 8 or 4 bytes, packs always on the heap), so the key word
  // holds a 5-bit code of the tag rather than the tag itself.
  static constexpr uint8 kTypeMask = 0x0F;
  static constexpr uint8 kOnHeap = 0x0F;

  static uint8 CodeOf(uint8 tag);
  uint8 tag() const;
  void set_tag(uint8 tag) { key_ = (key_ & ~kCodeMask) | CodeOf(tag); }

  // A heap block is [u32 size][size bytes]: a text's bytes plus a NUL (for
  // the message types preceded by the u32 message number), or a pack's
  // encoding.
  static char* NewBlock(uint32 message, bool with_message, std::string_view body, bool nul);
  bool OnHeap() const { return (tag() >> 4) == kOnHeap; }
  size_t InlineLength() const { return tag() >> 4; }
  const char* block() const;
  std::string_view BlockBody() const;
  std::string_view Text() const;  // text of the string and message types
  uint32 Message() const;
  const char* bytes() const { return reinterpret_cast<const char*>(&payload_); }
  void ViewText(kovaCacheAttribute& out) const;  // the text and pack types

  uint32& key_;
  uint64& payload_;
};

namespace cache_value_detail {

// Every tag a stored value can have, in code order; code 0 is the empty value.
struct TagCodes {
  uint8 tag_of[CacheValue::kCodeMask + 1] = {};
  uint8 code_of[256] = {};
  constexpr TagCodes() {
    uint8 code = 0;
    auto add = [&](uint8 tag) {
      tag_of[code] = tag;
      code_of[tag] = code;
      ++code;
    };
    for (uint8 t = kivVariantEmpty; t <= kivVariantDouble; ++t) add(t);
    auto add_text = [&](uint8 type, size_t inline_max) {
      for (uint8 n = 0; n <= inline_max; ++n) add(static_cast<uint8>(type | n << 4));
      add(static_cast<uint8>(type | 0xF0));
    };
    add_text(kivVariantString, CacheValue::kStringInline);
    add_text(kivVariantStringMsg, CacheValue::kMessageInline);
    add(kivVariantStringPack | 0xF0);
    add_text(kivVariantStringPackMsg, CacheValue::kMessageInline);
  }
};
inline constexpr TagCodes kTagCodes;
static_assert(kTagCodes.tag_of[0] == 0 && kTagCodes.code_of[kivVariantStringPackMsg | 0xF0] == 27,
              "28 tags, the empty one first, fit the code bits");

}  // namespace cache_value_detail

inline uint8 CacheValue::CodeOf(uint8 tag) { return cache_value_detail::kTagCodes.code_of[tag]; }
inline uint8 CacheValue::tag() const { return cache_value_detail::kTagCodes.tag_of[key_ & kCodeMask]; }

// Appends one string to a pack block body built by ValueReader.
void AppendPackString(std::string& body, std::string_view text);

}  // namespace kovacore
