// What one downlink session may bring into the cache's top-level "@" nodes:
// names the cache would refuse are dropped before they claim or keep
// anything, and a session that brings more nodes than max-downlink-nodes is
// closed with an error naming the limit, its nodes deleted at its end.
#include <functional>

#include "tests/daemon/federation_fixture.h"

namespace {

using Lines = std::vector<std::string>;

class DownlinkNodeLimitTest : public FederationTest {
 protected:
  // `settings` goes into [settings]; one downlink, site1, rooted at @site1.
  void Start(const std::string& settings) {
    Configure(settings + "[downlinks.site1]\npassword = \"p\"\n");
    ASSERT_TRUE(Initialise());
    Apply();
  }

  // Runs what is queued as the worker would; "kind path" per item.
  Lines Apply() {
    Lines out;
    while (daemon_->TEST_fifo().GetCount() > 0) {
      kovad::__entry e;
      daemon_->TEST_fifo().Remove(e);
      const char* kind = e.func == &kovad::func_DeleteContainer   ? "rmdir"
                         : e.func == &kovad::func_CreateContainer ? "mkdir"
                         : e.func == &kovad::func_SetAttribute    ? "set"
                         : e.func == &kovad::func_UpdateDownlink  ? "update"
                                                                  : "other";
      out.push_back(std::string(kind) + " " + (e.func == &kovad::func_UpdateDownlink ? e.link_id.str() : e.path.str()));
      std::invoke(e.func, daemon_, e);
    }
    return out;
  }

  static Lines Droplist(uplink_handler* h) {
    Lines out;
    for (const kivString& s : h->TEST_droplist()) out.emplace_back(s.c_str());
    return out;
  }

  size_t Refusals() {
    size_t n = 0;
    for (const std::string& line : session_log_.lines()) n += line.rfind("peer refused", 0) == 0 ? 1 : 0;
    return n;
  }
};

std::string Segments(int count) {
  std::string path = "@n";
  for (int i = 1; i < count; ++i) path += ".s";
  return path;
}

TEST_F(DownlinkNodeLimitTest, NamesTheCacheRefusesAreNeitherWrittenNorKept) {
  Start("");
  uplink_handler* h = Login("site1", "p");
  Apply();
  const size_t owners_before = daemon_->DownlinkOwners().TEST_size();
  const std::string long_top = "@" + std::string(4096, 'x');  // 4097 bytes
  const std::string long_tail = "@t." + std::string(4094, 'y');
  const std::string deep = Segments(257);
  for (const std::string& path : {long_top, long_tail, deep}) {
    SCOPED_TRACE(path.substr(0, 20) + "... (" + std::to_string(path.size()) + " bytes)");
    Send(h, 2, PacketStrings({path.c_str()}));
    Send(h, 4, SetPacket(path.c_str(), "v", "1"));
    Send(h, 3, PacketStrings({path.c_str(), "v"}));
    Send(h, 1, PacketStrings({path.c_str()}));
    EXPECT_EQ(Apply(), Lines{});
    EXPECT_EQ(Droplist(h), Lines{"@site1"});
    EXPECT_EQ(daemon_->DownlinkOwners().TEST_size(), owners_before);
  }
  EXPECT_EQ(Refusals(), 0u);  // refused packets, not a refused session

  // At the limits, and longer only before its empty segments are left out,
  // a path is the cache's to take.
  const std::string widest = "@" + std::string(4095, 'w');
  const std::string deepest = Segments(256);
  const std::string dotted = "@d" + std::string(5000, '.') + "z";
  for (const std::string& path : {widest, deepest, dotted}) {
    SCOPED_TRACE(path.substr(0, 20) + "... (" + std::to_string(path.size()) + " bytes)");
    Send(h, 4, SetPacket(path.c_str(), "v", "1"));
    EXPECT_EQ(Apply().size(), 1u);
  }
  EXPECT_EQ(Droplist(h), (Lines{"@site1", widest, "@n", "@d"}));
  EXPECT_EQ(CacheValue(deepest.c_str(), "v"), "1");
  EXPECT_EQ(CacheValue("@d.z", "v"), "1");
}

TEST_F(DownlinkNodeLimitTest, OneNodeOverTheLimitClosesTheSessionAndItsNodesGo) {
  Start("max-downlink-nodes = 3\n");
  TraceCapture trace("kova.daemon.uplink-handler");
  uplink_handler* h = Login("site1", "p");
  Apply();
  const size_t owners_before = daemon_->DownlinkOwners().TEST_size();
  // Below the limit everything is taken, and writes into nodes the session
  // has already, or into its root, count nothing.
  for (const char* path : {"@a.x", "@b", "@c.y.z", "@a.w", "@b.q", "cpu", "@site1.mem"}) {
    Send(h, 4, SetPacket(path, "v", "1"));
  }
  Send(h, 2, PacketStrings({"@c.more"}));
  EXPECT_EQ(Apply(), (Lines{"set @a.x", "set @b", "set @c.y.z", "set @a.w", "set @b.q", "set @site1.cpu",
                            "set @site1.mem", "mkdir @c.more"}));
  EXPECT_EQ(Refusals(), 0u);
  EXPECT_EQ(Droplist(h), (Lines{"@site1", "@a", "@b", "@c"}));

  Send(h, 4, SetPacket("@d.x", "v", "1"));
  EXPECT_EQ(Apply(), Lines{});
  EXPECT_EQ(Refusals(), 1u);
  EXPECT_EQ(session_log_.lines().back(), "peer refused 48");
  const LastError error = GetLast();
  EXPECT_EQ(error.error_class, 1u);
  EXPECT_EQ(error.code, 48u);
  EXPECT_EQ(error.args, (std::vector<std::string>{"site1", "3"}));
  EXPECT_EQ(Droplist(h), (Lines{"@site1", "@a", "@b", "@c"}));
  EXPECT_EQ(daemon_->DownlinkOwners().TEST_size(), owners_before + 3);

  // Until the connection is gone, more new nodes are refused without
  // closing it again; nodes it has still take writes.
  Send(h, 2, PacketStrings({"@e"}));
  Send(h, 4, SetPacket("@a.x", "v", "2"));
  EXPECT_EQ(Apply(), Lines{"set @a.x"});
  EXPECT_EQ(Refusals(), 1u);
  EXPECT_EQ(trace.Count("WARNING: downlink <site1> created more than 3 top-level nodes (max-downlink-nodes); "
                        "closing the session"),
            1u);

  Lose(h);
  EXPECT_EQ(Apply(), (Lines{"rmdir @site1", "rmdir @a", "rmdir @b", "rmdir @c", "update site1"}));
  EXPECT_EQ(daemon_->DownlinkOwners().TEST_size(), owners_before);
  for (const std::string& line : CacheContent()) EXPECT_EQ(line.find("mkdir @a"), std::string::npos) << line;

  // The next session starts with the whole allowance again.
  uplink_handler* again = Login("site1", "p");
  for (const char* path : {"@d", "@e", "@f"}) Send(again, 2, PacketStrings({path}));
  Apply();
  EXPECT_EQ(Refusals(), 1u);
  EXPECT_EQ(Droplist(again), (Lines{"@site1", "@d", "@e", "@f"}));
}

}  // namespace
