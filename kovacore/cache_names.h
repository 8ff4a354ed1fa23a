// NameTable: the attribute names of one cache, each held once.
//
// Containers refer to an attribute's name by a 32-bit id; a name shared by
// many containers ("state", "load") costs its text once and four bytes per
// attribute. Ids are counted references: Intern and AddRef take one, Release
// gives one back, and a name whose last reference goes is freed and its id
// reused. Texts are NUL-terminated and stay where they are until freed.
// Not thread-safe; the cache serialises use.
#pragma once

#include <string_view>
#include <vector>

#include "kovacore/cache_hash_set.h"
#include "system/kiv_types.h"

namespace kovacore {

class NameTable {
 public:
  static constexpr uint32 kNone = 0;  // never a valid id
  // Ids stay below 2^27, so an owner can keep a few bits of its own beside
  // one in a 32-bit word; more distinct names than that fail as exhausted
  // memory does.
  static constexpr uint32 kMaxId = (1u << 27) - 1;

  NameTable() = default;
  ~NameTable();
  NameTable(const NameTable&) = delete;
  NameTable& operator=(const NameTable&) = delete;

  // The id of `name`, or kNone when no attribute has it.
  uint32 Find(std::string_view name) const;
  // The id of `name` with one more reference, added when new. kNone when
  // memory is exhausted (nothing changes then).
  uint32 Intern(std::string_view name);
  // REQUIRES: `id` is held.
  void AddRef(uint32 id) { ++entries_[id - 1].refs; }
  void Release(uint32 id);

  // REQUIRES: `id` is held.
  const char* c_str(uint32 id) const { return entries_[id - 1].text; }
  std::string_view view(uint32 id) const { return {entries_[id - 1].text, entries_[id - 1].length}; }

  // Names held.
  uint32 size() const { return set_.size(); }
  // Heap bytes of the table and its texts.
  size_t MemoryBytes() const;

 private:
  struct Entry {
    char* text;     // null when the id is free
    uint32 length;
    uint32 refs;
  };
  struct Slot {
    uint32 id = kNone;  // kNone: empty
    uint32 hash = 0;
  };
  struct SlotTraits {
    static bool IsEmpty(const Slot& s) { return s.id == kNone; }
    static uint32 Hash(const Slot& s) { return s.hash; }
  };

  // Accepts the slot of `name` (whose hash is `hash`).
  auto Matches(std::string_view name, uint32 hash) const {
    return [this, name, hash](const Slot& s) {
      return s.hash == hash && view(s.id) == name;
    };
  }

  std::vector<Entry> entries_;  // id - 1 -> entry
  std::vector<uint32> free_ids_;
  OpenSet<Slot, SlotTraits> set_;
};

}  // namespace kovacore
