// HashIndex: a small open-addressing table from 64-bit hashes to 32-bit
// values, for the lookups the threshold monitor makes on every change, and
// HashText, the hash of the names and paths it looks up.
//
// A slot is 8 bytes (the hash's upper half as a tag and the value), all in
// one array at most half full, so the part of the table a change looks into
// is one or two cache lines and most of the table stays in the processor's
// cache while the daemon's cache data streams past.
//
// Several values may share a hash, and a value may be visited for another
// hash that shares its tag and probe sequence: callers compare what the
// value stands for before they act on it. Not thread-safe; filled before use
// and not changed afterwards.
#pragma once

#include <cstring>
#include <vector>

#include "system/kiv_types.h"

namespace threshold {

// The hash of `n` bytes of text, a word at a time: names and paths are short
// and every change is hashed on the worker thread, so the last word is read
// whole (overlapping the one before it) rather than byte by byte.
inline uint64 HashText(const char* text, size_t n) {
  const auto load8 = [](const char* p) {
    uint64 w;
    std::memcpy(&w, p, 8);
    return w;
  };
  const auto mix = [](uint64 x) {
    x *= 0xff51afd7ed558ccdull;
    return x ^ (x >> 32);
  };
  uint64 h = 0x9e3779b97f4a7c15ull ^ (static_cast<uint64>(n) * 0xc4ceb9fe1a85ec53ull);
  size_t i = 0;
  for (; i + 8 < n; i += 8) h = mix(h ^ load8(text + i));
  uint64 last = 0;
  if (n >= 8) {
    last = load8(text + n - 8);
  } else if (n >= 4) {
    uint32 a, b;
    std::memcpy(&a, text, 4);
    std::memcpy(&b, text + n - 4, 4);
    last = a | (static_cast<uint64>(b) << 32);
  } else if (n > 0) {
    const auto byte = [&](size_t k) { return static_cast<uint64>(static_cast<unsigned char>(text[k])); };
    last = byte(0) | (byte(n / 2) << 8) | (byte(n - 1) << 16);
  }
  h = mix(h ^ last);
  h *= 0xc4ceb9fe1a85ec53ull;
  return h ^ (h >> 29);
}

// One hash of two hashes, e.g. of an attribute name and a container path.
inline uint64 HashPair(uint64 first, uint64 second) {
  uint64 h = (first * 0x9e3779b97f4a7c15ull) ^ second;
  h *= 0xff51afd7ed558ccdull;
  return h ^ (h >> 32);
}

// Whether `n` bytes at `a` and `b` are equal, a word at a time and inline:
// the texts compared per change are short.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  const auto load8 = [](const char* p) {
    uint64 w;
    std::memcpy(&w, p, 8);
    return w;
  };
  if (n >= 8) {
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  return n == 0 || std::memcmp(a, b, n) == 0;
}

class HashIndex {
 public:
  // A table of `spread` slots per value (a power of two, at least 2): the
  // sparser, the shorter the walk of a lookup.
  explicit HashIndex(size_t spread = 2) : spread_(spread) {}

  void Insert(uint64 hash, uint32 value) {
    entries_.push_back(Entry{hash, value});
    filter_.clear();
    if (entries_.size() * spread_ > slots_.size()) {
      Rebuild();
    } else {
      Place(entries_.back());
    }
  }

  // The first value inserted under `hash` for which found(value) holds (a
  // value inserted under another hash may be offered too); false if none.
  template <typename Found>
  bool FindIf(uint64 hash, Found found) const {
    if (slots_.empty()) return false;
    const uint32 tag = Tag(hash);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot slot = slots_[i];
      if (slot.value == 0) return false;
      if (slot.tag == tag && found(slot.value - 1)) return true;
    }
  }

  // Builds a bit filter of 16 bits per value beside the table, so that most
  // lookups of a hash that is not there end with one bit test (about one in
  // sixteen goes on into the table). For tables that are mostly missed.
  void BuildFilter() {
    size_t words = 8;
    while (words * 64 < entries_.size() * 16) words *= 2;
    filter_.assign(words, 0);
    filter_mask_ = words - 1;
    for (const Entry& e : entries_) filter_[(e.hash >> filter_shift_) & filter_mask_] |= 1ull << (e.hash & 63);
  }

  // Calls visit(value) for every value inserted under `hash` (and, rarely,
  // for one inserted under another hash).
  template <typename Visit>
  void ForEach(uint64 hash, Visit visit) const {
    if (slots_.empty()) return;
    if (!filter_.empty() && (filter_[(hash >> filter_shift_) & filter_mask_] & (1ull << (hash & 63))) == 0) return;
    const uint32 tag = Tag(hash);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot slot = slots_[i];
      if (slot.value == 0) return;
      if (slot.tag == tag) visit(slot.value - 1);
    }
  }

 private:
  struct Slot {
    uint32 tag = 0;
    uint32 value = 0;  // the value + 1; 0 is an empty slot
  };
  struct Entry {
    uint64 hash;
    uint32 value;
  };

  static uint32 Tag(uint64 hash) { return static_cast<uint32>(hash >> 32); }

  void Place(const Entry& e) {
    size_t i = e.hash & mask_;
    while (slots_[i].value != 0) i = (i + 1) & mask_;
    slots_[i] = Slot{Tag(e.hash), e.value + 1};
  }

  // A slot holds only the upper half of its hash, so the table is rebuilt
  // from the full hashes kept beside it, in the order they came.
  void Rebuild() {
    size_t size = 16;
    while (size < entries_.size() * spread_) size *= 2;
    slots_.assign(size, Slot{});
    mask_ = size - 1;
    for (const Entry& e : entries_) Place(e);
  }

  // The filter's word from bits the table's slot index rarely uses.
  static constexpr int filter_shift_ = 40;

  size_t spread_;
  std::vector<Slot> slots_;
  size_t mask_ = 0;
  std::vector<Entry> entries_;  // every insertion, for rebuilding
  std::vector<uint64> filter_;  // empty: no filter
  size_t filter_mask_ = 0;
};

}  // namespace threshold
