// The cache's tree and its reports: what each change reports and in which
// order, what it does not report, deletion of subtrees, path normalisation,
// replays, and refusal of bad calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <stdexcept>

#include "system/kiv_module.h"
#include "tests/support/trace_capture.h"
#include "tests/cache/cache_test_support.h"

using namespace cachetest;

namespace {

// Gives each test an empty cache that already reports to rec_. Tests look at the reports through
// Take, which hands over the lines since the last call and clears them.
class CacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache_ = NewCache();
    // A fatal failure here makes gtest skip the test body, which would otherwise use a null cache.
    ASSERT_TRUE(cache_);
    cache_->SetContext(&rec_);
  }

  Ref<IKOVACache> cache_;
  Recorder rec_;
};

TEST_F(CacheTest, SetAttributeCreatesMissingParentsFirst) {
  auto one = Int(1);
  EXPECT_TRUE(cache_->SetAttribute("a.b.c", "x", one.get()));
  // C is a container created, S an attribute set, U an attribute deleted and D a container
  // deleted. After the equals sign come the value's type code and the value: 2:1 is the integer 1.
  EXPECT_EQ(rec_.Take(), (Lines{"C a", "C a.b", "C a.b.c", "S a.b.c x=2:1"}));
  // The callback gets the caller's own variant, not a copy.
  EXPECT_EQ(rec_.last_value, one.get());

  // The temporary variant lives until the call returns, which covers the report made during it.
  EXPECT_TRUE(cache_->SetAttribute("a.b.d", "y", Str("v").get()));
  EXPECT_EQ(rec_.Take(), (Lines{"C a.b.d", "S a.b.d y=5:v"}));
  EXPECT_TRUE(cache_->CreateContainer("a.e.f"));
  // Only the missing levels are reported; a exists already.
  EXPECT_EQ(rec_.Take(), (Lines{"C a.e", "C a.e.f"}));
  // a, a.b, a.b.c, a.b.d, a.e and a.e.f. The root is not counted.
  EXPECT_EQ(cache_->GetContainerCount(), 6u);
  EXPECT_EQ(cache_->GetAttributeCount(), 2u);
}

TEST_F(CacheTest, ChangesThatAlterNothingAreNotReported) {
  const std::string long_text(100, 'q');
  cache_->SetAttribute("a.b", "i", Int(5).get());
  cache_->SetAttribute("a.b", "s", Str("hello").get());
  cache_->SetAttribute("a.b", "l", Str(long_text).get());
  cache_->SetAttribute("a.b", "p", Pack({"x", "y"}).get());
  auto zero = NewVariant();
  zero->SetDouble(0.0);
  cache_->SetAttribute("a.b", "d", zero.get());
  // Drops the reports of the setup, so that each case below sees only its own.
  rec_.Take();

  // One call, what it must return and what it must report. A call that finds nothing to change
  // still returns true, while deleting something absent returns false; neither reports.
  struct Case {
    const char* what;
    std::function<bool(IKOVACache*)> call;
    bool result;
    Lines reported;
  };
  auto neg_zero = NewVariant();
  // Equal to 0.0 under ==, but with another sign bit, so it tells a comparison of bits from one of
  // numbers.
  neg_zero->SetDouble(-0.0);
  auto u5 = NewVariant();
  u5->SetUnsigned(5);
  const Case cases[] = {
      {"same integer", [](IKOVACache* c) { return c->SetAttribute("a.b", "i", Int(5).get()); }, true, {}},
      {"same short string", [](IKOVACache* c) { return c->SetAttribute("a.b", "s", Str("hello").get()); },
       true, {}},
      {"same long string",
       [&](IKOVACache* c) { return c->SetAttribute("a.b", "l", Str(long_text).get()); }, true, {}},
      {"same pack", [](IKOVACache* c) { return c->SetAttribute("a.b", "p", Pack({"x", "y"}).get()); }, true, {}},
      {"same path spelled differently",
       [](IKOVACache* c) { return c->SetAttribute(".a..b.", "i", Int(5).get()); }, true, {}},
      {"existing container", [](IKOVACache* c) { return c->CreateContainer("a.b"); }, true, {}},
      {"existing parent", [](IKOVACache* c) { return c->CreateContainer("a"); }, true, {}},
      {"root", [](IKOVACache* c) { return c->CreateContainer(""); }, true, {}},
      {"absent attribute", [](IKOVACache* c) { return c->DeleteAttribute("a.b", "nope"); }, false, {}},
      {"attribute of absent container", [](IKOVACache* c) { return c->DeleteAttribute("zz", "i"); }, false, {}},
      {"absent container", [](IKOVACache* c) { return c->DeleteContainer("a.zz"); }, false, {}},
      // Same number, other type or other bits: these are changes.
      {"unsigned 5 over integer 5", [&](IKOVACache* c) { return c->SetAttribute("a.b", "i", u5.get()); }, true,
       {"S a.b i=3:5"}},
      {"-0.0 over 0.0", [&](IKOVACache* c) { return c->SetAttribute("a.b", "d", neg_zero.get()); }, true,
       {"S a.b d=4:-0"}},
      {"pack with one more string",
       [](IKOVACache* c) { return c->SetAttribute("a.b", "p", Pack({"x", "y", ""}).get()); }, true,
       {"S a.b p=7:x,y,"}},
      {"long string changed at its end",
       [&](IKOVACache* c) { return c->SetAttribute("a.b", "l", Str(long_text + "r").get()); }, true,
       {"S a.b l=5:" + long_text + "r"}},
  };
  // The cases share one cache and run in order: the one that turns i into an unsigned must come
  // after those that expect the integer 5 to be there.
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(cache_.get()), c.result) << c.what;
    EXPECT_EQ(rec_.Take(), c.reported) << c.what;
  }
  EXPECT_EQ(cache_->GetContainerCount(), 2u);
  // i, s, l, p and d: the changes replaced values and added no attribute.
  EXPECT_EQ(cache_->GetAttributeCount(), 5u);
}

TEST_F(CacheTest, EmptySegmentsAreIgnoredAndReportsUseTheNormalisedPath) {
  const struct {
    const char* given;
    const char* normalised;
  } cases[] = {{"sys.", "sys"}, {".a..b", "a.b"}, {"..c...d..", "c.d"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    EXPECT_TRUE(cache_->SetAttribute(c.given, "n", Int(1).get())) << c.given;
    const Lines got = rec_.Take();
    ASSERT_FALSE(got.empty()) << c.given;
    // Reports of newly created containers may come first, so the attribute is looked for in the
    // last line.
    EXPECT_EQ(got.back(), std::string("S ") + c.normalised + " n=2:1") << c.given;
    for (const std::string& line : got) {
      EXPECT_EQ(line.find(".."), std::string::npos) << line;
      // The path starts at index 2, after the letter and a space, so this rejects a leading dot.
      EXPECT_NE(line[2], '.') << line;
    }
    EXPECT_TRUE(cache_->HasContainer(c.normalised));
    auto out = NewVariant();
    // Reads go through the same normalisation: the value is found under the spelling it was
    // written with.
    EXPECT_TRUE(cache_->GetAttribute(c.given, "n", out.get())) << c.given;
  }
  // Only dots: the root, which holds attributes like any container but is
  // never reported as created.
  EXPECT_TRUE(cache_->SetAttribute("...", "top", Int(2).get()));
  // Two spaces, because the root's path between them is empty.
  EXPECT_EQ(rec_.Take(), (Lines{"S  top=2:2"}));
  EXPECT_TRUE(cache_->HasContainer(""));
  EXPECT_EQ(cache_->GetContainerCount(), 6u);  // sys, a, a.b, c, c.d, plain
}

TEST_F(CacheTest, DeleteContainerRemovesTheSubtreeAndReportsOnce) {
  cache_->SetAttribute("a.b.c", "x", Int(1).get());
  cache_->SetAttribute("a.b.d", "y", Int(2).get());
  cache_->SetAttribute("a.b", "z", Int(3).get());
  cache_->SetAttribute("a.e", "w", Int(4).get());
  cache_->SetAttribute("a.bb", "v", Int(5).get());  // shares a prefix, not a parent
  rec_.Take();

  // The trailing dot is an empty segment and does not keep a.b from being found.
  EXPECT_TRUE(cache_->DeleteContainer("a.b."));
  // One report stands for the whole subtree; a listener has to drop a.b.c, a.b.d and the
  // attributes by itself.
  EXPECT_EQ(rec_.Take(), (Lines{"D a.b"}));
  for (const char* gone : {"a.b", "a.b.c", "a.b.d"}) EXPECT_FALSE(cache_->HasContainer(gone)) << gone;
  for (const char* kept : {"a", "a.e", "a.bb"}) EXPECT_TRUE(cache_->HasContainer(kept)) << kept;
  // a, a.bb and a.e are left, with the attributes v and w.
  EXPECT_EQ(cache_->GetContainerCount(), 3u);
  EXPECT_EQ(cache_->GetAttributeCount(), 2u);
  auto out = NewVariant();
  EXPECT_FALSE(cache_->GetAttribute("a.b.c", "x", out.get()));

  // The subtree is really gone: creating a child again reports every level.
  EXPECT_TRUE(cache_->SetAttribute("a.b.c", "x", Int(1).get()));
  EXPECT_EQ(rec_.Take(), (Lines{"C a.b", "C a.b.c", "S a.b.c x=2:1"}));
  // A missing child of an existing container is refused, without falling back to deleting its
  // parent.
  EXPECT_FALSE(cache_->DeleteContainer("a.b.c.q"));
  EXPECT_TRUE(rec_.Take().empty());

  // A replay shows exactly what is left.
  Recorder replay;
  EXPECT_TRUE(cache_->EnumerateToContext(&replay));
  std::vector<std::string> got = replay.Take();
  // Sorted because the order of siblings in a replay is not part of what is checked here.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (Lines{"C a", "C a.b", "C a.b.c", "C a.bb", "C a.e", "S a.b.c x=2:1", "S a.bb v=2:5",
                        "S a.e w=2:4"}));
}

TEST_F(CacheTest, DeleteAttributeReportsAndRemoves) {
  cache_->SetAttribute("a", "x", Int(1).get());
  rec_.Take();
  EXPECT_TRUE(cache_->DeleteAttribute(".a", "x"));
  EXPECT_EQ(rec_.Take(), (Lines{"U a x"}));
  EXPECT_EQ(cache_->GetAttributeCount(), 0u);
  // Losing its last attribute does not remove a container.
  EXPECT_TRUE(cache_->HasContainer("a"));  // the container stays
  EXPECT_FALSE(cache_->DeleteAttribute("a", "x"));
  EXPECT_TRUE(rec_.Take().empty());
}

TEST_F(CacheTest, RootIsNeverDeleted) {
  cache_->SetAttribute("a", "x", Int(1).get());
  cache_->SetAttribute("", "top", Int(2).get());
  rec_.Take();
  // Must exist before the calls whose messages it is to collect.
  TraceCapture trace("kovacore.cache");
  for (const char* root : {"", ".", "..."}) {
    EXPECT_FALSE(cache_->DeleteContainer(root)) << root;
  }
  EXPECT_TRUE(rec_.Take().empty());
  int warnings = 0;
  // rfind with start 0 can match only at the beginning, so this counts the lines that start with
  // the prefix.
  for (const std::string& line : trace.messages()) warnings += line.rfind("WARNING:", 0) == 0 ? 1 : 0;
  // One warning for each of the three spellings of the root.
  EXPECT_EQ(warnings, 3);
  EXPECT_EQ(cache_->GetContainerCount(), 1u);
  // The root's own attribute is included here, although the root is not in the container count
  // above.
  EXPECT_EQ(cache_->GetAttributeCount(), 2u);
}

TEST_F(CacheTest, SetContextNullStopsReports) {
  cache_->SetContext(nullptr);
  EXPECT_TRUE(cache_->SetAttribute("a.b", "x", Int(1).get()));
  EXPECT_TRUE(cache_->DeleteAttribute("a.b", "x"));
  EXPECT_TRUE(cache_->SetAttribute("a.b", "x", Int(1).get()));
  EXPECT_TRUE(cache_->DeleteContainer("a"));
  EXPECT_TRUE(cache_->SetAttribute("c", "y", Int(1).get()));
  EXPECT_TRUE(rec_.Take().empty());
  // Changes were still made; a new context hears only later ones.
  EXPECT_TRUE(cache_->HasContainer("c"));
  EXPECT_FALSE(cache_->HasContainer("a"));
  // Setting a context replays nothing, so the change below arrives without a "C c" before it. A
  // listener that needs the present state has to ask for a replay.
  cache_->SetContext(&rec_);
  cache_->SetAttribute("c", "y", Int(2).get());
  EXPECT_EQ(rec_.Take(), (Lines{"S c y=2:2"}));
}

TEST_F(CacheTest, ReplayOfARandomTreeIsParentsFirstAndComplete) {
  std::mt19937 rng(20261218);
  // A container without attributes is an entry with an empty inner map, so existence and content
  // are both compared.
  std::map<std::string, std::map<std::string, std::string>> model;  // path -> name -> formatted
  const char* segments[] = {"a", "b", "c", "d"};
  std::set<std::string> touched;  // every path used, deleted ones included
  for (int i = 0; i < 3000; ++i) {
    std::string path;
    const int depth = 1 + static_cast<int>(rng() % 5);
    // One to five segments out of only four names, so that paths often repeat or contain each
    // other.
    for (int d = 0; d < depth; ++d) path += std::string(d ? "." : "") + segments[rng() % 4];
    touched.insert(path);
    // About 70% sets, 10% attribute deletions and 20% container deletions.
    const int op = static_cast<int>(rng() % 10);
    if (op < 7) {
      const std::string name = "n" + std::to_string(rng() % 20);
      // Only three different values, so that many sets write what is already there.
      auto v = Int(static_cast<int64>(rng() % 3));
      cache_->SetAttribute(path.c_str(), name.c_str(), v.get());
      // Adds each ancestor by the side effect of operator[]: for a.b.c the dots at 1 and 3 give a
      // and a.b. The next line adds the path itself.
      for (size_t dot = 0; (dot = path.find('.', dot + 1)) != std::string::npos;) model[path.substr(0, dot)];
      model[path][name] = Formatted(v.get());
    } else if (op < 8) {
      cache_->DeleteAttribute(path.c_str(), "n1");
      // Checked first, because operator[] would add a container to the model that the cache does
      // not have.
      if (model.count(path)) model[path].erase("n1");
    } else {
      cache_->DeleteContainer(path.c_str());
      for (auto it = model.begin(); it != model.end();) {
        // The added dot limits the match to true descendants, so a.b would not take a.bb with it.
        // erase returns the next iterator, which keeps the loop valid after a removal.
        it = it->first == path || it->first.rfind(path + ".", 0) == 0 ? model.erase(it) : std::next(it);
      }
    }
  }
  size_t model_attributes = 0;
  for (auto& [p, attrs] : model) model_attributes += attrs.size();
  ASSERT_EQ(cache_->GetContainerCount(), model.size());
  ASSERT_EQ(cache_->GetAttributeCount(), model_attributes);
  // Includes deleted paths, so a container that wrongly survives is noticed as well as one that is
  // lost.
  for (const std::string& path : touched) EXPECT_EQ(cache_->HasContainer(path.c_str()), model.count(path) == 1) << path;

  Recorder replay;
  ASSERT_TRUE(cache_->EnumerateToContext(&replay));
  std::set<std::string> created;
  std::map<std::string, std::map<std::string, std::string>> seen;
  for (const std::string& line : replay.lines) {
    if (line[0] == 'C') {
      const std::string path = line.substr(2);
      const size_t dot = path.rfind('.');
      if (dot != std::string::npos) {
        // Every container but a top-level one needs its parent reported earlier.
        EXPECT_TRUE(created.count(path.substr(0, dot))) << "child first: " << path;
      }
      EXPECT_TRUE(created.insert(path).second) << "twice: " << path;
      // Enters the container even if no attribute follows, or empty containers would be missing in
      // the comparison with the model.
      seen[path];
    } else {
      ASSERT_EQ(line[0], 'S') << line;
      const size_t space = line.find(' ', 2);
      const std::string path = line.substr(2, space - 2);
      // In "S a.b n3=2:1" the space is at 5 and the equals sign at 8, which gives the path a.b,
      // the name n3 and the value 2:1.
      const size_t eq = line.find('=', space);
      EXPECT_TRUE(created.count(path)) << "attribute before its container: " << line;
      seen[path][line.substr(space + 1, eq - space - 1)] = line.substr(eq + 1);
    }
  }
  EXPECT_EQ(seen, model);
  Recorder from_root;
  ASSERT_TRUE(cache_->EnumerateSubtree("", &from_root));
  // Compared unsorted: a replay from the root must give the same lines in the same order as a full
  // one.
  EXPECT_EQ(from_root.lines, replay.lines);

  // A subtree replay starts with the container itself and stays inside it.
  Recorder sub;
  // The checks below need the random run to have left this container in place.
  ASSERT_TRUE(cache_->HasContainer("a"));
  ASSERT_TRUE(cache_->EnumerateSubtree("a.", &sub));
  ASSERT_FALSE(sub.lines.empty());
  EXPECT_EQ(sub.lines.front(), "C a");
  size_t expected = 0;
  for (auto& [p, attrs] : model) {
    // One line for the container itself and one for each of its attributes.
    if (p == "a" || p.rfind("a.", 0) == 0) expected += 1 + attrs.size();
  }
  EXPECT_EQ(sub.lines.size(), expected);
  EXPECT_FALSE(cache_->EnumerateSubtree("nowhere", &sub));
}

// Writers that fill container after container in one order of names, as a
// busy source does, take the cache's shortcuts (the last container's path,
// the previous container's names, inserts without a search); writers that
// break the pattern now and then (names out of order or repeated, other
// containers, creations, deletions, paths spelt with empty segments) must
// get exactly what a plain map gets, and every change reported once.
TEST_F(CacheTest, PatternedWritesMatchAModel) {
  std::mt19937 rng(3000000);
  std::map<std::string, std::map<std::string, std::string>> model;
  std::vector<std::string> names;
  // attr1000 to attr1011, all of one length.
  for (int n = 0; n < 12; ++n) names.push_back("attr" + std::to_string(1000 + n));
  for (int round = 0; round < 400; ++round) {
    const std::string path = "w.c" + std::to_string(rng() % 40);
    // The order of names: the usual one, cut short, or with a swap or a
    // repeat in it.
    std::vector<std::string> order(names.begin(), names.begin() + 1 + static_cast<long>(rng() % names.size()));
    // 0 and 4 keep the usual order, so some rounds follow the pattern unbroken.
    const uint32 twist = rng() % 5;
    // From three names on, index 1 and the last index differ, so the swap really changes the
    // order.
    if (twist == 1 && order.size() > 2) std::swap(order[1], order[order.size() - 1]);
    // Needs four names for index 3 to exist; the first name is then written twice in one round.
    if (twist == 2 && order.size() > 3) order[3] = order[0];
    if (twist == 3) order.insert(order.begin() + static_cast<long>(rng() % order.size()), "odd" + std::to_string(rng() % 3));
    for (const std::string& name : order) {
      const std::string spelt = rng() % 10 == 0 ? "." + path + "." : path;
      auto v = Int(static_cast<int64>(rng() % 4));
      const std::string formatted = Formatted(v.get());
      // Worked out before the call, while the model still holds the old state. The count checks
      // come first so that operator[] is not reached for an absent container or name, which it
      // would insert.
      const bool changes = !model.count(path) || !model[path].count(name) || model[path][name] != formatted;
      // Drops what the deletions and creations between rounds reported.
      rec_.Take();
      ASSERT_TRUE(cache_->SetAttribute(spelt.c_str(), name.c_str(), v.get()));
      const Lines reported = rec_.Take();
      // Must come before the model is updated below, as it asks whether the container was missing
      // until this call.
      if (!model.count(path)) {
        ASSERT_GE(reported.size(), 1u);
        EXPECT_EQ(reported.front().rfind("C ", 0), 0u);
      }
      // The shared parent came into being with the first write; later this changes nothing.
      model["w"];
      model[path][name] = formatted;
      if (changes) {
        ASSERT_FALSE(reported.empty());
        // The report carries the normalised path, even when the call used the spelling with extra
        // dots.
        EXPECT_EQ(reported.back(), "S " + path + " " + name + "=" + formatted);
      } else {
        EXPECT_TRUE(reported.empty()) << path << " " << name;
      }
    }
    // Three rounds in twelve end with a deletion or creation, which may hit the container just
    // written or one that does not exist.
    const uint32 between = rng() % 12;
    if (between == 0) {
      const std::string victim = "w.c" + std::to_string(rng() % 40);
      cache_->DeleteContainer(victim.c_str());
      // Erasing one entry is enough, since these containers have no children.
      model.erase(victim);
    } else if (between == 1) {
      const std::string name = names[rng() % names.size()];
      cache_->DeleteAttribute(path.c_str(), name.c_str());
      // The entry exists already: the loop above wrote at least one name to this path.
      model[path].erase(name);
    } else if (between == 2) {
      const std::string other = "w.c" + std::to_string(rng() % 40);
      cache_->CreateContainer(other.c_str());
      model[other];
    }
  }
  size_t model_attributes = 0;
  for (auto& [p, attrs] : model) model_attributes += attrs.size();
  ASSERT_EQ(cache_->GetContainerCount(), model.size());
  ASSERT_EQ(cache_->GetAttributeCount(), model_attributes);
  Recorder replay;
  ASSERT_TRUE(cache_->EnumerateToContext(&replay));
  std::map<std::string, std::map<std::string, std::string>> seen;
  for (const std::string& line : replay.lines) {
    if (line[0] == 'C') {
      seen[line.substr(2)];
      continue;
    }
    const size_t space = line.find(' ', 2);
    const size_t eq = line.find('=', space);
    const std::string name = line.substr(space + 1, eq - space - 1);
    // emplace does not overwrite, so a second report of the same attribute shows up as a failed
    // insertion.
    EXPECT_TRUE(seen[line.substr(2, space - 2)].emplace(name, line.substr(eq + 1)).second) << "twice: " << line;
  }
  EXPECT_EQ(seen, model);
}

TEST_F(CacheTest, BadCallsAreRefusedAndChangeNothing) {
  auto v = Int(1);
  EXPECT_FALSE(cache_->SetAttribute("a", nullptr, v.get()));
  EXPECT_FALSE(cache_->SetAttribute("a", "x", nullptr));
  // A null path is refused, unlike an empty one, which means the root.
  EXPECT_FALSE(cache_->SetAttribute(nullptr, "x", v.get()));
  EXPECT_FALSE(cache_->DeleteAttribute("a", nullptr));
  EXPECT_FALSE(cache_->CreateContainer(nullptr));
  EXPECT_FALSE(cache_->DeleteContainer(nullptr));
  EXPECT_FALSE(cache_->HasContainer(nullptr));
  EXPECT_FALSE(cache_->GetAttribute("a", "x", nullptr));
  EXPECT_FALSE(cache_->EnumerateToContext(nullptr));
  EXPECT_TRUE(rec_.Take().empty());
  EXPECT_EQ(cache_->GetContainerCount(), 0u);

  // Paths too deep or too long are refused before anything is created.
  std::string deep;
  // 257 segments; the last dot only adds an empty segment, which does not count.
  for (int i = 0; i < 257; ++i) deep += "s.";
  // A single segment, so it is refused for its length and not for its depth.
  std::string wide(5000, 'w');
  EXPECT_FALSE(cache_->SetAttribute(deep.c_str(), "x", v.get()));
  EXPECT_FALSE(cache_->CreateContainer(wide.c_str()));
  EXPECT_TRUE(rec_.Take().empty());
  // Zero shows that the limits are checked first: no leading part of the deep path was created.
  EXPECT_EQ(cache_->GetContainerCount(), 0u);
  deep.resize(deep.size() - 2);  // 256 segments: allowed
  EXPECT_TRUE(cache_->CreateContainer(deep.c_str()));
  // One container for each segment, and as many reports below.
  EXPECT_EQ(cache_->GetContainerCount(), 256u);
  EXPECT_EQ(rec_.Take().size(), 256u);
}

TEST_F(CacheTest, ListenersCannotChangeTheCacheFromACallback) {
  cache_->SetAttribute("a", "x", Int(1).get());
  rec_.Take();
  std::vector<bool> nested;
  // Runs inside every report and tries two changes and a read; the results are kept in call order.
  rec_.on_report = [&](const std::string&) {
    nested.push_back(cache_->SetAttribute("b", "y", Int(2).get()));
    nested.push_back(cache_->DeleteContainer("a"));
    auto out = NewVariant();
    nested.push_back(cache_->GetAttribute("a", "x", out.get()));  // reads are fine
  };
  EXPECT_TRUE(cache_->SetAttribute("a", "x", Int(3).get()));
  // One report, so three results: both changes refused and the read allowed.
  EXPECT_EQ(nested, (std::vector<bool>{false, false, true}));
  nested.clear();
  Recorder* self = &rec_;
  EXPECT_TRUE(cache_->EnumerateToContext(self));
  // The replay reports the container and its attribute, so the three results appear twice. Changes
  // are refused during a replay as well.
  EXPECT_EQ(nested, (std::vector<bool>{false, false, true, false, false, true}));
  // Removed because the callback would also run for later reports, and it refers to locals of this
  // test.
  rec_.on_report = nullptr;
  EXPECT_FALSE(cache_->HasContainer("b"));
  EXPECT_TRUE(cache_->HasContainer("a"));
}

TEST_F(CacheTest, AThrowingListenerDoesNotBreakTheCache) {
  rec_.on_report = [](const std::string& line) {
    // Throws in the first of three reports, so the test sees whether the other two still arrive
    // and the value is still stored.
    if (line == "C a") throw std::runtime_error("listener fault");
  };
  EXPECT_TRUE(cache_->SetAttribute("a.b", "x", Int(1).get()));
  rec_.on_report = nullptr;
  // "C a" is in the list too, as the recorder keeps a line before it calls on_report.
  EXPECT_EQ(rec_.Take(), (Lines{"C a", "C a.b", "S a.b x=2:1"}));
  EXPECT_EQ(cache_->GetAttributeCount(), 1u);
}

TEST(CacheComponent, AnswersItsInterfacesAndIsReleasedCleanly) {
  const uint64 live = kivComponent::LiveCount();
  IKIVInterface* unknown = kovacore::CreateCache();
  ASSERT_NE(unknown, nullptr);
  void* p = nullptr;
  EXPECT_TRUE(unknown->QueryInterface("IKIVInterface", &p));
  // Each successful query adds a reference, which is returned here through the type that was asked
  // for.
  static_cast<IKIVInterface*>(p)->Release();
  EXPECT_TRUE(unknown->QueryInterface("IKOVACache", &p));
  // Copied out of p before the next query uses that variable again.
  auto* cache = static_cast<IKOVACache*>(p);
  EXPECT_FALSE(unknown->QueryInterface("IKOVACacheContext", &p));
  // A long name and a long text, so that the cache has more than inline data to free.
  cache->SetAttribute("a.b", "long attribute name here", Str(std::string(64, 'z')).get());
  cache->Release();
  // Two references were held, one from CreateCache and one from the query; the cache goes with the
  // second Release.
  unknown->Release();
  EXPECT_EQ(kivComponent::LiveCount(), live);
}

TEST(CacheComponent, IsCreatedByItsComponentId) {
  IKOVACache* cache = nullptr;
  ASSERT_TRUE(kivCreateComponent("kovacore:cache", "IKOVACache", reinterpret_cast<void**>(&cache)));
  ASSERT_NE(cache, nullptr);
  // Shows that the returned pointer is a working, empty cache and not just non-null: after one
  // creation the count is 1.
  EXPECT_TRUE(cache->CreateContainer("a"));
  EXPECT_EQ(cache->GetContainerCount(), 1u);
  cache->Release();
}

}  // namespace
