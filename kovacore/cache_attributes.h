// The attributes of one cache container: a dense array of 32-byte entries
// (name and value stored compactly, see CacheValue) plus, once the container
// holds more than a few attributes, an open-addressed index of 4-byte slots.
//
// Lookup, insertion and removal are O(1) on average at any size; removal
// moves the last entry into the freed place, so the order of entries is not
// the order of insertion. Entry pointers stay valid until the next Insert or
// Remove. Not thread-safe; the cache serialises use.
#pragma once

#include <cstring>
#include <string_view>

#include "kovacore/cache_value.h"
#include "system/kiv_types.h"

namespace kovacore {

// An attribute name: up to 15 bytes inline (NUL-terminated in place), longer
// ones in a NUL-terminated heap copy. Like CacheValue it has no destructor.
class CacheName {
 public:
  // False when memory for a long name is exhausted (the name is then empty).
  bool Init(std::string_view name);
  void Clear();

  const char* c_str() const { return IsInline() ? reinterpret_cast<const char*>(raw_) : heap(); }
  std::string_view view() const {
    return IsInline() ? std::string_view(reinterpret_cast<const char*>(raw_), kInline - raw_[kInline])
                      : std::string_view(heap(), HeapLength());
  }
  size_t HeapBytes() const { return IsInline() ? 0 : HeapLength() + 1; }

 private:
  // Inline: raw_[15] holds 15 - length, so a 15-byte name ends on the 0
  // there. On the heap: pointer in raw_[0..8), length in raw_[8..12).
  static constexpr size_t kInline = 15;
  static constexpr uint8 kOnHeap = 0xFF;
  bool IsInline() const { return raw_[kInline] != kOnHeap; }
  const char* heap() const {
    const char* p;
    std::memcpy(&p, raw_, sizeof p);
    return p;
  }
  uint32 HeapLength() const {
    uint32 n;
    std::memcpy(&n, raw_ + 8, sizeof n);
    return n;
  }

  alignas(8) unsigned char raw_[16];
};

struct AttributeEntry {
  CacheName name;
  CacheValue value;
};

static_assert(sizeof(AttributeEntry) == 32, "AttributeEntry must stay 32 bytes");

class AttributeTable {
 public:
  AttributeTable() = default;
  ~AttributeTable();
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;

  // The entry named `name`, or null.
  AttributeEntry* Find(std::string_view name);
  // The entry named `name`, added with an empty value when absent
  // (`inserted` tells which). Null when memory is exhausted.
  AttributeEntry* FindOrInsert(std::string_view name, bool& inserted);
  // Removes the entry named `name`; false when there is none.
  bool Remove(std::string_view name);
  // Removes every entry and frees all storage.
  void Clear();

  uint32 size() const { return count_; }
  AttributeEntry* begin() const { return entries_; }
  AttributeEntry* end() const { return entries_ + count_; }
  // Bytes of heap owned by the table and its entries.
  size_t MemoryBytes() const;

 private:
  // Containers this small are searched linearly and have no index.
  static constexpr uint32 kLinearLimit = 8;

  static size_t Hash(std::string_view name);
  // Index of the slot holding entry `entry` (0-based) whose name hashes to
  // `hash`. REQUIRES: the index exists and holds the entry.
  uint32 SlotOf(size_t hash, uint32 entry) const;
  // Slot for `name`: the one that holds it, or the empty one where it would
  // go. REQUIRES: the index exists.
  uint32 ProbeFor(std::string_view name, size_t hash) const;
  bool GrowEntries();
  // Rebuilds the index for `count_` entries (frees it when not needed).
  bool RebuildIndex(uint32 min_slots);
  void EraseSlot(uint32 slot);
  void MaybeShrink();

  AttributeEntry* entries_ = nullptr;
  uint32 count_ = 0;
  uint32 capacity_ = 0;
  uint32* slots_ = nullptr;  // 0 = empty, else entry index + 1
  uint32 slot_count_ = 0;    // a power of two, or 0 without index
};

}  // namespace kovacore
