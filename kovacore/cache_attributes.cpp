// CacheName and AttributeTable: the per-container attribute storage.
#include "kovacore/cache_attributes.h"

#include <cstdlib>
#include <functional>
#include <type_traits>

namespace kovacore {

// Entries are moved with realloc and memcpy.
static_assert(std::is_trivially_copyable_v<AttributeEntry>);

// ---------------------------------------------------------------------------
// CacheName

bool CacheName::Init(std::string_view name) {
  std::memset(raw_, 0, sizeof raw_);
  if (name.size() <= kInline) {
    if (!name.empty()) std::memcpy(raw_, name.data(), name.size());
    raw_[kInline] = static_cast<uint8>(kInline - name.size());
    return true;
  }
  raw_[kInline] = kInline;  // empty until the copy exists
  if (name.size() >= UINT32_MAX) return false;
  char* copy = static_cast<char*>(std::malloc(name.size() + 1));
  if (copy == nullptr) return false;
  std::memcpy(copy, name.data(), name.size());
  copy[name.size()] = '\0';
  const uint32 length = static_cast<uint32>(name.size());
  std::memcpy(raw_, &copy, sizeof copy);
  std::memcpy(raw_ + 8, &length, sizeof length);
  raw_[kInline] = kOnHeap;
  return true;
}

void CacheName::Clear() {
  if (!IsInline()) std::free(const_cast<char*>(heap()));
  std::memset(raw_, 0, sizeof raw_);
  raw_[kInline] = kInline;
}

// ---------------------------------------------------------------------------
// AttributeTable

AttributeTable::~AttributeTable() { Clear(); }

size_t AttributeTable::Hash(std::string_view name) { return std::hash<std::string_view>{}(name); }

void AttributeTable::Clear() {
  for (AttributeEntry& e : *this) {
    e.name.Clear();
    e.value.Clear();
  }
  std::free(entries_);
  std::free(slots_);
  entries_ = nullptr;
  slots_ = nullptr;
  count_ = capacity_ = slot_count_ = 0;
}

size_t AttributeTable::MemoryBytes() const {
  size_t bytes = size_t{capacity_} * sizeof(AttributeEntry) + size_t{slot_count_} * sizeof(uint32);
  for (const AttributeEntry& e : *this) bytes += e.name.HeapBytes() + e.value.HeapBytes();
  return bytes;
}

uint32 AttributeTable::ProbeFor(std::string_view name, size_t hash) const {
  const uint32 mask = slot_count_ - 1;
  uint32 s = static_cast<uint32>(hash) & mask;
  while (slots_[s] != 0 && entries_[slots_[s] - 1].name.view() != name) s = (s + 1) & mask;
  return s;
}

uint32 AttributeTable::SlotOf(size_t hash, uint32 entry) const {
  const uint32 mask = slot_count_ - 1;
  uint32 s = static_cast<uint32>(hash) & mask;
  while (slots_[s] != entry + 1) s = (s + 1) & mask;
  return s;
}

AttributeEntry* AttributeTable::Find(std::string_view name) {
  if (slots_ == nullptr) {
    for (AttributeEntry& e : *this) {
      if (e.name.view() == name) return &e;
    }
    return nullptr;
  }
  const uint32 s = ProbeFor(name, Hash(name));
  return slots_[s] == 0 ? nullptr : &entries_[slots_[s] - 1];
}

bool AttributeTable::GrowEntries() {
  if (capacity_ >= UINT32_MAX / 4) return false;
  // Small steps while small (most containers hold few attributes), then 1.5x.
  const uint32 next = capacity_ < 4 ? capacity_ + 2 : capacity_ + capacity_ / 2;
  void* p = std::realloc(static_cast<void*>(entries_), size_t{next} * sizeof(AttributeEntry));
  if (p == nullptr) return false;
  entries_ = static_cast<AttributeEntry*>(p);
  capacity_ = next;
  return true;
}

bool AttributeTable::RebuildIndex(uint32 min_slots) {
  if (count_ <= kLinearLimit) {
    std::free(slots_);
    slots_ = nullptr;
    slot_count_ = 0;
    return true;
  }
  // At most three quarters full, so probe runs stay short.
  uint64 n = 16;
  while (n < min_slots || n * 3 / 4 < uint64{count_} + 1) n *= 2;
  if (n > UINT32_MAX) return false;
  uint32* slots = static_cast<uint32*>(std::calloc(n, sizeof(uint32)));
  if (slots == nullptr) return false;
  const uint32 mask = static_cast<uint32>(n - 1);
  for (uint32 i = 0; i < count_; ++i) {
    uint32 s = static_cast<uint32>(Hash(entries_[i].name.view())) & mask;
    while (slots[s] != 0) s = (s + 1) & mask;
    slots[s] = i + 1;
  }
  std::free(slots_);
  slots_ = slots;
  slot_count_ = static_cast<uint32>(n);
  return true;
}

AttributeEntry* AttributeTable::FindOrInsert(std::string_view name, bool& inserted) {
  inserted = false;
  size_t hash = 0;
  if (slots_ != nullptr) {
    hash = Hash(name);
    const uint32 s = ProbeFor(name, hash);
    if (slots_[s] != 0) return &entries_[slots_[s] - 1];
  } else if (AttributeEntry* e = Find(name)) {
    return e;
  }

  if (count_ == capacity_ && !GrowEntries()) return nullptr;
  AttributeEntry& e = entries_[count_];
  if (!e.name.Init(name)) return nullptr;
  e.value.InitEmpty();
  const uint32 index = count_++;
  inserted = true;

  if (slots_ != nullptr && uint64{count_} * 4 <= uint64{slot_count_} * 3) {
    slots_[ProbeFor(name, hash)] = index + 1;
  } else if (count_ > kLinearLimit && !RebuildIndex(slot_count_ * 2)) {
    // Without memory for a larger index the table still works, linearly.
    std::free(slots_);
    slots_ = nullptr;
    slot_count_ = 0;
  }
  return &entries_[index];
}

void AttributeTable::EraseSlot(uint32 slot) {
  // Backward-shift deletion: later members of the probe run move into the
  // hole when their home slot allows it, so no tombstones are needed.
  const uint32 mask = slot_count_ - 1;
  uint32 hole = slot;
  uint32 j = slot;
  for (;;) {
    j = (j + 1) & mask;
    if (slots_[j] == 0) break;
    const uint32 home = static_cast<uint32>(Hash(entries_[slots_[j] - 1].name.view())) & mask;
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = 0;
}

bool AttributeTable::Remove(std::string_view name) {
  uint32 index;
  if (slots_ == nullptr) {
    AttributeEntry* e = Find(name);
    if (e == nullptr) return false;
    index = static_cast<uint32>(e - entries_);
  } else {
    const uint32 s = ProbeFor(name, Hash(name));
    if (slots_[s] == 0) return false;
    index = slots_[s] - 1;
    EraseSlot(s);
  }
  entries_[index].name.Clear();
  entries_[index].value.Clear();
  const uint32 last = count_ - 1;
  if (index != last) {
    if (slots_ != nullptr) slots_[SlotOf(Hash(entries_[last].name.view()), last)] = index + 1;
    std::memcpy(static_cast<void*>(&entries_[index]), &entries_[last], sizeof(AttributeEntry));
  }
  --count_;
  MaybeShrink();
  return true;
}

void AttributeTable::MaybeShrink() {
  if (count_ == 0) {
    Clear();
    return;
  }
  if (capacity_ > 16 && count_ < capacity_ / 4) {
    const uint32 next = count_ + count_ / 2 + 1;
    void* p = std::realloc(static_cast<void*>(entries_), size_t{next} * sizeof(AttributeEntry));
    if (p != nullptr) {
      entries_ = static_cast<AttributeEntry*>(p);
      capacity_ = next;
    }
  }
  if (slots_ != nullptr && (count_ <= kLinearLimit || (slot_count_ > 16 && count_ < slot_count_ / 8))) {
    RebuildIndex(0);  // on failure the larger index stays, which is correct
  }
}

}  // namespace kovacore
