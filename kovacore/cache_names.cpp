// NameTable: interned attribute names, an open-addressed set of ids.
#include "kovacore/cache_names.h"

#include <cstdlib>
#include <cstring>

namespace kovacore {

NameTable::~NameTable() {
  for (Entry& e : entries_) std::free(e.text);
}

uint32 NameTable::Find(std::string_view name) const {
  const uint32 hash = HashText(name);
  const Slot* slot = set_.Find(hash, Matches(name, hash));
  return slot == nullptr ? kNone : slot->id;
}

uint32 NameTable::Intern(std::string_view name) {
  const uint32 hash = HashText(name);
  if (const Slot* slot = set_.Find(hash, Matches(name, hash))) {
    AddRef(slot->id);
    return slot->id;
  }
  if (name.size() >= UINT32_MAX || (free_ids_.empty() && entries_.size() >= kMaxId)) return kNone;
  if (!set_.ReserveOne()) return kNone;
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
  set_.Insert(Slot{id, hash});
  return id;
}

void NameTable::Release(uint32 id) {
  Entry& e = entries_[id - 1];
  if (--e.refs != 0) return;
  const std::string_view name(e.text, e.length);
  set_.EraseAt(set_.Probe(HashText(name), [id](const Slot& s) { return s.id == id; }));
  std::free(e.text);
  e = Entry{nullptr, 0, 0};
  if (set_.size() == 0) {
    // The last name went: give all of the table's memory back.
    std::vector<Entry>().swap(entries_);
    std::vector<uint32>().swap(free_ids_);
    set_.Reset();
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
  size_t bytes = entries_.capacity() * sizeof(Entry) + free_ids_.capacity() * sizeof(uint32) + set_.MemoryBytes();
  for (const Entry& e : entries_) {
    if (e.text != nullptr) bytes += e.length + 1;
  }
  return bytes;
}

}  // namespace kovacore
