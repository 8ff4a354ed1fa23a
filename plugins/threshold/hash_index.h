// HashIndex: a small open-addressing table from 64-bit hashes to 32-bit
// values, for the lookups the threshold monitor makes on every change. Its
// slots are one contiguous array of 16 bytes each, so the table a change
// looks into stays in the processor's cache while the daemon's cache data
// streams past; a node-based map would cost a cache miss per node.
//
// Several values may share a hash (callers compare what the value stands
// for). Not thread-safe; filled before use and not changed afterwards.
#pragma once

#include <vector>

#include "system/kiv_types.h"

namespace threshold {

class HashIndex {
 public:
  void Insert(uint64 hash, uint32 value) {
    if ((count_ + 1) * 2 > slots_.size()) Grow();
    Place(hash, value);
    ++count_;
  }

  // Calls visit(value) for every value inserted under `hash`.
  template <typename Visit>
  void ForEach(uint64 hash, Visit visit) const {
    if (slots_.empty()) return;
    const size_t mask = slots_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.used) return;
      if (slot.hash == hash) visit(slot.value);
    }
  }

 private:
  struct Slot {
    uint64 hash = 0;
    uint32 value = 0;
    uint32 used = 0;
  };

  void Place(uint64 hash, uint32 value) {
    const size_t mask = slots_.size() - 1;
    size_t i = hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = Slot{hash, value, 1};
  }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 16 : old.size() * 2, Slot{});
    for (const Slot& s : old) {
      if (s.used) Place(s.hash, s.value);
    }
  }

  std::vector<Slot> slots_;
  size_t count_ = 0;
};

}  // namespace threshold
