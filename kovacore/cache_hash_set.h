// OpenSet: the open-addressed hash set under the cache's name table and
// path index, whose slots are one small value each (an id with its hash, a
// pointer to an entry that knows its hash).
//
// `Traits` reads a slot: `static bool IsEmpty(const Slot&)` and
// `static uint32 Hash(const Slot&)`; a value-initialised Slot is empty.
// Linear probing, at most three quarters full, backward-shift deletion (no
// tombstones). Memory comes from calloc and running out of it is reported,
// never thrown. Not thread-safe; the owner serialises use.
#pragma once

#include <cstdlib>
#include <functional>
#include <string_view>

#include "system/kiv_types.h"

namespace kovacore {

// The 32-bit hash the cache's sets use for names and paths.
inline uint32 HashText(std::string_view text) {
  const size_t h = std::hash<std::string_view>{}(text);
  return static_cast<uint32>(h ^ (h >> 32));
}

template <typename Slot, typename Traits>
class OpenSet {
 public:
  OpenSet() = default;
  ~OpenSet() { std::free(slots_); }
  OpenSet(const OpenSet&) = delete;
  OpenSet& operator=(const OpenSet&) = delete;

  uint32 size() const { return used_; }
  // Slots, empty ones included (0 before the first insertion).
  uint32 slot_count() const { return slot_count_; }
  Slot& at(uint32 s) { return slots_[s]; }
  const Slot& at(uint32 s) const { return slots_[s]; }
  size_t MemoryBytes() const { return size_t{slot_count_} * sizeof(Slot); }

  // The slot holding the entry of `hash` that `match(slot)` accepts, or
  // the empty slot where it would go. REQUIRES: slot_count() > 0.
  template <typename Match>
  uint32 Probe(uint32 hash, Match&& match) const {
    const uint32 mask = slot_count_ - 1;
    for (uint32 s = hash & mask;; s = (s + 1) & mask) {
      if (Traits::IsEmpty(slots_[s]) || match(slots_[s])) return s;
    }
  }

  // The slot of the entry that `match` accepts, or null.
  template <typename Match>
  const Slot* Find(uint32 hash, Match&& match) const {
    if (slot_count_ == 0) return nullptr;
    const Slot& slot = slots_[Probe(hash, match)];
    return Traits::IsEmpty(slot) ? nullptr : &slot;
  }

  // Room for one more entry; false when memory is exhausted (nothing
  // changes then).
  bool ReserveOne() {
    if ((uint64{used_} + 1) * 4 <= uint64{slot_count_} * 3) return true;
    const uint64 next = slot_count_ == 0 ? 64 : uint64{slot_count_} * 2;
    if (next > (uint64{1} << 31)) return false;
    Slot* slots = static_cast<Slot*>(std::calloc(next, sizeof(Slot)));
    if (slots == nullptr) return false;
    const uint32 mask = static_cast<uint32>(next - 1);
    for (uint32 i = 0; i < slot_count_; ++i) {
      if (Traits::IsEmpty(slots_[i])) continue;
      uint32 s = Traits::Hash(slots_[i]) & mask;
      while (!Traits::IsEmpty(slots[s])) s = (s + 1) & mask;
      slots[s] = slots_[i];
    }
    std::free(slots_);
    slots_ = slots;
    slot_count_ = static_cast<uint32>(next);
    return true;
  }

  // Adds `slot`, whose entry is not in the set yet.
  // REQUIRES: ReserveOne() succeeded since the last Insert.
  void Insert(const Slot& slot) {
    const uint32 mask = slot_count_ - 1;
    uint32 s = Traits::Hash(slot) & mask;
    while (!Traits::IsEmpty(slots_[s])) s = (s + 1) & mask;
    slots_[s] = slot;
    ++used_;
  }

  // Removes the entry in slot `s` (as found by Probe): later members of
  // its probe run move into the hole when their home slot allows it.
  void EraseAt(uint32 s) {
    const uint32 mask = slot_count_ - 1;
    uint32 hole = s;
    for (uint32 j = (s + 1) & mask; !Traits::IsEmpty(slots_[j]); j = (j + 1) & mask) {
      const uint32 home = Traits::Hash(slots_[j]) & mask;
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (!stays) {
        slots_[hole] = slots_[j];
        hole = j;
      }
    }
    slots_[hole] = Slot{};
    --used_;
  }

  // Empties the set and frees its slots.
  void Reset() {
    std::free(slots_);
    slots_ = nullptr;
    slot_count_ = used_ = 0;
  }

 private:
  Slot* slots_ = nullptr;
  uint32 slot_count_ = 0;  // a power of two, or 0
  uint32 used_ = 0;
};

}  // namespace kovacore
