// The attributes of one cache container, packed into one heap block:
//
//   [payload: 8 bytes x capacity][key: 4 x capacity]
//   [index, above kLinearLimit: open-addressed slots of 1, 2 or 4 bytes]
//
// A key is the attribute's name id (of the cache's NameTable) shifted above
// the value's 5-bit code, so an attribute costs 12 bytes and the block's
// headroom; values are CacheValues over a key and a payload. Containers of
// up to kLinearLimit attributes have no index: their keys are scanned,
// eight at a time, which costs about what probing an index does at that
// size and leaves 100 attributes in 1,280 bytes (jemalloc's size class).
//
// Lookup, insertion and removal are O(1) on average above kLinearLimit and
// a scan of at most kLinearLimit keys below it; removal
// moves the last attribute into the freed place, so the order is not the
// order of insertion. Indexes stay valid until the next Insert or Remove.
// Not thread-safe; the cache serialises use.
#pragma once

#include <algorithm>
#include <bit>
#include <string_view>

#include "kovacore/cache_names.h"
#include "kovacore/cache_value.h"
#include "system/kiv_types.h"

namespace kovacore {

class AttributeTable {
 public:
  static constexpr uint32 kNone = UINT32_MAX;

  AttributeTable() = default;
  // Frees the block and the values' heap blocks; the names' references
  // belong to a NameTable that goes with the whole cache, so a table that
  // still holds attributes must be Clear()ed first unless its NameTable is
  // being destroyed too.
  ~AttributeTable();
  AttributeTable(const AttributeTable&) = delete;
  AttributeTable& operator=(const AttributeTable&) = delete;

  // The index of the attribute named `name`, or kNone.
  uint32 Find(const NameTable& names, std::string_view name) const;
  uint32 FindId(uint32 name_id) const;
  // What the caller expects of a lookup, to spare it hashing and searching
  // when the expectation holds. Any values are safe as long as `absent` is
  // only set when it is true.
  struct Hint {
    // An index to try first: a writer that sets a container's attributes
    // in the same order each time finds each one at the index after the last.
    uint32 index = kNone;
    // The name id the caller expects `name` to have (NameTable::kNone: none).
    uint32 name_id = NameTable::kNone;
    // True when an attribute named by `name_id` is certainly not in this
    // table: if `name` is that name, it is inserted without a search.
    bool absent = false;
    // Attributes to make room for at once when the table must grow (0: the
    // usual step).
    uint32 grow_to = 0;
  };

  // The index of the attribute named `name`, added with an empty value when
  // absent (`inserted` tells which). kNone when memory is exhausted.
  uint32 FindOrInsert(NameTable& names, std::string_view name, bool& inserted, const Hint& hint);
  uint32 FindOrInsert(NameTable& names, std::string_view name, bool& inserted) {
    return FindOrInsert(names, name, inserted, Hint{});
  }
  // Removes the attribute named `name`; false when there is none.
  bool Remove(NameTable& names, std::string_view name);
  // Removes every attribute and frees all storage.
  void Clear(NameTable& names);

  uint32 size() const { return count_; }
  uint32 name_id(uint32 i) const { return keys()[i] >> CacheValue::kCodeBits; }
  CacheValue value(uint32 i) { return CacheValue(keys()[i], payloads()[i]); }
  // Heap bytes owned by the table and its values (names not included).
  size_t MemoryBytes() const;
  // Asks for the keys and payloads to be brought into the processor's cache
  // (a walk over every table asks for the next table's while it reads this
  // one, so that it does not wait for memory line by line).
  void Prefetch() const {
    if (block_ == nullptr) return;
    for (size_t at = 0; at < size_t{count_} * 8; at += 64) __builtin_prefetch(block_ + at);
    const unsigned char* const key = block_ + size_t{capacity_} * 8;
    for (size_t at = 0; at < size_t{count_} * 4; at += 64) __builtin_prefetch(key + at);
  }

 private:
  static constexpr uint32 kLinearLimit = 128;
  static constexpr size_t kEntryBytes = 12;
  static_assert(NameTable::kMaxId <= (UINT32_MAX >> CacheValue::kCodeBits), "a name id fits above the code");

  uint64* payloads() const { return reinterpret_cast<uint64*>(block_); }
  uint32* keys() const { return reinterpret_cast<uint32*>(block_ + size_t{capacity_} * 8); }
  unsigned char* slots() const { return block_ + size_t{capacity_} * kEntryBytes; }
  static uint32 KeyOf(uint32 name_id) { return name_id << CacheValue::kCodeBits; }
  uint32 IdAt(uint32 i) const { return keys()[i] >> CacheValue::kCodeBits; }

  // Slots and their width for a capacity: none up to kLinearLimit, else a
  // power of two at most seven eighths full.
  static uint32 SlotCountFor(uint32 capacity) {
    if (capacity <= kLinearLimit) return 0;
    // The smallest power of two, 16 at least, with n * 7 / 8 >= capacity.
    const uint64 least = (uint64{capacity} * 8 + 6) / 7;
    return static_cast<uint32>(std::max<uint64>(16, std::bit_ceil(least)));
  }
  static uint32 SlotWidthFor(uint32 capacity) { return capacity < 255 ? 1 : capacity < 65535 ? 2 : 4; }
  static size_t BlockBytes(uint32 capacity) {
    return size_t{capacity} * kEntryBytes + size_t{SlotCountFor(capacity)} * SlotWidthFor(capacity);
  }

  // The index of `name_id` among the keys, by scanning them.
  uint32 Scan(uint32 name_id) const;
  uint32 Slot(uint32 s) const;
  void SetSlot(uint32 s, uint32 value);
  uint32 Home(uint32 name_id) const;
  // The slot holding attribute index `index`. REQUIRES: an index exists.
  uint32 SlotOf(uint32 index) const;

  // Moves to a block for at least `capacity` attributes (using all of the
  // allocation the allocator hands out) and rebuilds the index.
  bool Reallocate(uint32 capacity);
  void RemoveAt(uint32 index);

  unsigned char* block_ = nullptr;
  uint32 count_ = 0;
  uint32 capacity_ = 0;
};

}  // namespace kovacore
