// Nodes: typed getters, file order, detached nodes, use from many threads.
#include <atomic>
#include <functional>
#include <thread>

#include "tests/config/config_fixture.h"

namespace {

// A getter that finds a value of the wrong type or range reads it as absent
// and says so, so that a typo never silently means the default.
TEST_F(ConfigTest, WrongTypeOrRangeReadsAsAbsentWithAWarning) {
  bexSmartPointer<IKIVConfigNode> root, settings;
  Load(
      "[settings]\n"
      "ip-enabled = \"false\"\n"
      "ip-port = 70000\n"
      "negative = -1\n"
      "ratio = 2.5\n"
      "whole = 3\n"
      "names = [\"a\", 1]\n"
      "sub = { x = 1 }\n"
      "big = 3000000000\n",
      root);
  ASSERT_TRUE(root->GetChildNode("settings", &settings));
  // The raw pointer is only borrowed. settings holds the node until the test ends, so the lambdas
  // below may capture n and call through it.
  IKIVConfigNode* n = *settings;

  struct Case {
    const char* what;
    std::function<bool()> get;
    const char* warning;  // null: none expected
  };
  // The starting values make a stray write visible: the text "false" parsed as a boolean would
  // clear b, and 70000 cut down to 16 bits would leave 4464 in u16 instead of 7.
  bool b = true;
  uint16 u16 = 7;
  uint32 u32 = 7;
  uint64 u64 = 7;
  int32 i32 = 7;
  int64 i64 = 7;
  double d = 7;
  kivString s("unchanged");
  kivStringArray list;
  const Case cases[] = {
      {"string for a boolean", [&] { return n->GetBool("ip-enabled", b); },
       "key 'settings.ip-enabled' is a string, expected a boolean"},
      {"port out of range", [&] { return n->GetUInt16("ip-port", u16); },
       "key 'settings.ip-port' is 70000, expected an unsigned 16-bit integer"},
      {"negative unsigned", [&] { return n->GetUInt32("negative", u32); },
       "key 'settings.negative' is -1, expected an unsigned 32-bit integer"},
      {"negative unsigned 64", [&] { return n->GetUInt64("negative", u64); },
       "key 'settings.negative' is -1, expected an unsigned 64-bit integer"},
      {"beyond int32", [&] { return n->GetInt32("big", i32); },
       "key 'settings.big' is 3000000000, expected a 32-bit integer"},
      {"float for an integer", [&] { return n->GetInt64("ratio", i64); },
       "key 'settings.ratio' is a floating-point number, expected a 64-bit integer"},
      {"integer for a string", [&] { return n->GetString("whole", s); },
       "key 'settings.whole' is an integer, expected a string"},
      {"mixed array", [&] { return n->GetStringArray("names", list); },
       "key 'settings.names' is an array holding an integer, expected an array of strings"},
      {"table for a value", [&] { return n->GetString("sub", s); },
       "key 'settings.sub' is a table, expected a string"},
      {"absent key", [&] { return n->GetBool("missing", b); }, nullptr},
      {"null key", [&] { return n->GetBool(nullptr, b); }, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own capture, so the lines compared below come from this one getter call.
    TraceCapture trace("");
    EXPECT_FALSE(c.get());
    const std::vector<std::string> lines = trace.lines();
    if (c.warning == nullptr) {
      // A missing or null key is not a wrong value, so it reads as absent without a warning.
      EXPECT_TRUE(lines.empty());
    } else {
      // Comparing the whole list demands exactly one warning, carrying the file's full path and
      // the key's dotted path.
      EXPECT_EQ(lines, std::vector<std::string>{"WARNING: " + Path() + ": " + c.warning});
    }
  }
  // Outputs are untouched by a failed read.
  EXPECT_TRUE(b);
  EXPECT_EQ(u16, 7);
  EXPECT_EQ(u32, 7u);
  EXPECT_EQ(u64, 7u);
  EXPECT_EQ(i32, 7);
  EXPECT_EQ(i64, 7);
  EXPECT_STREQ(s.c_str(), "unchanged");
  // The first item of names is a proper string, yet none of the array may reach the list once the
  // integer after it makes the read fail.
  EXPECT_EQ(list.GetCount(), 0u);

  // An integer is a fine double; 3000000000 is a fine unsigned 32-bit value.
  EXPECT_TRUE(n->GetDouble("whole", d));
  EXPECT_EQ(d, 3.0);
  // 3000000000 lies between the int32 limit of 2147483647 and the uint32 limit of 4294967295, so
  // the key that GetInt32 refused above is accepted here.
  EXPECT_TRUE(n->GetUInt32("big", u32));
  EXPECT_EQ(u32, 3000000000u);
}

TEST_F(ConfigTest, NamesComeInFileOrderThenCreationOrder) {
  bexSmartPointer<IKIVConfigNode> root, node;
  // Neither the values nor the tables are in alphabetical order, so sorted output would fail. The
  // table aa has no header of its own and takes its place from [aa.x]; x belongs to aa and must
  // not show up among the root's children.
  Load("zeta = 1\nalpha = 2\n[zz]\n[aa.x]\n[mm]\n", root);
  ASSERT_TRUE(root->SetInt64("beta", 3));
  ASSERT_TRUE(root->SetInt64("alpha", 4));  // changing keeps the place
  ASSERT_TRUE(root->CreateChildNode("bb", &node));
  ASSERT_TRUE(root->CreateChildNode("ab", &node));
  kivStringArray names;
  ASSERT_TRUE(root->GetChildNames(names));
  EXPECT_EQ(Names(names), (std::vector<std::string>{"zz", "aa", "mm", "bb", "ab"}));
  // The array still holds the child names, so the exact match below also requires the getter to
  // replace old contents, not append to them.
  ASSERT_TRUE(root->GetValueNames(names));
  EXPECT_EQ(Names(names), (std::vector<std::string>{"zeta", "alpha", "beta"}));

  // The same order after a commit and a fresh open.
  ASSERT_TRUE(root->Commit());
  bexSmartPointer<IKIVConfigNode> again;
  ASSERT_TRUE(kivOpenSystemConfigFile("kovad.conf", &again));
  ASSERT_TRUE(again->GetChildNames(names));
  EXPECT_EQ(Names(names), (std::vector<std::string>{"zz", "aa", "mm", "bb", "ab"}));
  ASSERT_TRUE(again->GetValueNames(names));
  EXPECT_EQ(Names(names), (std::vector<std::string>{"zeta", "alpha", "beta"}));
}

TEST_F(ConfigTest, NodesAnswerTheirNamesAndRefuseWhatIsNotTheirs) {
  bexSmartPointer<IKIVConfigNode> root, downlinks, site, other;
  Load("[downlinks.site-a]\npassword = 'x'\n", root);
  ASSERT_TRUE(root->GetChildNode("downlinks", &downlinks));
  ASSERT_TRUE(downlinks->GetChildNode("site-a", &site));
  kivString text;
  site->GetName(text);
  EXPECT_STREQ(text.c_str(), "site-a");
  site->GetPath(text);
  // The name is just the last part, while the path runs from the root with dots between the parts;
  // the root's own path is therefore empty.
  EXPECT_STREQ(text.c_str(), "downlinks.site-a");
  site->GetFileName(text);
  EXPECT_EQ(std::string(text.c_str()), Path());
  root->GetPath(text);
  EXPECT_STREQ(text.c_str(), "");

  void* iface = nullptr;
  // A successful query hands out a reference that the caller must release. The pointer arrives as
  // void*, so it has to be cast to the very interface that was asked for.
  ASSERT_TRUE(site->QueryInterface("IKIVConfigNode", &iface));
  static_cast<IKIVConfigNode*>(iface)->Release();
  ASSERT_TRUE(site->QueryInterface("IKIVInterface", &iface));
  static_cast<IKIVInterface*>(iface)->Release();

  // Values and child nodes share one set of names within a table. Creating, setting or deleting
  // through the wrong kind of call has to fail and leave the existing entry alone, which the
  // HasValue check below confirms for password.
  EXPECT_FALSE(downlinks->CreateChildNode("site-a", &other));  // exists
  EXPECT_FALSE(site->CreateChildNode("password", &other));     // a value has the name
  EXPECT_FALSE(site->CreateChildNode("", &other));
  EXPECT_FALSE(site->CreateChildNode(nullptr, &other));
  EXPECT_FALSE(downlinks->SetString("site-a", "x"));  // never replaces a node
  EXPECT_FALSE(downlinks->DeleteValue("site-a"));
  EXPECT_FALSE(site->DeleteChildNode("password"));
  EXPECT_TRUE(site->HasValue("password"));
  EXPECT_FALSE(downlinks->HasValue("site-a"));
  // The node exists, so it is the null output pointer alone that makes this call fail.
  EXPECT_FALSE(root->GetChildNode("downlinks", nullptr));
}

TEST_F(ConfigTest, DeletedNodesAreDetachedForGood) {
  bexSmartPointer<IKIVConfigNode> root, targets, log, fresh, child;
  Load("[targets.log]\ntype = 'alertlog'\n", root);
  ASSERT_TRUE(root->GetChildNode("targets", &targets));
  ASSERT_TRUE(targets->GetChildNode("log", &log));
  // Only targets is named here, but the whole subtree goes with it: log, a child fetched earlier,
  // must report itself detached too.
  ASSERT_TRUE(root->DeleteChildNode("targets"));
  EXPECT_FALSE(root->DeleteChildNode("targets"));
  EXPECT_TRUE(targets->IsDetached());
  EXPECT_TRUE(log->IsDetached());
  EXPECT_FALSE(root->IsDetached());

  // A table of the same name created again is a new node; the old ones stay
  // detached and change nothing.
  ASSERT_TRUE(root->CreateChildNode("targets", &fresh));
  EXPECT_TRUE(targets->IsDetached());
  kivString s;
  // The key was in the file when log was fetched, so a detached node must not go on answering from
  // old contents.
  EXPECT_FALSE(log->GetString("type", s));
  EXPECT_FALSE(log->SetString("type", "other"));
  EXPECT_FALSE(targets->CreateChildNode("log", &child));
  EXPECT_FALSE(child.IsAttached());
  EXPECT_FALSE(targets->HasChildNode("log"));
  EXPECT_FALSE(targets->Commit());
  ASSERT_TRUE(fresh->SetString("note", "new"));
  ASSERT_TRUE(root->Commit());
  // The exact text proves that the old [targets.log] table is gone from the file and that none of
  // the refused edits on the detached nodes leaked into it.
  EXPECT_EQ(ReadFile(Path()), "[targets]\nnote = \"new\"\n");

  // The node handed out for the new table sees it, the old one never does.
  kivStringArray names;
  EXPECT_TRUE(fresh->GetValueNames(names));
  EXPECT_EQ(Names(names), std::vector<std::string>{"note"});
  EXPECT_FALSE(targets->GetValueNames(names));
}

// Several threads share the nodes of one file: each works in its own table,
// commits, and reads the others' tables; every change survives.
TEST_F(ConfigTest, NodesOfOneFileMayBeUsedFromManyThreads) {
  bexSmartPointer<IKIVConfigNode> root;
  // No file of this name is written first; the open must still succeed and give a root that can be
  // filled and committed.
  ASSERT_TRUE(kivOpenSystemConfigFile("threads.conf", &root));
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  // Workers count failures instead of asserting, since a fatal assertion would return from the
  // lambda only. The total is checked once, after the join.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are running. Everything
    // else is captured by reference, which holds because the threads are joined before those
    // locals go away.
    threads.emplace_back([&, t] {
      const std::string name = "worker-" + std::to_string(t);
      bexSmartPointer<IKIVConfigNode> mine;
      if (!root->CreateChildNode(name.c_str(), &mine)) {
        ++failures;
        return;
      }
      for (int round = 0; round < kRounds; ++round) {
        const std::string key = "k" + std::to_string(round);
        if (!mine->SetInt64(key.c_str(), round)) ++failures;
        // Creating and deleting a table in every round makes structural changes overlap with the
        // other threads' reads and commits.
        bexSmartPointer<IKIVConfigNode> scratch;
        if (!mine->CreateChildNode("scratch", &scratch) || !scratch->SetBool("x", true) ||
            !mine->DeleteChildNode("scratch") || !scratch->IsDetached()) {
          ++failures;
        }
        kivStringArray names;
        root->GetChildNames(names);
        for (const kivString& other : names) {
          bexSmartPointer<IKIVConfigNode> node;
          kivStringArray values;
          // The results are not counted: this pass exists to read tables while their owners are
          // changing them.
          if (root->GetChildNode(other.c_str(), &node)) node->GetValueNames(values);
        }
        // Rounds 0, 8, 16, 24 and 32 commit, so each worker commits five times and the keys k33 to
        // k39 come after its last commit. The commit after the join is what guarantees them a
        // place in the file.
        if (round % 8 == 0 && !root->Commit()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(root->Commit());

  bexSmartPointer<IKIVConfigNode> again;
  ASSERT_TRUE(kivOpenSystemConfigFile("threads.conf", &again));
  for (int t = 0; t < kThreads; ++t) {
    bexSmartPointer<IKIVConfigNode> node;
    const std::string name = "worker-" + std::to_string(t);
    ASSERT_TRUE(again->GetChildNode(name.c_str(), &node)) << name;
    EXPECT_FALSE(node->HasChildNode("scratch"));
    for (int round = 0; round < kRounds; ++round) {
      // The start value of -1 matches no round, so a failed read cannot pass for a stored 0.
      int64 v = -1;
      EXPECT_TRUE(node->GetInt64(("k" + std::to_string(round)).c_str(), v));
      EXPECT_EQ(v, round);
    }
  }
}

}  // namespace
