// Compact storage of one attribute value of the cache, and the decoded form
// of an incoming variant that it is compared with and filled from.
//
// A stored value takes 9 bytes (a tag and a payload) plus a heap block
// only for long texts and string packs. Not thread-safe; the cache
// serialises use.
#pragma once

#include <cstring>
#include <string>
#include <string_view>

#include "system/kiv_string.h"
#include "system/kiv_types.h"
#include "system/kiv_variant.h"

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

// One stored value, seen through the two places that hold it: a tag byte
// (the type, and how its text is stored) and an 8-byte payload. Numbers and
// booleans sit in the payload; a string of up to 8 bytes, or a message
// number with a text of up to 4, is stored inline; longer texts and string
// packs own a heap block whose address the payload holds. The owner keeps
// tags and payloads in arrays that are moved with memcpy, so a value has no
// destructor: the owner calls Clear() before dropping one.
class CacheValue {
 public:
  CacheValue(uint8& tag, uint64& payload) : tag_(tag), payload_(payload) {}

  // An empty value (kivVariantEmpty), owning nothing.
  void InitEmpty() {
    tag_ = 0;
    payload_ = 0;
  }
  // Frees the heap block, if any, and leaves the value empty.
  void Clear();

  kivVariantType type() const { return static_cast<kivVariantType>(tag_ & kTypeMask); }
  // Same type and value; doubles compare bit for bit.
  bool Equals(const IncomingValue& value) const;
  // Replaces the value. False (value unchanged) when memory is exhausted.
  bool Store(const IncomingValue& value);
  // Sets `out` to this value. False when a setter of the variant fails.
  bool CopyTo(IKIVVariant* out, ValueWriter& writer) const;
  // Heap bytes owned beyond the tag and payload (for accounting).
  size_t HeapBytes() const;

 private:
  // Tag: the type in the low nibble; above it the inline text length, or
  // kOnHeap when the payload holds a block.
  static constexpr uint8 kTypeMask = 0x0F;
  static constexpr uint8 kOnHeap = 0x0F;
  static constexpr size_t kStringInline = 8;
  static constexpr size_t kMessageInline = 4;  // after the 4-byte number

  // A heap block is [u32 size][size bytes]: a text's bytes plus a NUL (for
  // the message types preceded by the u32 message number), or a pack's
  // encoding.
  static char* NewBlock(uint32 message, bool with_message, std::string_view body, bool nul);
  bool OnHeap() const { return (tag_ >> 4) == kOnHeap; }
  size_t InlineLength() const { return tag_ >> 4; }
  const char* block() const;
  std::string_view BlockBody() const;
  std::string_view Text() const;  // text of the string and message types
  uint32 Message() const;
  const char* bytes() const { return reinterpret_cast<const char*>(&payload_); }

  uint8& tag_;
  uint64& payload_;
};

// Appends one string to a pack block body built by ValueReader.
void AppendPackString(std::string& body, std::string_view text);

}  // namespace kovacore
