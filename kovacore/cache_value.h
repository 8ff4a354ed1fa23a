// Compact storage of one attribute value of the cache, and the decoded form
// of an incoming variant that it is compared with and filled from.
//
// A CacheValue is 16 bytes: numbers and booleans sit in an 8-byte payload,
// strings of up to 14 bytes (message texts of up to 8) inline; only longer
// texts and string packs own a heap block. CacheValues live in raw arrays
// that are moved with realloc, so they have no destructor: the owner calls
// Clear() before dropping one. Not thread-safe; the cache serialises use.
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

class CacheValue {
 public:
  // An empty value (kivVariantEmpty), owning nothing.
  void InitEmpty() { std::memset(raw_, 0, sizeof raw_); }
  // Frees the heap block, if any, and leaves the value empty.
  void Clear();

  kivVariantType type() const { return static_cast<kivVariantType>(raw_[kTypeOffset]); }
  // Same type and value; doubles compare bit for bit.
  bool Equals(const IncomingValue& value) const;
  // Replaces the value. False (value unchanged) when memory is exhausted.
  bool Store(const IncomingValue& value);
  // Sets `out` to this value. False when a setter of the variant fails.
  bool CopyTo(IKIVVariant* out, ValueWriter& writer) const;
  // Heap bytes owned beyond the 16 inline ones (for accounting).
  size_t HeapBytes() const;

 private:
  static constexpr size_t kTypeOffset = 0;
  static constexpr size_t kSmallOffset = 1;    // inline text length, or kOnHeap
  static constexpr size_t kStringOffset = 2;   // inline text of a plain string
  static constexpr size_t kMessageOffset = 4;  // message number
  static constexpr size_t kPayloadOffset = 8;  // number, inline message text, or block
  static constexpr size_t kStringInline = 14;
  static constexpr size_t kMessageInline = 8;
  static constexpr uint8 kOnHeap = 0xFF;

  // A heap block is [u32 size][size bytes]: a text's bytes plus a NUL, or a
  // pack's encoding.
  static char* NewBlock(std::string_view body, bool nul);
  const char* block() const;
  std::string_view BlockBody() const;
  std::string_view Text() const;  // text of the string and message types
  uint32 Message() const;
  uint64 Bits() const;

  alignas(8) unsigned char raw_[16];
};

static_assert(sizeof(CacheValue) == 16, "CacheValue must stay 16 bytes");

// Appends one string to a pack block body built by ValueReader.
void AppendPackString(std::string& body, std::string_view text);

}  // namespace kovacore
