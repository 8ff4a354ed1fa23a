// The replay in runs (EnumerateToReplay): the same containers and
// attributes in the same order as the replay through variants, and each
// attribute's packet encoded from the cache's view byte for byte as from a
// variant filled from the cache.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kovacore/cache_value.h"
#include "kovacore/packets.h"
#include "tests/cache/cache_test_support.h"

namespace cachetest {
namespace {

// Records a replay in runs: "C path" per creation, and per attribute its
// packet encoded from the view (which must match its size) and the runs'
// lengths.
class RunRecorder : public IKOVACacheReplay {
 public:
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  void cacheCreateContainer(const char* path) override { lines.push_back("C " + std::string(path)); }
  void cacheDeleteContainer(const char*) override { ADD_FAILURE() << "a replay deletes nothing"; }
  void cacheSetAttribute(const char*, const char*, IKIVVariant*) override {
    ADD_FAILURE() << "a replay in runs sets nothing one by one";
  }
  void cacheDeleteAttribute(const char*, const char*) override { ADD_FAILURE() << "a replay deletes nothing"; }
  void cacheReplayAttributes(const char* path, uint32 path_length, const kovaCacheAttribute* attributes,
                             uint32 count) override {
    EXPECT_EQ(std::string(path).size(), path_length);
    runs.push_back(count);
    for (uint32 i = 0; i < count; ++i) {
      const kovaCacheAttribute& a = attributes[i];
      lines.push_back("S " + std::string(path) + " " + std::string(a.name));
      std::vector<uint8> packet;
      kovaAppendSetAttributePacket(packet, std::string_view(path, path_length), a);
      EXPECT_EQ(packet.size(), kovaSizeSetAttributePacket(std::string_view(path, path_length), a));
      packets.push_back(std::move(packet));
    }
  }

  std::vector<std::string> lines;
  std::vector<std::vector<uint8>> packets;
  std::vector<uint32> runs;
};

// Every type, and texts on both sides of what is stored inline (8 bytes
// of a string, 4 of a message's text) and far out of line.
std::vector<Ref<IKIVVariant>> EveryKindOfValue() {
  std::vector<Ref<IKIVVariant>> values;
  auto add = [&](auto&& set) {
    values.push_back(NewVariant());
    set(values.back().get());
  };
  add([](IKIVVariant* v) { v->SetEmpty(); });
  add([](IKIVVariant* v) { v->SetBool(false); });
  add([](IKIVVariant* v) { v->SetBool(true); });
  for (int64 i : {std::numeric_limits<int64>::min(), int64{-1}, int64{0}, int64{0x0102030405060708}}) {
    add([i](IKIVVariant* v) { v->SetInteger(i); });
  }
  for (uint64 u : {uint64{0}, uint64{1}, std::numeric_limits<uint64>::max()}) {
    add([u](IKIVVariant* v) { v->SetUnsigned(u); });
  }
  for (double d : {0.0, -0.0, -1.5e300, std::numeric_limits<double>::infinity(), std::nan("")}) {
    add([d](IKIVVariant* v) { v->SetDouble(d); });
  }
  for (size_t n : {0, 1, 7, 8, 9, 31, 4096, 70000}) {
    const std::string text(n, static_cast<char>('a' + n % 26));
    add([&](IKIVVariant* v) { v->SetString(text.data(), static_cast<int>(text.size())); });
    add([&](IKIVVariant* v) { v->SetStringMsg(text.c_str(), static_cast<uint32>(0xA0B0C0D0u + n)); });
    add([&](IKIVVariant* v) { v->SetStringPackMsg(text.c_str(), static_cast<uint32>(n)); });
  }
  for (size_t n : {3, 4, 5}) {
    const std::string text(n, 'm');
    add([&](IKIVVariant* v) { v->SetStringMsg(text.c_str(), 7); });
  }
  add([](IKIVVariant* v) { v->SetString("gr\xC3\xBC\xC3\x9F", -1); });
  for (const std::vector<std::string>& items :
       {std::vector<std::string>{}, {""}, {"one", ""}, {"", "", ""}, {"a", std::string(5000, 'p'), "c"}}) {
    values.push_back(Pack(items));
  }
  return values;
}

TEST(CacheReplayRuns, EachAttributeEncodesAsFromAVariantInTheReplaysOrder) {
  auto cache = NewCache();
  const auto values = EveryKindOfValue();
  // One container with every value; one with more attributes than a run
  // (and an index); a deeper one; one created with no attributes.
  std::vector<std::pair<std::string, std::string>> set;  // path, name
  auto put = [&](const std::string& path, const std::string& name, IKIVVariant* value) {
    ASSERT_TRUE(cache->SetAttribute(path.c_str(), name.c_str(), value));
    set.emplace_back(path, name);
  };
  for (size_t i = 0; i < values.size(); ++i) put("every", "v" + std::to_string(i), values[i].get());
  for (size_t i = 0; i < 300; ++i) put("wide.c1", "a" + std::to_string(i), values[i % values.size()].get());
  put("wide.c1.deep", "x", values[5].get());
  ASSERT_TRUE(cache->CreateContainer("empty"));
  ASSERT_TRUE(cache->SetAttribute("", "at-root", values[9].get()));

  Recorder through_variants;
  ASSERT_TRUE(cache->EnumerateToContext(&through_variants));
  RunRecorder in_runs;
  ASSERT_TRUE(cache->EnumerateToReplay(&in_runs));

  // The same reports in the same order.
  Lines expected;
  for (const std::string& line : through_variants.lines) {
    expected.push_back(line[0] == 'S' ? line.substr(0, line.find('=')) : line);
  }
  EXPECT_EQ(in_runs.lines, expected);
  for (uint32 run : in_runs.runs) EXPECT_LE(run, 128u);

  // Each packet as the variant encoder writes it from what the cache holds.
  size_t k = 0;
  for (const std::string& line : in_runs.lines) {
    if (line[0] != 'S') continue;
    const size_t space = line.find(' ', 2);
    const std::string path = line.substr(2, space - 2);
    const std::string name = line.substr(space + 1);
    auto value = NewVariant();
    ASSERT_TRUE(cache->GetAttribute(path.c_str(), name.c_str(), value.get()));
    std::vector<uint8> want;
    ASSERT_TRUE(kovaAppendSetAttributePacket(want, path.c_str(), name.c_str(), value.get()));
    ASSERT_LT(k, in_runs.packets.size());
    EXPECT_EQ(in_runs.packets[k], want) << path << " " << name << " " << Formatted(value.get());
    ++k;
  }
  EXPECT_EQ(k, set.size() + 1);
}

// A stored text with a NUL inside (only another implementation's variant
// could hand the cache one) is viewed and encoded as the variant it is
// copied into holds it: up to the NUL, inline or on the heap.
TEST(CacheReplayRuns, StoredTextsWithANulEncodeAsTheVariantsTheyAreCopiedInto) {
  using kovacore::CacheValue;
  using kovacore::IncomingValue;
  const std::vector<std::string> texts = {std::string("ab\0cd", 5), std::string("\0", 1),
                                          std::string("abcdefg\0", 8), std::string("a\0b", 3),
                                          std::string(20, 'h') + '\0' + std::string(20, 't')};
  for (kivVariantType type : {kivVariantString, kivVariantStringMsg, kivVariantStringPackMsg, kivVariantStringPack}) {
    for (const std::string& text : texts) {
      SCOPED_TRACE(std::to_string(type) + " " + std::to_string(text.size()));
      uint32 key = 0;
      uint64 payload = 0;
      CacheValue stored(key, payload);
      IncomingValue in;
      in.type = type;
      in.message = 0x01020304;
      in.text = text;
      std::string pack;
      if (type == kivVariantStringPack) {
        kovacore::AppendPackString(pack, "x");
        kovacore::AppendPackString(pack, text);
        in.text = {};
        in.pack = pack;
      }
      ASSERT_TRUE(stored.Store(in));
      kovaCacheAttribute view;
      view.name = "n";
      stored.ViewTo(view);
      auto value = NewVariant();
      kovacore::ValueWriter writer;
      ASSERT_TRUE(stored.CopyTo(value.get(), writer));
      std::vector<uint8> got, want;
      kovaAppendSetAttributePacket(got, "p", view);
      ASSERT_TRUE(kovaAppendSetAttributePacket(want, "p", "n", value.get()));
      EXPECT_EQ(got, want);
      stored.Clear();
    }
  }
}

}  // namespace
}  // namespace cachetest
