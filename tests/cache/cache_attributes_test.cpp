// The packed attribute table of one container and the name table it draws
// on, against a model: random inserts, deletes and changes of type across
// the switch from scanning the keys to the index (and from 1- to 2-byte
// index slots), growth and shrinking, with short and long names shared
// between containers, and values of every type and inline length, whose
// codes share a word with the name id.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>

#include "kovacore/cache_attributes.h"

namespace {

using kovacore::AttributeTable;
using kovacore::CacheValue;
using kovacore::IncomingValue;
using kovacore::NameTable;

// A value of one of several types and sizes, chosen by `n`; the model
// keeps the same IncomingValue (its texts live in `texts`).
struct ModelValue {
  kivVariantType type;
  uint64 bits;
  uint32 message;
  std::string text;
  std::string pack;  // the stored encoding of a string pack
};

ModelValue MakeValue(uint32 n) {
  // Texts around the inline limits (8 bytes, 4 after a message number).
  const std::string text(n % 13, static_cast<char>('a' + n % 26));
  switch (n % 9) {
    case 0: return {kivVariantUnsigned, n * 0x9E3779B97F4A7C15ull, 0, "", ""};
    case 1: return {kivVariantDouble, 0x8000000000000000ull ^ n, 0, "", ""};
    case 2: return {kivVariantString, 0, 0, text, ""};
    case 3: return {kivVariantStringMsg, 0, n, text.substr(0, n % 7), ""};
    case 4: return {kivVariantEmpty, 0, 0, "", ""};
    case 5: return {kivVariantInteger, ~uint64{0} - n, 0, "", ""};
    case 6: return {kivVariantStringPackMsg, 0, ~n, text.substr(0, n % 7), ""};
    case 7: {
      std::string pack;
      for (uint32 k = 0; k < n % 4; ++k) kovacore::AppendPackString(pack, text.substr(std::min<size_t>(k, text.size())));
      if (pack.empty()) pack.assign(4, '\0');  // no strings
      return {kivVariantStringPack, 0, 0, "", pack};
    }
    default: return {kivVariantBool, n & 1, 0, "", ""};
  }
}

IncomingValue In(const ModelValue& m) {
  IncomingValue v;
  v.type = m.type;
  v.bits = m.bits;
  v.message = m.message;
  v.text = m.text;
  v.pack = m.pack;
  return v;
}

using Model = std::map<std::string, ModelValue>;

void ExpectMatches(AttributeTable& table, const NameTable& names, const Model& model) {
  ASSERT_EQ(table.size(), model.size());
  for (uint32 i = 0; i < table.size(); ++i) {
    const std::string name(names.view(table.name_id(i)));
    EXPECT_EQ(std::string(names.c_str(table.name_id(i))), name);  // NUL-terminated in place
    auto it = model.find(name);
    ASSERT_NE(it, model.end()) << name;
    EXPECT_TRUE(table.value(i).Equals(In(it->second))) << name;
  }
  for (const auto& [name, value] : model) {
    const uint32 i = table.Find(names, name);
    ASSERT_NE(i, AttributeTable::kNone) << name;
    EXPECT_TRUE(table.value(i).Equals(In(value))) << name;
  }
}

std::string NameOf(uint32 k) {
  // Every fifth name is long.
  std::string name = "attr" + std::to_string(k);
  if (k % 5 == 0) name += std::string(20, '_');
  return name;
}

TEST(AttributeTable, RandomOperationsMatchAModel) {
  // Up to 128 attributes a container has no index: 200 names cross that
  // limit both ways, 3000 the 1-byte slots.
  for (uint32 key_space : {6u, 40u, 200u, 3000u}) {
    std::mt19937 rng(key_space);
    NameTable names;
    // Two containers drawing on the same names, so names are shared and a
    // name outlives its removal from one of them.
    AttributeTable tables[2];
    Model models[2];
    for (int i = 0; i < 30000; ++i) {
      const uint32 t = rng() % 2;
      const std::string name = NameOf(rng() % key_space);
      // Phases of mostly inserting and mostly removing, so the table grows
      // past its index thresholds and shrinks back below them.
      const bool grow_phase = (i / 3000) % 2 == 0;
      const uint32 op = rng() % 10;
      if (op < (grow_phase ? 7u : 3u)) {
        bool inserted = false;
        // Any guess of the index is safe: right, wrong or past the end; so
        // is any expected name, which is claimed absent only when it is (as
        // often right as wrong), and any size to grow to.
        AttributeTable::Hint hint;
        hint.index = static_cast<uint32>(rng() % (models[t].size() + 2));
        const uint32 expect = rng() % 4;
        const uint32 other_id = tables[1 - t].size() == 0 ? NameTable::kNone
                                                          : tables[1 - t].name_id(rng() % tables[1 - t].size());
        hint.name_id = expect == 0 ? NameTable::kNone : expect == 1 ? names.Find(name) : other_id;
        if (hint.name_id != NameTable::kNone) {
          hint.absent = models[t].count(std::string(names.view(hint.name_id))) == 0 && rng() % 2 == 0;
        }
        hint.grow_to = rng() % 3 == 0 ? static_cast<uint32>(rng() % 300) : 0;
        const uint32 index = tables[t].FindOrInsert(names, name, inserted, hint);
        ASSERT_NE(index, AttributeTable::kNone);
        EXPECT_EQ(inserted, models[t].count(name) == 0) << name;
        const ModelValue v = MakeValue(rng());  // a change of type as often as not
        ASSERT_TRUE(tables[t].value(index).Store(In(v)));
        models[t][name] = v;
      } else if (op < 9) {
        const uint32 index = tables[t].Find(names, name);
        EXPECT_EQ(index != AttributeTable::kNone, models[t].count(name) == 1) << name;
        EXPECT_EQ(tables[t].Remove(names, name), models[t].erase(name) == 1) << name;
      } else {
        EXPECT_EQ(tables[t].Find(names, name) != AttributeTable::kNone, models[t].count(name) == 1) << name;
      }
      if (i % 997 == 0) {
        ExpectMatches(tables[0], names, models[0]);
        ExpectMatches(tables[1], names, models[1]);
        Model both = models[0];
        both.insert(models[1].begin(), models[1].end());
        EXPECT_EQ(names.size(), both.size());  // a name lives while some table holds it
      }
    }
    ExpectMatches(tables[0], names, models[0]);
    ExpectMatches(tables[1], names, models[1]);
    // Emptying frees everything, names included.
    for (const auto& [name, value] : models[0]) EXPECT_TRUE(tables[0].Remove(names, name));
    tables[1].Clear(names);
    EXPECT_EQ(tables[0].size(), 0u);
    EXPECT_EQ(tables[0].MemoryBytes(), 0u);
    EXPECT_EQ(tables[1].MemoryBytes(), 0u);
    EXPECT_EQ(names.size(), 0u);
    EXPECT_EQ(names.MemoryBytes(), 0u);
  }
}

TEST(AttributeTable, ALargeContainerStaysCompactAndCorrect) {
  NameTable names;
  AttributeTable table;
  // Past the 1-byte and the 2-byte slot widths.
  constexpr uint32 kCount = 70000;
  char name[16];
  for (uint32 k = 0; k < kCount; ++k) {
    bool inserted = false;
    std::snprintf(name, sizeof name, "a%07u", k);
    const uint32 i = table.FindOrInsert(names, name, inserted);
    ASSERT_NE(i, AttributeTable::kNone);
    ASSERT_TRUE(inserted);
    IncomingValue v;
    v.type = kivVariantInteger;
    v.bits = k;
    ASSERT_TRUE(table.value(i).Store(v));
  }
  // 12 bytes an attribute, 4-byte index slots, a quarter of headroom.
  EXPECT_LE(table.MemoryBytes() / table.size(), 25u);
  for (uint32 k = 0; k < kCount; k += 2) {
    std::snprintf(name, sizeof name, "a%07u", k);
    ASSERT_TRUE(table.Remove(names, name));
  }
  EXPECT_EQ(table.size(), kCount / 2);
  EXPECT_EQ(table.Find(names, "a0000002"), AttributeTable::kNone);
  for (uint32 k = 1; k < kCount; k += 2) {
    std::snprintf(name, sizeof name, "a%07u", k);
    const uint32 i = table.Find(names, name);
    ASSERT_NE(i, AttributeTable::kNone) << name;
    IncomingValue v;
    v.type = kivVariantInteger;
    v.bits = k;
    EXPECT_TRUE(table.value(i).Equals(v)) << name;
  }
  table.Clear(names);
  EXPECT_EQ(names.size(), 0u);
}

}  // namespace
