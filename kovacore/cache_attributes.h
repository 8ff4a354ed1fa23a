// The attributes of one cache container, packed into one heap block:
//
//   [payload: 8 bytes x capacity][name id: 4 x capacity][tag: 1 x capacity]
//   [index: capacity-sized open-addressed slots of 1, 2 or 4 bytes]
//
// An attribute costs 13 bytes plus its index slot (about one byte in a
// container of fewer than 255) and the block's headroom; names are ids of
// the cache's NameTable, values are CacheValues over a tag and a payload.
// Containers of up to eight have no index and are searched linearly.
//
// Lookup, insertion and removal are O(1) on average at any size; removal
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
  // The index of the attribute named `name`, added with an empty value when
  // absent (`inserted` tells which). kNone when memory is exhausted.
  uint32 FindOrInsert(NameTable& names, std::string_view name, bool& inserted);
  // Removes the attribute named `name`; false when there is none.
  bool Remove(NameTable& names, std::string_view name);
  // Removes every attribute and frees all storage.
  void Clear(NameTable& names);

  uint32 size() const { return count_; }
  uint32 name_id(uint32 i) const { return ids()[i]; }
  CacheValue value(uint32 i) { return CacheValue(tags()[i], payloads()[i]); }
  // Heap bytes owned by the table and its values (names not included).
  size_t MemoryBytes() const;

 private:
  static constexpr uint32 kLinearLimit = 8;

  uint64* payloads() const { return reinterpret_cast<uint64*>(block_); }
  uint32* ids() const { return reinterpret_cast<uint32*>(block_ + size_t{capacity_} * 8); }
  uint8* tags() const { return block_ + size_t{capacity_} * 12; }
  unsigned char* slots() const { return block_ + size_t{capacity_} * 13; }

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
    return size_t{capacity} * 13 + size_t{SlotCountFor(capacity)} * SlotWidthFor(capacity);
  }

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
