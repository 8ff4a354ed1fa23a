// NameTable: interned attribute names, an open-addressed set of ids.
#include "kovacore/cache_names.h"

#include <cstdlib>
#include <cstring>
#include <functional>

namespace kovacore {

NameTable::~NameTable() {
  for (Entry& e : entries_) std::free(e.text);
  std::free(slots_);
}

uint32 NameTable::Hash(std::string_view name) {
  const size_t h = std::hash<std::string_view>{}(name);
  return static_cast<uint32>(h ^ (h >> 32));
}

uint32 NameTable::Probe(std::string_view name, uint32 hash) const {
  const uint32 mask = slot_count_ - 1;
  uint32 s = hash & mask;
  for (;;) {
    const Slot& slot = slots_[s];
    if (slot.id == kNone) return s;
    if (slot.hash == hash) {
      const Entry& e = entries_[slot.id - 1];
      if (e.length == name.size() && std::memcmp(e.text, name.data(), name.size()) == 0) return s;
    }
    s = (s + 1) & mask;
  }
}

uint32 NameTable::Find(std::string_view name) const {
  if (slot_count_ == 0) return kNone;
  return slots_[Probe(name, Hash(name))].id;
}

bool NameTable::Grow() {
  const uint64 next = slot_count_ == 0 ? 64 : uint64{slot_count_} * 2;
  if (next > (uint64{1} << 31)) return false;
  Slot* slots = static_cast<Slot*>(std::calloc(next, sizeof(Slot)));
  if (slots == nullptr) return false;
  const uint32 mask = static_cast<uint32>(next - 1);
  for (uint32 i = 0; i < slot_count_; ++i) {
    if (slots_[i].id == kNone) continue;
    uint32 s = slots_[i].hash & mask;
    while (slots[s].id != kNone) s = (s + 1) & mask;
    slots[s] = slots_[i];
  }
  std::free(slots_);
  slots_ = slots;
  slot_count_ = static_cast<uint32>(next);
  return true;
}

uint32 NameTable::Intern(std::string_view name) {
  const uint32 hash = Hash(name);
  if (slot_count_ != 0) {
    const uint32 s = Probe(name, hash);
    if (slots_[s].id != kNone) {
      AddRef(slots_[s].id);
      return slots_[s].id;
    }
  }
  // At most three quarters full, so probe runs stay short.
  if ((uint64{used_} + 1) * 4 > uint64{slot_count_} * 3 && !Grow()) return kNone;
  if (name.size() >= UINT32_MAX || (free_ids_.empty() && entries_.size() >= kMaxId)) return kNone;
  char* text = static_cast<char*>(std::malloc(name.size() + 1));
  if (text == nullptr) return kNone;
  if (!name.empty()) std::memcpy(text, name.data(), name.size());
  text[name.size()] = '\0';
  uint32 id;
  if (!free_ids_.empty()) {
    id = free_ids_.back();
    free_ids_.pop_back();
  } else {
    try {
      entries_.push_back(Entry{nullptr, 0, 0});
    } catch (...) {
      std::free(text);
      return kNone;
    }
    id = static_cast<uint32>(entries_.size());
  }
  entries_[id - 1] = Entry{text, static_cast<uint32>(name.size()), 1};
  slots_[Probe(name, hash)] = Slot{id, hash};
  ++used_;
  return id;
}

void NameTable::EraseSlot(uint32 slot) {
  // Backward-shift deletion: later members of the probe run move into the
  // hole when their home slot allows it, so no tombstones are needed.
  const uint32 mask = slot_count_ - 1;
  uint32 hole = slot;
  for (uint32 j = (slot + 1) & mask; slots_[j].id != kNone; j = (j + 1) & mask) {
    const uint32 home = slots_[j].hash & mask;
    const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
    if (!stays) {
      slots_[hole] = slots_[j];
      hole = j;
    }
  }
  slots_[hole] = Slot{kNone, 0};
}

void NameTable::Release(uint32 id) {
  Entry& e = entries_[id - 1];
  if (--e.refs != 0) return;
  const std::string_view name(e.text, e.length);
  EraseSlot(Probe(name, Hash(name)));
  std::free(e.text);
  e = Entry{nullptr, 0, 0};
  if (--used_ == 0) {
    // The last name went: give all of the table's memory back.
    std::vector<Entry>().swap(entries_);
    std::vector<uint32>().swap(free_ids_);
    std::free(slots_);
    slots_ = nullptr;
    slot_count_ = 0;
    return;
  }
  // Keeping the id for reuse must not fail: without room it is dropped
  // (the entry stays free and unused).
  try {
    free_ids_.push_back(id);
  } catch (...) {
  }
}

size_t NameTable::MemoryBytes() const {
  size_t bytes = entries_.capacity() * sizeof(Entry) + free_ids_.capacity() * sizeof(uint32) +
                 size_t{slot_count_} * sizeof(Slot);
  for (const Entry& e : entries_) {
    if (e.text != nullptr) bytes += e.length + 1;
  }
  return bytes;
}

}  // namespace kovacore
