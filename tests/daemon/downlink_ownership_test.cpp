// Ownership of top-level "@" nodes through the uplink endpoint: two
// sessions forwarding the same node, configured roots written by another
// downlink, roots below a shared node, a freed node taken by the next
// writer, and the "daemon" detail that alerts gain on their way up.
#include <functional>

#include "tests/daemon/federation_fixture.h"

namespace {

using Lines = std::vector<std::string>;

constexpr const char* kDownlinks =
    "[downlinks.m1]\npassword = \"p\"\nroot-path = \"middle1\"\n"
    "[downlinks.m2]\npassword = \"p\"\nroot-path = \"middle2\"\n"
    "[downlinks.site1]\npassword = \"p\"\n"
    "[downlinks.site2]\npassword = \"p\"\n"
    "[downlinks.za]\npassword = \"p\"\nroot-path = \"zone.a\"\n"
    "[downlinks.zb]\npassword = \"p\"\nroot-path = \"zone.b\"\n"
    "[downlinks.r]\npassword = \"p\"\ndownlink-path = \"region\"\n";

class DownlinkOwnershipTest : public FederationTest {
 protected:
  void SetUp() override {
    FederationTest::SetUp();
    Configure(kDownlinks);
    ASSERT_TRUE(Initialise());
    Apply();
  }

  // Runs what is queued as the worker would (this thread stands in for
  // it), and describes each item as DrainQueue does; a conflict report is
  // "conflict IDENT NODE OWNER".
  Lines Apply() {
    Lines out;
    while (daemon_->TEST_fifo().GetCount() > 0) {
      kovad::__entry e;
      daemon_->TEST_fifo().Remove(e);
      if (e.func == &kovad::func_DownlinkConflict) {
        out.push_back("conflict " + e.link_id.str() + " " + e.path.str() + " " + e.name.str());
      } else if (e.func == &kovad::func_UpdateDownlink) {
        out.push_back("update " + e.link_id.str());
      } else {
        const char* kind = e.func == &kovad::func_DeleteAttribute   ? "unset"
                           : e.func == &kovad::func_DeleteContainer ? "rmdir"
                           : e.func == &kovad::func_CreateContainer ? "mkdir"
                           : e.func == &kovad::func_SetAttribute    ? "set"
                                                                    : "alert";
        std::string line = std::string(kind) + " " + e.path.str();
        if (!e.name.IsEmpty()) line += " " + e.name.str();
        if (e.value.IsAttached()) line += " " + Describe(e.value.get());
        out.push_back(line);
      }
      std::invoke(e.func, daemon_, e);
    }
    return out;
  }

  static Lines Droplist(uplink_handler* h) {
    Lines out;
    for (const kivString& s : h->TEST_droplist()) out.emplace_back(s.c_str());
    return out;
  }

  // An alert with `detail` (none when null) sent as packet 5; what the
  // handler queued.
  bexSmartPointer<IKOVAAlert> SendAlert(uplink_handler* h, const char* detail) {
    bexSmartPointer<IKOVAAlert> alert;
    EXPECT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
    alert->SetId("a-1");
    alert->SetOrigin("disk.c");
    alert->SetText("full");
    alert->SetSeverity(2);
    alert->SetTime(77);
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetString("first", -1);
    alert->AddDetail("before", v.get());
    if (detail != nullptr) {
      v->SetString(detail, -1);
      alert->AddDetail("daemon", v.get());
    }
    v->SetInteger(3);
    alert->AddDetail("after", v.get());
    std::vector<uint8> bytes;
    kivBufferDataSink sink(bytes);
    alert->WriteTo(&sink);
    Send(h, 5, bytes);
    kovad::__entry e;
    bexSmartPointer<IKOVAAlert> out;
    if (daemon_->TEST_fifo().GetCount() != 1) {
      ADD_FAILURE() << "no alert queued";
      return out;
    }
    daemon_->TEST_fifo().Remove(e);
    out.Attach(e.alert.get());
    return out;
  }

  // "name=value" for each detail.
  static Lines Details(IKOVAAlert* alert) {
    Lines out;
    for (uint32 i = 0; i < alert->GetDetailCount(); ++i) {
      kivString name;
      bexSmartPointer<IKIVVariant> value;
      if (alert->GetDetail(i, name, &value)) out.push_back(name.str() + "=" + Describe(value.get()));
    }
    return out;
  }
};

TEST_F(DownlinkOwnershipTest, TwoSessionsForwardingOneNodeNeverMixAndEachEndDeletesOnlyItsOwn) {
  TraceCapture trace("kova.daemon.*");
  uplink_handler* m1 = Login("m1", "p");
  uplink_handler* m2 = Login("m2", "p");
  Apply();
  Send(m1, 4, SetPacket("@web1.uplink.up", "online", "true"));
  Send(m1, 4, SetPacket("@web1.sys", "load", "1"));
  Send(m2, 4, SetPacket("@web1.uplink.up", "online", "false"));  // refused: m1 wrote there first
  Send(m2, 2, PacketStrings({"@web1.sys.more"}));
  Send(m2, 3, PacketStrings({"@web1.sys", "load"}));
  Send(m2, 1, PacketStrings({"@web1"}));
  Send(m2, 4, SetPacket("@web2.sys", "load", "2"));  // a free node is its
  Send(m2, 4, SetPacket("cpu", "load", "3"));         // and its root always
  EXPECT_EQ(Apply(), (Lines{"set @web1.uplink.up online true", "set @web1.sys load 1", "conflict m2 @web1 m1",
                            "set @web2.sys load 2", "set @middle2.cpu load 3"}));
  EXPECT_EQ(trace.Count("WARNING: downlink <m2> may not write into '@web1': downlink <m1> wrote there first and "
                        "owns it; its changes there are refused"),
            1u);
  EXPECT_EQ(CacheValue("downlink.m2", "conflicts"), "1");
  EXPECT_EQ(CacheValue("downlink.m2", "last-conflict"), "@web1");
  EXPECT_EQ(CacheValue("downlink.m2", "last-conflict-owner"), "m1");
  EXPECT_EQ(CacheValue("downlink.m1", "conflicts"), "0");
  EXPECT_EQ(Droplist(m1), (Lines{"@middle1", "@web1"}));
  EXPECT_EQ(Droplist(m2), (Lines{"@middle2", "@web2"}));

  // The refused session's end leaves the other's node alone.
  Lose(m2);
  EXPECT_EQ(Apply(), (Lines{"rmdir @middle2", "rmdir @web2", "update m2"}));
  EXPECT_EQ(CacheValue("@web1.uplink.up", "online"), "true");
  EXPECT_EQ(CacheValue("@web1.sys", "load"), "1");
}

TEST_F(DownlinkOwnershipTest, ANodeFreedByItsOwnerGoesToTheNextWriterWithoutASecondReport) {
  uplink_handler* m1 = Login("m1", "p");
  uplink_handler* m2 = Login("m2", "p");
  Send(m1, 4, SetPacket("@web1.sys", "load", "1"));
  Apply();
  TraceCapture trace("kova.daemon.uplink-handler");
  for (int i = 0; i < 3; ++i) Send(m2, 4, SetPacket("@web1.sys", "load", "2"));
  EXPECT_EQ(Apply(), (Lines{"conflict m2 @web1 m1"}));  // once, however often it tries

  Lose(m1);
  EXPECT_EQ(Apply(), (Lines{"rmdir @middle1", "rmdir @web1", "update m1"}));
  Send(m2, 4, SetPacket("@web1.sys", "load", "2"));
  EXPECT_EQ(Apply(), (Lines{"set @web1.sys load 2"}));
  EXPECT_TRUE(trace.Has("** New downlink toplevel node found: '@web1'"));
  EXPECT_EQ(Droplist(m2), (Lines{"@middle2", "@web1"}));

  // m1 comes back: now it is the one refused, reported again in its new
  // session.
  m1 = Login("m1", "p");
  Apply();
  Send(m1, 4, SetPacket("@web1.sys", "load", "1"));
  EXPECT_EQ(Apply(), (Lines{"conflict m1 @web1 m2"}));
  EXPECT_EQ(CacheValue("@web1.sys", "load"), "2");
  Lose(m2);
  EXPECT_EQ(Apply(), (Lines{"rmdir @middle2", "rmdir @web1", "update m2"}));
}

TEST_F(DownlinkOwnershipTest, AConfiguredRootIsItsDownlinksConnectedOrNot) {
  TraceCapture trace("kova.daemon.uplink-handler");
  uplink_handler* site1 = Login("site1", "p");
  Apply();
  // site2 is not connected: its root is still not site1's to write.
  Send(site1, 4, SetPacket("@site2.cpu", "load", "9"));
  Send(site1, 1, PacketStrings({"@site2"}));
  EXPECT_EQ(Apply(), (Lines{"conflict site1 @site2 site2"}));
  EXPECT_TRUE(trace.Has("WARNING: downlink <site1> may not write into '@site2': it is the configured root of "
                        "downlink <site2>; its changes there are refused"));

  uplink_handler* site2 = Login("site2", "p");
  Send(site2, 4, SetPacket("cpu", "load", "1"));
  Send(site2, 4, SetPacket("@site2.disk", "free", "5"));  // its own root, written through "@"
  Apply();
  Send(site1, 3, PacketStrings({"@site2.cpu", "load"}));
  Send(site1, 1, PacketStrings({"@site2"}));
  Send(site1, 4, SetPacket("@site1.x", "n", "v"));  // and site1 through "@" into its own
  EXPECT_EQ(Apply(), (Lines{"set @site1.x n v"}));  // reported before, not again
  Lose(site1);
  EXPECT_EQ(Apply(), (Lines{"rmdir @site1", "update site1"}));
  EXPECT_EQ(CacheValue("@site2.cpu", "load"), "1");
  EXPECT_EQ(CacheValue("@site2.disk", "free"), "5");
  EXPECT_EQ(CacheValue("downlink.site2", "online"), "true");
  Lose(site2);
  EXPECT_EQ(Apply(), (Lines{"rmdir @site2", "update site2"}));
}

TEST_F(DownlinkOwnershipTest, RootsBelowOneNodeLeaveThatNodeToNoSession) {
  TraceCapture trace("kova.daemon.uplink-handler");
  uplink_handler* za = Login("za", "p");
  Apply();
  Send(za, 4, SetPacket("x", "n", "1"));
  Send(za, 4, SetPacket("@zone.a.y", "n", "2"));  // inside its own root
  Send(za, 4, SetPacket("@zone.b.y", "n", "3"));  // inside zb's
  Send(za, 4, SetPacket("@zone", "n", "4"));
  EXPECT_EQ(Apply(), (Lines{"set @zone.a.x n 1", "set @zone.a.y n 2", "conflict za @zone "}));
  EXPECT_TRUE(trace.Has("WARNING: downlink <za> may not write into '@zone': it holds the configured roots of other "
                        "downlinks; its changes there are refused"));
  EXPECT_EQ(CacheValue("downlink.za", "last-conflict-owner"), "");
  Lose(za);
  EXPECT_EQ(Apply(), (Lines{"rmdir @zone.a", "update za"}));
}

TEST_F(DownlinkOwnershipTest, AlertsNameTheDaemonThatRaisedThemWherePathsPutIt) {
  uplink_handler* site1 = Login("site1", "p");
  uplink_handler* r = Login("r", "p");
  uplink_handler* m1 = Login("m1", "p");
  Send(m1, 4, SetPacket("@web1.sys", "load", "1"));
  Apply();
  struct Case {
    uplink_handler* from;
    const char* came;  // the detail as it came, none when null
    const char* placed;
  };
  const Case cases[] = {
      {site1, nullptr, "@site1"},       // raised by the downlink itself
      {r, nullptr, "@r"},
      {site1, "@far", "@far"},          // raised further down: placed as its data is
      {r, "@far", "@region-far"},
      {r, "@region-far", "@region-region-far"},
      {site1, "@site1", "@site1"},
      {site1, "box", "@site1.box"},     // a plain path lies under the root
      {site1, "@site2", "@site1"},      // nobody can pass off another's alerts
      {site1, "@web1.x", "@site1"},
      {m1, "@web1", "@web1"},
      {site1, "", "@site1"},
  };
  for (const Case& c : cases) {
    bexSmartPointer<IKOVAAlert> alert = SendAlert(c.from, c.came);
    ASSERT_TRUE(alert.IsAttached());
    const std::string daemon = std::string("daemon=") + c.placed;
    const Lines expected = c.came == nullptr ? Lines{"before=first", "after=3", daemon}
                                             : Lines{"before=first", daemon, "after=3"};
    EXPECT_EQ(Details(alert.get()), expected) << (c.came == nullptr ? "(none)" : c.came);
    kivString id, origin, text;
    alert->GetId(id);
    alert->GetOrigin(origin);
    alert->GetText(text);
    EXPECT_EQ(id.str() + " " + origin.str() + " " + text.str(), "a-1 disk.c full");
    EXPECT_EQ(alert->GetSeverity(), 2u);
    EXPECT_EQ(alert->GetTime(), 77u);
  }
  EXPECT_EQ(Apply(), Lines{});  // an alert claims nothing and reports nothing
  EXPECT_EQ(Droplist(site1), Lines{"@site1"});
}

}  // namespace
