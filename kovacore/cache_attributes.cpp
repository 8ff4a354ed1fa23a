// AttributeTable: the packed per-container attribute storage.
#include "kovacore/cache_attributes.h"

#include <malloc.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

namespace kovacore {

// Keeps a container's attributes in one malloc block: 8-byte payloads, 4-byte keys that pack a
// name id with a value code, and, once the capacity calls for it, a hash index of slots. A lookup
// turns the text into an id through the NameTable, then scans the keys or probes the index.
// Inserts append, growing a full block first, while a removal moves the last entry into the gap,
// so an index holds only until the next removal. Each entry owns one reference to its name, which
// Clear and Remove give back but the destructor does not.
AttributeTable::~AttributeTable() {
  for (uint32 i = 0; i < count_; ++i) value(i).Clear();
  std::free(block_);
}

void AttributeTable::Clear(NameTable& names) {
  for (uint32 i = 0; i < count_; ++i) {
    value(i).Clear();
    names.Release(IdAt(i));
  }
  std::free(block_);
  block_ = nullptr;
  // Zero for both makes the next insert see a full table and allocate afresh.
  count_ = capacity_ = 0;
}

size_t AttributeTable::MemoryBytes() const {
  if (block_ == nullptr) return 0;
  size_t bytes = malloc_usable_size(block_);
  for (uint32 i = 0; i < count_; ++i) bytes += CacheValue(keys()[i], payloads()[i]).HeapBytes();
  return bytes;
}

// A slot holds an attribute's index plus one, so 0 means free. The width follows capacity_, which
// must already match the block.
uint32 AttributeTable::Slot(uint32 s) const {
  const unsigned char* p = slots();
  switch (SlotWidthFor(capacity_)) {
    case 1:
      return p[s];
    case 2: {
      uint16 v;
      std::memcpy(&v, p + size_t{s} * 2, sizeof v);
      return v;
    }
    default: {
      uint32 v;
      std::memcpy(&v, p + size_t{s} * 4, sizeof v);
      return v;
    }
  }
}

void AttributeTable::SetSlot(uint32 s, uint32 value) {
  unsigned char* p = slots();
  switch (SlotWidthFor(capacity_)) {
    case 1:
      p[s] = static_cast<uint8>(value);
      break;
    case 2: {
      const uint16 v = static_cast<uint16>(value);
      std::memcpy(p + size_t{s} * 2, &v, sizeof v);
      break;
    }
    default:
      std::memcpy(p + size_t{s} * 4, &value, sizeof value);
  }
}

uint32 AttributeTable::Home(uint32 name_id) const {
  // Fibonacci hashing: ids are small and dense, the top bits spread them.
  const uint32 slot_count = SlotCountFor(capacity_);
  // The slot count must be a power of two above 1. With 64 slots the shift is 26, leaving six
  // bits: id 1 lands in slot 39, id 2 in slot 15.
  return (name_id * 2654435769u) >> (32 - std::countr_zero(slot_count));
}

uint32 AttributeTable::Scan(uint32 name_id) const {
  const uint32* key = keys();
  const uint32 want = KeyOf(name_id);
  constexpr uint32 kIdMask = ~CacheValue::kCodeMask;
  uint32 i = 0;
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi32(static_cast<int>(want));
  const __m128i id_bits = _mm_set1_epi32(static_cast<int>(kIdMask));
  auto hits = [&](uint32 at) {
    const __m128i k = _mm_and_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(key + at)), id_bits);
    return static_cast<uint32>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(k, wanted))));
  };
  for (; i + 8 <= count_; i += 8) {
    // Each call yields four bits, one per key. A match on the sixth key gives 0x20, whose five
    // trailing zeros make the result i + 5.
    const uint32 found = hits(i) | hits(i + 4) << 4;
    if (found != 0) return i + static_cast<uint32>(std::countr_zero(found));
  }
#endif
  for (; i < count_; ++i) {
    if ((key[i] & kIdMask) == want) return i;
  }
  return kNone;
}

uint32 AttributeTable::FindId(uint32 name_id) const {
  const uint32 slot_count = SlotCountFor(capacity_);
  if (slot_count == 0) return Scan(name_id);
  const uint32 mask = slot_count - 1;
  // Ends at the name or at a free slot, so the index must never be completely full.
  for (uint32 s = Home(name_id);; s = (s + 1) & mask) {
    const uint32 v = Slot(s);
    if (v == 0) return kNone;
    if (IdAt(v - 1) == name_id) return v - 1;
  }
}

uint32 AttributeTable::Find(const NameTable& names, std::string_view name) const {
  if (count_ == 0) return kNone;
  const uint32 id = names.Find(name);
  return id == NameTable::kNone ? kNone : FindId(id);
}

// Matches on the stored index, not the name. The entry must be in the index, or the loop finds no
// end.
uint32 AttributeTable::SlotOf(uint32 index) const {
  const uint32 mask = SlotCountFor(capacity_) - 1;
  uint32 s = Home(IdAt(index));
  while (Slot(s) != index + 1) s = (s + 1) & mask;
  return s;
}

bool AttributeTable::Reallocate(uint32 capacity) {
  const size_t bytes = BlockBytes(capacity);
  unsigned char* block = static_cast<unsigned char*>(std::malloc(bytes));
  if (block == nullptr) return false;
  // Use what the allocator really gave: its size classes leave room.
  const size_t usable = malloc_usable_size(block);
  // Binary search for the largest capacity the block can hold: fits always fits and too_many never
  // does.
  uint64 fits = capacity, too_many = usable / kEntryBytes + 1;  // BlockBytes grows with the capacity
  while (too_many - fits > 1) {
    const uint64 mid = (fits + too_many) / 2;
    (BlockBytes(static_cast<uint32>(mid)) <= usable ? fits : too_many) = mid;
  }
  capacity = static_cast<uint32>(fits);

  unsigned char* old = block_;
  const uint32 old_capacity = capacity_;
  block_ = block;
  capacity_ = capacity;
  if (count_ > 0) {
    std::memcpy(payloads(), old, size_t{count_} * 8);
    // Payloads start the block whatever its capacity, but the keys' offset depends on it, hence
    // the old capacity here.
    std::memcpy(keys(), old + size_t{old_capacity} * 8, size_t{count_} * 4);
  }
  std::free(old);
  // Home slots change with the slot count, so the index is rebuilt rather than copied.
  const uint32 slot_count = SlotCountFor(capacity_);
  if (slot_count != 0) {
    std::memset(slots(), 0, size_t{slot_count} * SlotWidthFor(capacity_));
    const uint32 mask = slot_count - 1;
    for (uint32 i = 0; i < count_; ++i) {
      uint32 s = Home(IdAt(i));
      while (Slot(s) != 0) s = (s + 1) & mask;
      SetSlot(s, i + 1);
    }
  }
  return true;
}

uint32 AttributeTable::FindOrInsert(NameTable& names, std::string_view name, bool& inserted, const Hint& hint) {
  inserted = false;
  // The guessed index and the expected name are checked by their text:
  // a writer that repeats its order costs no hashing.
  if (hint.index < count_ && names.view(IdAt(hint.index)) == name) return hint.index;
  uint32 id;
  bool absent = false;
  if (hint.name_id != NameTable::kNone && names.view(hint.name_id) == name) {
    id = hint.name_id;
    // Taken on the caller's word: a wrong absent would add the same name twice.
    absent = hint.absent;
  } else {
    id = names.Find(name);
  }
  if (id != NameTable::kNone && count_ > 0 && !absent) {
    const uint32 i = FindId(id);
    if (i != kNone) return i;
  }
  if (count_ == capacity_) {
    if (capacity_ >= UINT32_MAX / 32) return kNone;
    // An eighth more at least: with an allocator whose size classes lie
    // about a quarter apart that is the next class, filled completely
    // (see Reallocate), so a block wastes less than a class step; with
    // one that rounds little it still grows geometrically.
    uint32 next = capacity_ < 8 ? capacity_ + 1 : capacity_ + capacity_ / 8;
    if (hint.grow_to > next && hint.grow_to < UINT32_MAX / 32) next = hint.grow_to;
    if (!Reallocate(next)) return kNone;
  }
  // The name's reference is taken only once there is room, so a failed growth leaves the counts
  // alone.
  if (id == NameTable::kNone) {
    id = names.Intern(name);
    if (id == NameTable::kNone) return kNone;
  } else {
    names.AddRef(id);
  }
  const uint32 i = count_++;
  keys()[i] = KeyOf(id);
  payloads()[i] = 0;  // the empty value: code 0, no payload
  const uint32 slot_count = SlotCountFor(capacity_);
  if (slot_count != 0) {
    const uint32 mask = slot_count - 1;
    uint32 s = Home(id);
    while (Slot(s) != 0) s = (s + 1) & mask;
    SetSlot(s, i + 1);
  }
  inserted = true;
  return i;
}

void AttributeTable::RemoveAt(uint32 index) {
  const uint32 slot_count = SlotCountFor(capacity_);
  const uint32 last = count_ - 1;
  if (slot_count != 0) {
    // Backward-shift deletion: later members of the probe run move into
    // the hole when their home slot allows it, so no tombstones are needed.
    const uint32 mask = slot_count - 1;
    uint32 hole = SlotOf(index);
    for (uint32 j = (hole + 1) & mask; Slot(j) != 0; j = (j + 1) & mask) {
      const uint32 home = Home(IdAt(Slot(j) - 1));
      // The run may wrap. With 8 slots, hole 6 and j 1, an entry with home 7 stays, but one with
      // home 5 moves, since its probe would stop at the hole.
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        SetSlot(hole, Slot(j));
        hole = j;
      }
    }
    SetSlot(hole, 0);
    // Must follow the shift, which may have moved this slot, and precede the key copy, since
    // SlotOf reads the key at last.
    if (index != last) SetSlot(SlotOf(last), index + 1);
  }
  if (index != last) {
    payloads()[index] = payloads()[last];
    keys()[index] = keys()[last];
  }
  --count_;
}

bool AttributeTable::Remove(NameTable& names, std::string_view name) {
  const uint32 index = Find(names, name);
  if (index == kNone) return false;
  // Read now, because RemoveAt may overwrite this key with the last one.
  const uint32 id = IdAt(index);
  value(index).Clear();
  RemoveAt(index);
  names.Release(id);
  if (count_ == 0) {
    std::free(block_);
    block_ = nullptr;
    capacity_ = 0;
  } else if (capacity_ > 16 && count_ < capacity_ / 2) {
    // With capacity 40, dropping to 19 entries asks for 23, leaving room to insert again without
    // growing at once.
    Reallocate(count_ + count_ / 4);  // on failure the larger block stays, which is correct
  }
  return true;
}

}  // namespace kovacore
