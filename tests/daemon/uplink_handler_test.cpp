// The uplink endpoint's handler: login and activation refusals, path
// translation, the droplist, decoding failures, and that a lost downlink
// leaves nothing of its data behind.
#include "tests/daemon/federation_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// site1 passes rooted paths through; site2 re-prefixes them with @region.
constexpr const char* kDownlinks =
    "[downlinks.s1]\npassword = \"one\"\nroot-path = \"site1\"\n"
    "[downlinks.s2]\npassword = \"two\"\nroot-path = \"site2\"\ndownlink-path = \"region\"\n";

class UplinkHandlerTest : public FederationTest {
 protected:
  // The configuration has to be written before the daemon reads it, so SetUp stops short of
  // starting anything; each test calls Initialise() or Start() itself.
  void SetUp() override {
    FederationTest::SetUp();
    Configure(kDownlinks);
  }
};

TEST_F(UplinkHandlerTest, OnlyIdentAndPasswordLoginsActivate) {
  ASSERT_TRUE(Initialise());
  TraceCapture trace("kova.daemon.*");
  uplink_handler* h = Open();
  // The other logins leave out the last argument. Here the credentials are right, so the type
  // alone must cause the refusal.
  EXPECT_FALSE(Auth(h, "s1", "one", 2));  // right ident and password, wrong type
  EXPECT_TRUE(trace.Has("FAIL unsupported auth type"));
  LastError e = GetLast();
  EXPECT_EQ(e.error_class, 4u);
  EXPECT_EQ(e.code, 14u);

  // Activation without a login never reaches the registry.
  EXPECT_FALSE(Activate(h));
  EXPECT_TRUE(trace.Has("FAIL not authenticated"));
  e = GetLast();
  EXPECT_EQ(e.error_class, 4u);
  EXPECT_EQ(e.code, 15u);
  EXPECT_FALSE(AnyLineStartsWith(trace, "Enter RegisterDownlink"));
  // The key is still 0 because no registration took place.
  EXPECT_EQ(h->TEST_key(), 0u);

  uplink_handler* ok = Open();
  ASSERT_TRUE(Auth(ok, "s1", "one"));
  EXPECT_TRUE(trace.Has("Authentication accepted; ident='s1'"));
  ASSERT_TRUE(Activate(ok));
  EXPECT_TRUE(trace.Has("Assigned prefix = '@site1'"));
  EXPECT_TRUE(trace.Has("Downlink prefix = ''"));
  EXPECT_TRUE(trace.Has("SUCCESS ipcActivate()"));
  // Activation itself puts the downlink's root on the droplist, so the root is removed at
  // disconnect even if the downlink never sends a packet.
  EXPECT_EQ(ok->TEST_droplist().GetCount(), 1u);
  EXPECT_STREQ(ok->TEST_droplist()[0], "@site1");
}

TEST_F(UplinkHandlerTest, PathsArePlacedUnderTheRootOrBesideIt) {
  ASSERT_TRUE(Initialise());
  uplink_handler* plain = Login("s1", "one");
  uplink_handler* prefixed = Login("s2", "two");
  struct Case {
    const char* received;
    const char* plain;     // root @site1, no prefix
    const char* prefixed;  // root @site2, prefix @region
  };
  // A path without "@" goes below the root, and an empty one becomes the root itself with no
  // trailing dot. A path with "@" stays beside the root: s1 leaves it as it is, while s2 puts its
  // prefix and a hyphen in front of the name, so "@site9.cpu" becomes "@region-site9.cpu".
  const Case cases[] = {
      {"", "@site1", "@site2"},
      {"cpu", "@site1.cpu", "@site2.cpu"},
      {"host.disk.c", "@site1.host.disk.c", "@site2.host.disk.c"},
      {"@site9.cpu", "@site9.cpu", "@region-site9.cpu"},
      {"@site9", "@site9", "@region-site9"},
  };
  TraceCapture trace("kova.daemon.uplink-handler");
  for (const Case& c : cases) {
    kivString a(c.received);
    // The path is rewritten in place, and false asks for no droplist tracking.
    plain->translate_path(a, false);
    EXPECT_STREQ(a, c.plain) << c.received;
    kivString b(c.received);
    prefixed->translate_path(b, false);
    EXPECT_STREQ(b, c.prefixed) << c.received;
    EXPECT_TRUE(trace.Has(std::string("TRANSLATE: ") + c.received + " -> " + c.plain));
  }
  // Untracked translations leave the droplist alone.
  EXPECT_EQ(plain->TEST_droplist().GetCount(), 1u);
  EXPECT_EQ(prefixed->TEST_droplist().GetCount(), 1u);
}

TEST_F(UplinkHandlerTest, DroplistTracksEveryTopLevelNodeThatCreatesOnce) {
  ASSERT_TRUE(Initialise());
  uplink_handler* h = Login("s2", "two");
  // Discards what the login queued, so that the later comparison sees only the effect of the
  // packets.
  Drain();
  TraceCapture trace("kova.daemon.uplink-handler");
  // Translated to "@region-a.x". The droplist gets only the top-level part, "@region-a", because
  // deleting that container takes everything below it along.
  Send(h, 2, PacketStrings({"@a.x"}));
  Send(h, 2, PacketStrings({"@a.y"}));            // same top: not again
  Send(h, 4, SetPacket("@b.z", "n", "v"));        // a set creates missing parents: tracked
  Send(h, 4, SetPacket("@b.w", "n", "v"));
  Send(h, 1, PacketStrings({"@c.q"}));            // deletions bring nothing
  Send(h, 3, PacketStrings({"@d.q", "n"}));
  Send(h, 2, PacketStrings({""}));                // the root is already the first entry
  Send(h, 2, PacketStrings({"cpu"}));
  Send(h, 2, PacketStrings({"@e"}));
  std::vector<std::string> drop;
  for (const kivString& s : h->TEST_droplist()) drop.emplace_back(s.c_str());
  // Entries stand in the order they were first seen, after the root. "@region-c" and "@region-d"
  // are absent because only deletions named them, and "cpu" adds nothing because its top level is
  // the root.
  EXPECT_EQ(drop, (Lines{"@site2", "@region-a", "@region-b", "@region-e"}));
  EXPECT_EQ(trace.Count("** New downlink toplevel node found: '@region-a'"), 1u);
  EXPECT_EQ(trace.Count("** New downlink toplevel node found: '@region-b'"), 1u);
  // Tracking decides only what is remembered: all nine packets are queued, the repeated tops and
  // the deletions included.
  EXPECT_EQ(Drain(), (Lines{"mkdir @region-a.x", "mkdir @region-a.y", "set @region-b.z n v", "set @region-b.w n v",
                            "rmdir @region-c.q", "unset @region-d.q n", "mkdir @site2", "mkdir @site2.cpu",
                            "mkdir @region-e"}));

  // Drops the earlier messages so that the matches below can only come from the disconnect.
  trace.Clear();
  Lose(h);
  EXPECT_TRUE(trace.Has("Processing droplist: 4 entries"));
  EXPECT_TRUE(trace.Has("DROP: @region-b"));
  EXPECT_TRUE(trace.Has("Droplist complete"));
  // Deletions are queued before the status update.
  EXPECT_EQ(Drain(), (Lines{"rmdir @site2", "rmdir @region-a", "rmdir @region-b", "rmdir @region-e", "update s2"}));
}

TEST_F(UplinkHandlerTest, UndecodablePacketsAreDroppedWithCode17AndTheirCause) {
  ASSERT_TRUE(Initialise());
  uplink_handler* h = Login("s1", "one");
  Drain();
  struct Case {
    uint32 packet;
    std::vector<uint8> bytes;
    const char* operation;
  };
  // The cases cover fields that are missing altogether, fields cut short and an empty packet, with
  // every packet kind from 1 to 5 represented.
  const Case cases[] = {
      {4, PacketStrings({"p", "n"}), "SetAttribute"},  // value missing
      {4, PacketStrings({"p"}), "SetAttribute"},
      {3, PacketStrings({"p"}), "DeleteAttribute"},
      {2, {3, 0, 0}, "CreateContainer"},  // truncated length
      {1, {}, "DeleteContainer"},
      {5, {1, 9}, "RaiseAlert"},
  };
  for (const Case& c : cases) {
    // Without this, the error left by the previous case could satisfy the checks even if the
    // current packet recorded none.
    kivClearLastError();
    Send(h, c.packet, c.bytes);
    const LastError e = GetLast();
    EXPECT_EQ(e.error_class, 1u) << c.operation;
    EXPECT_EQ(e.code, 17u) << c.operation;
    EXPECT_EQ(e.args, (std::vector<std::string>{c.operation}));
    EXPECT_TRUE(e.has_cause) << c.operation;
  }
  // Decoding has to be complete before anything is queued: the first case has a readable path and
  // name, yet must not lead to a partial change.
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(h->TEST_droplist().GetCount(), 1u);
  // The connection goes on.
  Send(h, 4, SetPacket("p", "n", "v"));
  EXPECT_EQ(Drain(), (Lines{"set @site1.p n v"}));
}

TEST_F(UplinkHandlerTest, AlertsPassUnchangedAndOtherPacketsAreRefused) {
  ASSERT_TRUE(Initialise());
  uplink_handler* h = Login("s1", "one");
  Drain();
  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetId("leaf-17");
  alert->SetOrigin("host.disk.c");  // an origin path is not translated
  alert->SetText("disk full");
  alert->SetSeverity(2);
  alert->SetTime(1234567);
  std::vector<uint8> bytes;
  kivBufferDataSink sink(bytes);
  alert->WriteTo(&sink);
  Send(h, 5, bytes);
  // The entry is taken straight from the queue because the alert's individual fields are compared.
  // The count is asserted first, so Remove is called only when there is an item to take.
  kovad::__entry e;
  ASSERT_EQ(daemon_->TEST_fifo().GetCount(), 1u);
  daemon_->TEST_fifo().Remove(e);
  ASSERT_TRUE(e.alert.IsAttached());
  kivString id, origin, text;
  e.alert->GetId(id);
  e.alert->GetOrigin(origin);
  e.alert->GetText(text);
  EXPECT_STREQ(id, "leaf-17");
  EXPECT_STREQ(origin, "host.disk.c");
  EXPECT_STREQ(text, "disk full");
  EXPECT_EQ(e.alert->GetSeverity(), 2u);
  EXPECT_EQ(e.alert->GetTime(), 1234567u);

  TraceCapture trace("kova.daemon.uplink-handler");
  // Values on both sides of the range 1 to 5 used above, including the one directly after it.
  for (uint32 packet : {0u, 6u, 99u}) {
    Send(h, packet, PacketStrings({"x"}));
    EXPECT_EQ(trace.Count("ERROR Packet " + std::to_string(packet) + " not recognised"), 1u);
  }
  EXPECT_TRUE(Drain().empty());
  // 4 is a valid packet but not a valid transaction, and 6 is neither. Both are refused with the
  // same code; the trace tells them apart.
  for (uint32 packet : {4u, 6u}) {
    std::vector<uint8> reply;
    kivBufferDataSink out(reply);
    kivBufferDataSource request(nullptr, 0);
    EXPECT_FALSE(h->ipcHandleTransaction(packet, &request, &out));
    EXPECT_EQ(GetLast().code, 16u);
  }
  EXPECT_TRUE(trace.Has("ERROR Packet 4 received as a transaction!"));
}

TEST_F(UplinkHandlerTest, LosingAConnectionNeverActivatedDropsAndRevokesNothing) {
  ASSERT_TRUE(Initialise());
  uplink_handler* h = Open();
  TraceCapture trace("kova.daemon.*");
  Lose(h);
  // The root is put on the droplist by activation, which never happened here, so there is nothing
  // to delete and no status update to queue.
  EXPECT_TRUE(trace.Has("Processing droplist: 0 entries"));
  EXPECT_TRUE(trace.Has("Droplist complete"));
  EXPECT_FALSE(AnyLineStartsWith(trace, "Enter RevokeDownlink"));
  EXPECT_TRUE(Drain().empty());
}

TEST_F(UplinkHandlerTest, ALostDownlinkLeavesNothingOfItsDataInTheCache) {
  Start();
  uplink_handler* h = Login("s1", "one");
  Send(h, 2, PacketStrings({"cpu"}));
  Send(h, 4, SetPacket("cpu", "load", "1.5"));
  // This downlink has no prefix, so the path stays outside "@site1". Deleting the root alone would
  // leave it behind; it goes only because "@far" was tracked as a top-level node of its own.
  Send(h, 4, SetPacket("@far.host.x", "n", "v"));  // brings @far with its parents
  Send(h, 4, SetPacket("@near", "n", "v"));
  // The loss comes before Stop(), so its deletions are queued ahead of the stop and are carried
  // out by the running worker.
  Lose(h);
  Stop();
  const Lines content = CacheContent();
  // With no content at all, the loop below would pass without having checked anything.
  ASSERT_FALSE(content.empty());
  for (const std::string& line : content) {
    // The path begins after the first space of the line. Only its first character matters, since
    // every node brought by a downlink has a top-level name starting with "@".
    const std::string path = line.substr(line.find(' ') + 1);
    EXPECT_NE(path.front(), '@') << line;
  }
  // The daemon's own record of the downlink outlives the data. It lies under "downlink.s1", a path
  // without "@", so the droplist does not touch it; the "@site1" in it is a value and not a path.
  EXPECT_EQ(CacheValue("downlink.s1", "online"), "false");
  EXPECT_EQ(CacheValue("downlink.s1", "prefix"), "@site1");
}

}  // namespace
