// A logged-in downlink attacking with top-level "@" nodes: names too long
// for the cache cost nothing for the session's life, a stream of distinct
// nodes costs time in proportion to their number while a normal client is
// served, and the session's allowance of nodes is enforced.
#include <stdlib.h>

#include "tests/hostile/hostile_fixture.h"

namespace hostile {
namespace {

class DownlinkNodesTest : public HostileTest {
 protected:
  void Configure(const std::string& settings) {
    WriteFile(etc_ + "/kovad.conf",
              "[settings]\nip-enabled = false\n" + settings + "[downlinks.leaf]\npassword = \"leaf-7\"\n");
    WriteKivConf("login-backoff-seconds = 0\n");
  }

  bool Login(kivIpcClient& client) {
    return client.ConnectUnix(socket_.c_str()) && client.Hello(kKovaUplinkEndpoint, 2, 2) &&
           client.Authenticate(1, "leaf", "leaf-7") && client.Activate(2);
  }
};

TEST_F(DownlinkNodesTest, NamesTooLongForTheCacheAreNotKeptForTheSessionsLife) {
  // Under the address sanitizer, freed blocks are held back in its
  // quarantine (256 MiB by default), which would look like kept names.
  std::string asan = ::getenv("ASAN_OPTIONS") != nullptr ? ::getenv("ASAN_OPTIONS") : "";
  ::setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(), 1);
  Configure("");
  StartAndMark();
  if (asan.empty()) {
    ::unsetenv("ASAN_OPTIONS");
  } else {
    ::setenv("ASAN_OPTIONS", asan.c_str(), 1);
  }
  kivIpcClient leaf;
  ASSERT_TRUE(Login(leaf)) << leaf.GetError().Describe().c_str();
  for (int i = 0; i < 40; ++i) {
    std::string name = "@" + std::to_string(i) + "-";
    name.resize(8 * 1024 * 1024, 'x');
    ASSERT_TRUE(kovaSendSetAttribute(leaf, name.c_str(), "v", Value("1").get())) << leaf.GetError().Describe().c_str();
    ASSERT_TRUE(leaf.Flush());
    RssKiB();
  }
  // Something the session may write, to know the long ones were all read.
  ASSERT_TRUE(kovaSendSetAttribute(leaf, "@short", "v", Value("1").get()));
  ASSERT_TRUE(leaf.Flush());
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  ASSERT_TRUE(viewer.WaitFor("set @short v 1", 30s));
  ServeNormalClient();
  const long held_kib = RssKiB() - baseline_kib_;
  EXPECT_LT(held_kib, 48 * 1024) << "the session still holds the refused names";
  std::printf("FIGURE 40 names of 8 MB: RSS above the baseline while the session lasts %ld MiB\n", held_kib / 1024);
  for (const std::string& line : viewer.lines()) EXPECT_EQ(line.find("xxxxxxxx"), std::string::npos);
  leaf.Close();
  viewer.client().Close();
  StopAndReport("40 names of 8 MB", 400);
}

TEST_F(DownlinkNodesTest, DistinctNodesCostTimeInProportionWhileANormalClientIsServed) {
  constexpr int kNodes = 100000;
  constexpr int kBatch = 20000;
  Configure("max-downlink-nodes = " + std::to_string(kNodes) + "\n");
  StartAndMark();
  kivIpcClient leaf;
  ASSERT_TRUE(Login(leaf)) << leaf.GetError().Describe().c_str();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  for (int base = 0; base < kNodes; base += kBatch) {
    const auto start = Clock::now();
    for (int i = base; i < base + kBatch; ++i) {
      const std::string path = "@n" + std::to_string(i);
      ASSERT_TRUE(kovaSendSetAttribute(leaf, path.c_str(), "v", Value("1").get()));
    }
    ASSERT_TRUE(leaf.Flush());
    const std::string last = "set @n" + std::to_string(base + kBatch - 1) + " v 1";
    ASSERT_TRUE(viewer.WaitFor(last, 120s));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
    std::printf("FIGURE distinct nodes %d..%d: %lld ms\n", base + 1, base + kBatch, static_cast<long long>(took.count()));
    ServeNormalClient();
  }
  leaf.Close();
  ASSERT_TRUE(viewer.WaitFor("set downlink.leaf online false", 120s));
  viewer.client().Close();
  StopAndReport("100,000 distinct top-level nodes", 1024);
}

}  // namespace
}  // namespace hostile
