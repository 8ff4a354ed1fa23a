// The attribute table of one container, against a model: random inserts,
// lookups and removals across the switch from linear search to the index,
// growth and shrinking, with short and long names.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>

#include "kovacore/cache_attributes.h"

namespace {

using kovacore::AttributeEntry;
using kovacore::AttributeTable;
using kovacore::IncomingValue;

IncomingValue Number(uint64 n) {
  IncomingValue v;
  v.type = kivVariantUnsigned;
  v.bits = n;
  return v;
}

void ExpectMatches(AttributeTable& table, const std::unordered_map<std::string, uint64>& model) {
  ASSERT_EQ(table.size(), model.size());
  size_t walked = 0;
  for (AttributeEntry& e : table) {
    auto it = model.find(std::string(e.name.view()));
    ASSERT_NE(it, model.end()) << e.name.view();
    EXPECT_TRUE(e.value.Equals(Number(it->second))) << e.name.view();
    EXPECT_EQ(std::string(e.name.c_str()), it->first);  // NUL-terminated in place
    ++walked;
  }
  EXPECT_EQ(walked, model.size());
  for (const auto& [name, value] : model) {
    AttributeEntry* e = table.Find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_TRUE(e->value.Equals(Number(value)));
  }
}

std::string NameOf(uint32 k) {
  // Every fifth name is longer than fits inline.
  std::string name = "attr" + std::to_string(k);
  if (k % 5 == 0) name += std::string(20, '_');
  return name;
}

TEST(AttributeTable, RandomOperationsMatchAModel) {
  for (uint32 key_space : {6u, 40u, 3000u}) {
    std::mt19937 rng(key_space);
    AttributeTable table;
    std::unordered_map<std::string, uint64> model;
    for (int i = 0; i < 20000; ++i) {
      const std::string name = NameOf(rng() % key_space);
      // Phases of mostly inserting and mostly removing, so the table grows
      // past its index threshold and shrinks back below it.
      const bool grow_phase = (i / 2500) % 2 == 0;
      const uint32 op = rng() % 10;
      if (op < (grow_phase ? 7u : 3u)) {
        bool inserted = false;
        AttributeEntry* e = table.FindOrInsert(name, inserted);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(inserted, model.count(name) == 0) << name;
        ASSERT_TRUE(e->value.Store(Number(i)));
        model[name] = static_cast<uint64>(i);
      } else if (op < 9) {
        EXPECT_EQ(table.Remove(name), model.erase(name) == 1) << name;
      } else {
        EXPECT_EQ(table.Find(name) != nullptr, model.count(name) == 1) << name;
      }
      if (i % 997 == 0) ExpectMatches(table, model);
    }
    ExpectMatches(table, model);
    // Emptying frees everything.
    for (const auto& [name, value] : model) EXPECT_TRUE(table.Remove(name));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(table.MemoryBytes(), 0u);
  }
}

TEST(AttributeTable, ALargeContainerStaysCompact) {
  AttributeTable table;
  for (uint32 k = 0; k < 100000; ++k) {
    bool inserted = false;
    char name[16];
    std::snprintf(name, sizeof name, "a%07u", k);
    ASSERT_NE(table.FindOrInsert(name, inserted), nullptr);
    ASSERT_TRUE(inserted);
  }
  // 32-byte entries with growth headroom plus 4-byte index slots.
  EXPECT_LE(table.MemoryBytes() / table.size(), 64u);
  for (uint32 k = 0; k < 100000; k += 2) {
    char name[16];
    std::snprintf(name, sizeof name, "a%07u", k);
    ASSERT_TRUE(table.Remove(name));
  }
  EXPECT_EQ(table.size(), 50000u);
  EXPECT_EQ(table.Find("a0000002"), nullptr);
  EXPECT_NE(table.Find("a0000003"), nullptr);
}

}  // namespace
