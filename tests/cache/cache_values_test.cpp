// Values stored in the cache come back exactly: every wire type, at the
// edges of its range and of the inline storage, through GetAttribute and
// through a replay.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

#include "tests/cache/cache_test_support.h"

using namespace cachetest;

namespace {

// Checks that a cache returns each stored value with its type and content intact. AllValues builds
// one list of labelled variants that the first two tests share: one stores them side by side under
// their labels, the other pushes them through a single attribute, forwards and then backwards.
// Results are read with GetAttribute and also taken from the reports that the cache makes to a
// Recorder. The last test turns from values to names and stores small integers to tell the entries
// apart.
struct ValueCase {
  // Doubles as the attribute name in the first test, so two cases with one label would overwrite
  // each other and fail the size check on the replay.
  std::string label;
  Ref<IKIVVariant> value;
};

std::vector<ValueCase> AllValues() {
  std::vector<ValueCase> cases;
  auto add = [&](std::string label, const std::function<void(IKIVVariant*)>& set) {
    auto v = NewVariant();
    set(v.get());
    cases.push_back({std::move(label), std::move(v)});
  };
  add("empty", [](IKIVVariant* v) { v->SetEmpty(); });
  add("true", [](IKIVVariant* v) { v->SetBool(true); });
  add("false", [](IKIVVariant* v) { v->SetBool(false); });
  add("int64 min", [](IKIVVariant* v) { v->SetInteger(std::numeric_limits<int64>::min()); });
  add("int64 max", [](IKIVVariant* v) { v->SetInteger(std::numeric_limits<int64>::max()); });
  add("int64 -1", [](IKIVVariant* v) { v->SetInteger(-1); });
  add("uint64 max", [](IKIVVariant* v) { v->SetUnsigned(std::numeric_limits<uint64>::max()); });
  add("uint64 0", [](IKIVVariant* v) { v->SetUnsigned(0); });
  add("double pi", [](IKIVVariant* v) { v->SetDouble(3.141592653589793); });
  add("double -0", [](IKIVVariant* v) { v->SetDouble(-0.0); });
  add("double nan", [](IKIVVariant* v) { v->SetDouble(std::numeric_limits<double>::quiet_NaN()); });
  add("double -inf", [](IKIVVariant* v) { v->SetDouble(-std::numeric_limits<double>::infinity()); });
  add("double denormal", [](IKIVVariant* v) { v->SetDouble(std::numeric_limits<double>::denorm_min()); });
  for (size_t n : {0, 1, 7, 8, 9, 13, 14, 15, 16, 255, 4096, 100000}) {
    std::string s(n, 'a');
    // Cycling letters instead of one repeated character make a shifted byte visible, because
    // neighbouring positions always differ.
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    add("string " + std::to_string(n), [s](IKIVVariant* v) { v->SetString(s.data(), static_cast<int>(s.size())); });
  }
  add("string utf-8", [](IKIVVariant* v) { v->SetString("gr\xc3\xbc\xc3\x9f dich \xe2\x82\xac", -1); });
  for (size_t n : {0, 3, 4, 5, 8, 9, 300}) {
    const std::string s(n, 'm');
    // 4000000000 is above 2147483647, so a number that passed through a signed 32-bit integer
    // would not come back equal.
    add("message " + std::to_string(n), [s](IKIVVariant* v) { v->SetStringMsg(s.c_str(), 4000000000u); });
    add("pack message " + std::to_string(n), [s](IKIVVariant* v) { v->SetStringPackMsg(s.c_str(), 7); });
  }
  const std::vector<std::vector<std::string>> packs = {
      {}, {""}, {"one"}, {"a", "", "c"}, {std::string(40, 'x'), "y", std::string(1000, 'z')}};
  for (size_t i = 0; i < packs.size(); ++i) {
    cases.push_back({"pack " + std::to_string(i), Pack(packs[i])});
  }
  return cases;
}

TEST(CacheValues, EveryTypeIsStoredAndReadBackExactly) {
  auto cache = NewCache();
  const std::vector<ValueCase> cases = AllValues();
  for (size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(cache->SetAttribute("v", cases[i].label.c_str(), cases[i].value.get())) << cases[i].label;
  }
  // One variant takes all the results, so each read also has to replace whatever type the previous
  // one left in it.
  auto out = NewVariant();
  for (const ValueCase& c : cases) {
    ASSERT_TRUE(cache->GetAttribute("v", c.label.c_str(), out.get())) << c.label;
    EXPECT_EQ(out->GetType(), c.value->GetType()) << c.label;
    // Equals has to accept the stored NaN too, which a plain == on doubles would reject.
    EXPECT_TRUE(out->Equals(c.value.get())) << c.label << ": " << Formatted(out.get());
  }

  // A replay hands out the same values; one variant object serves them all.
  struct Checker : Recorder {
    std::map<std::string, std::string> got;
    std::set<IKIVVariant*> variants;
    const std::vector<ValueCase>* cases = nullptr;
    int mismatches = 0;
    void cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) override {
      // The pointer is kept only to count distinct objects. The value itself is copied out as
      // text, because the next report reuses the variant.
      variants.insert(value);
      for (const ValueCase& c : *cases) {
        if (c.label == name && !value->Equals(c.value.get())) ++mismatches;
      }
      got[name] = Formatted(value);
    }
  } checker;
  checker.cases = &cases;
  ASSERT_TRUE(cache->EnumerateToContext(&checker));
  EXPECT_EQ(checker.got.size(), cases.size());
  EXPECT_EQ(checker.mismatches, 0);
  EXPECT_EQ(checker.variants.size(), 1u);
}

TEST(CacheValues, OverwritingAcrossTypesKeepsOnlyTheNewValue) {
  // Walks one attribute through every value, so each kind of storage (inline,
  // heap text, pack block) replaces each other kind; ASan finds leaks and
  // stale reads.
  auto cache = NewCache();
  Recorder rec;
  cache->SetContext(&rec);
  const std::vector<ValueCase> cases = AllValues();
  auto out = NewVariant();
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      // Round 0 walks up and round 1 walks back down, so the members of each neighbouring pair
      // replace each other in both directions.
      const ValueCase& c = cases[round == 0 ? i : cases.size() - 1 - i];
      ASSERT_TRUE(cache->SetAttribute("w", "x", c.value.get()));
      ASSERT_TRUE(cache->GetAttribute("w", "x", out.get()));
      EXPECT_TRUE(out->Equals(c.value.get())) << c.label;
    }
  }
  EXPECT_EQ(cache->GetAttributeCount(), 1u);
  // Every step changed the value (neighbours always differ) except the
  // turn-around, where the same value is set twice.
  const Lines reports = rec.Take();
  EXPECT_EQ(reports.front(), "C w");
  // With 45 cases that is one container line, 45 sets on the way up and 44 on the way down, 90 in
  // all. Setting an equal value makes no report.
  EXPECT_EQ(reports.size(), 1 + 2 * cases.size() - 1);
}

TEST(CacheValues, NamesOfEveryLengthAreKeptApart) {
  auto cache = NewCache();
  std::vector<std::string> names;
  for (size_t n : {0, 1, 7, 8, 14, 15, 16, 17, 64, 5000}) names.push_back(std::string(n, 'n'));
  names.push_back("n.with.dots");
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(cache->SetAttribute("c", names[i].c_str(), Int(static_cast<int64>(i)).get()));
  }
  EXPECT_EQ(cache->GetAttributeCount(), names.size());
  EXPECT_FALSE(cache->HasContainer("c.n"));  // a dotted name is a name, not a path
  auto out = NewVariant();
  for (size_t i = 0; i < names.size(); ++i) {
    ASSERT_TRUE(cache->GetAttribute("c", names[i].c_str(), out.get())) << names[i].size();
    // Starts at a value that no entry stores.
    int64 got = -1;
    EXPECT_TRUE(out->GetInteger(got));
    EXPECT_EQ(got, static_cast<int64>(i));
  }
  Recorder rec;
  ASSERT_TRUE(cache->EnumerateToContext(&rec));
  std::set<std::string> seen;
  for (const std::string& line : rec.lines) {
    // "S c " takes four characters, so the name starts at 4 and ends before the '='. For the empty
    // name the '=' is itself at 4, which gives length 0. This works because no name in the list
    // contains '='.
    if (line[0] == 'S') seen.insert(line.substr(4, line.find('=') - 4));
  }
  EXPECT_EQ(seen, std::set<std::string>(names.begin(), names.end()));
}

}  // namespace
