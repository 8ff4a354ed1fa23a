// The downlink registry: records and status from the configuration, logins
// (plain and hashed passwords), session keys, one session per downlink, and
// the configuration checks that keep downlinks' data apart.
#include "kovacore/password_hash.h"
#include "tests/daemon/federation_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// The text puts b before a, so a test can tell sorted order from file order. b sets both paths, a
// sets neither, and c has no password at all.
constexpr const char* kTwoDownlinks =
    "[downlinks.b]\npassword = \"pw-b\"\nroot-path = \"site\"\ndownlink-path = \"region\"\n"
    "[downlinks.a]\npassword = \"pw-a\"\n"
    "[downlinks.c]\nroot-path = \"\"\ndownlink-path = \"\"\n";

// Checks what Initialise derives from the configuration, first through the trace, then through the
// status nodes, and last through the strings that registration hands back.
TEST_F(FederationTest, RecordsFollowSortedNamesWithTheirRootsAndPrefixes) {
  Configure(kTwoDownlinks);
  TraceCapture trace("kova.daemon.main");
  ASSERT_TRUE(Initialise());
  // Find gives positions in the trace, so b after a holds when records are set up by sorted name,
  // although the text lists b first.
  const int a = trace.Find("Initialising downlink data for node <a>");
  const int b = trace.Find("Initialising downlink data for node <b>");
  EXPECT_GE(a, 0);
  EXPECT_GT(b, a);
  EXPECT_TRUE(trace.Has("Using configured root path 'site'"));
  EXPECT_TRUE(trace.Has("Using configured downlink prefix 'region'"));
  EXPECT_TRUE(trace.Has("No root path specified in config, using ident"));
  EXPECT_TRUE(trace.Has("No downlink prefix specified; passing downlink data untouched"));
  // Plain passwords draw one warning each at start-up; none names the text.
  EXPECT_TRUE(trace.Has(
      "WARNING: Downlink <a> password is stored in clear; store a hash made with 'kova passwd' instead"));
  EXPECT_TRUE(trace.Has("WARNING: Downlink <c> has no password in config and cannot log in"));

  // No session has been opened yet: the status nodes exist from start-up, for c as well, which can
  // never log in.
  for (const char* ident : {"a", "b", "c"}) {
    const std::string path = std::string("downlink.") + ident;
    EXPECT_EQ(CacheValue(path.c_str(), "online"), "false") << ident;
  }
  // The "prefix" attribute holds the place of the downlink's own data, not its downlink-path: b
  // shows "@site" although its downlink-path is "region".
  EXPECT_EQ(CacheValue("downlink.a", "prefix"), "@a");
  EXPECT_EQ(CacheValue("downlink.b", "prefix"), "@site");
  EXPECT_EQ(CacheValue("downlink.c", "prefix"), "@c");

  kivString root;
  kivString prefix;
  uplink_handler* hb = Open();
  ASSERT_TRUE(Auth(hb, "b", "pw-b"));
  // Registers directly instead of through activation, to see the two strings the call fills in.
  // Both come back with the "@" that the configuration leaves out.
  EXPECT_EQ(daemon_->RegisterDownlink("b", hb, root, prefix), 1u);
  EXPECT_STREQ(root, "@site");
  EXPECT_STREQ(prefix, "@region");
  uplink_handler* ha = Open();
  // Keys are counted across downlinks, so a gets 2 after b's 1. root and prefix still hold b's
  // values here, so the empty prefix shows that registering overwrites both even when none is
  // configured.
  EXPECT_EQ(daemon_->RegisterDownlink("a", ha, root, prefix), 2u);
  EXPECT_STREQ(root, "@a");
  EXPECT_STREQ(prefix, "");
  // These handlers were never activated and so hold no key to give back themselves; the test
  // revokes both by number.
  daemon_->RevokeDownlink(1);
  daemon_->RevokeDownlink(2);
}

TEST_F(FederationTest, LoginsAreCheckedAgainstPlainAndHashedPasswords) {
  // Checking a hash costs as much as its iteration count, and h is tried several times below, so
  // the lowest accepted count is used.
  const std::string hash = kovacore::HashPassword("right horse", kovacore::kPasswordHashMinIterations);
  ASSERT_FALSE(hash.empty());
  Configure(std::string(kTwoDownlinks) + "[downlinks.h]\npassword = \"" + hash + "\"\n");
  ASSERT_TRUE(Initialise());
  // The code is compared for refused logins alone, hence 0 in the accepted rows; the trace line is
  // looked for in both kinds.
  struct Case {
    const char* ident;
    const char* password;
    bool accepted;
    uint32 code;
    const char* line;
  };
  const Case cases[] = {
      {"a", "pw-a", true, 0, "SUCCESS downlink <a> authenticated"},
      {"h", "right horse", true, 0, "SUCCESS downlink <h> authenticated"},
      // An unknown ident gets the answer of a wrong password; only the
      // trace tells them apart.
      {"zz", "pw-a", false, 19, "FAIL downlink ID 'zz' not found"},
      {"zz", "right horse", false, 19, "FAIL downlink ID 'zz' not found"},
      {"", "", false, 19, "FAIL downlink ID '' not found"},
      {"a", "pw-b", false, 19, "FAIL Downlink <a> password does not match"},
      {"a", "", false, 19, "FAIL Downlink <a> password does not match"},
      {"a", "pw-a ", false, 19, "FAIL Downlink <a> password does not match"},
      {"h", "right hors", false, 19, "FAIL Downlink <h> password does not match"},
      {"h", hash.c_str(), false, 19, "FAIL Downlink <h> password does not match"},  // the hash is no password
      {"c", "", false, 19, "FAIL Downlink <c> does not include password in config"},
  };
  for (const Case& c : cases) {
    // A new capture for each case, so that a line traced by an earlier login cannot satisfy this
    // one.
    TraceCapture trace("kova.daemon.*");
    uplink_handler* h = Open();
    // The last error outlives the call that set it; without this, a refusal that set none could
    // pass on the error of the case before.
    kivClearLastError();
    EXPECT_EQ(Auth(h, c.ident, c.password), c.accepted) << c.ident << " " << c.password;
    EXPECT_TRUE(trace.Has(c.line)) << c.line;
    if (!c.accepted) {
      EXPECT_TRUE(trace.Has("FAIL authentication rejected"));
      // Class, code and argument are the same for an unknown ident, a wrong password and a
      // downlink without one. The argument is the ident as it was sent.
      const LastError e = GetLast();
      EXPECT_EQ(e.error_class, 4u);
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.args, (std::vector<std::string>{c.ident}));
    }
    // Searches the whole trace of the attempt, accepted or not. It is a substring search, so the
    // attempt with "pw-a " is covered by "pw-a".
    for (const std::string& line : trace.lines()) {
      for (const char* secret : {"pw-a", "pw-b", "right horse"}) {
        EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }
}

// The limit of one session applies at activation, not at login. Zero is what registration returns
// on refusal, so a handler whose key is 0 has no session.
TEST_F(FederationTest, SecondSessionIsRefusedWhileTheFirstKeepsItsKey) {
  Configure(kTwoDownlinks);
  Start();
  uplink_handler* first = Login("a", "pw-a");
  EXPECT_EQ(first->TEST_key(), 1u);

  // Both connections may log in; only one may be active.
  uplink_handler* second = Open();
  EXPECT_TRUE(Auth(second, "a", "pw-a"));
  {
    TraceCapture trace("kova.daemon.*");
    EXPECT_FALSE(Activate(second));
    EXPECT_TRUE(trace.Has("FAIL already have a downlink instance for <a>"));
    EXPECT_TRUE(trace.Has("FAIL RegisterDownlink() returned zero"));
  }
  const LastError e = GetLast();  // kept across the session's release
  EXPECT_EQ(e.error_class, 3u);
  EXPECT_EQ(e.code, 20u);
  EXPECT_EQ(e.args, (std::vector<std::string>{"a"}));
  EXPECT_EQ(second->TEST_key(), 0u);
  EXPECT_EQ(first->TEST_key(), 1u);

  // The first session keeps working.
  Send(first, 4, SetPacket("cpu", "load", "0.5"));
  uplink_handler* other = Login("b", "pw-b");
  EXPECT_EQ(other->TEST_key(), 2u);
  Lose(second);  // never activated: revokes nothing
  // Losing the session frees the downlink at once: the login that follows succeeds without waiting
  // for the worker to remove the old data.
  Lose(first);
  uplink_handler* again = Login("a", "pw-a");
  EXPECT_EQ(again->TEST_key(), 3u);  // a new key, never reused
  // The worker is stopped before the cache is read, so the result does not depend on how far it
  // had got. By then a's second session is the current one, hence "online" is true despite the
  // loss in between.
  Stop();
  EXPECT_EQ(CacheValue("downlink.a", "online"), "true");
  EXPECT_EQ(CacheValue("downlink.b", "online"), "true");
  // The first session's data went with it.
  EXPECT_EQ(CacheValue("@a.cpu", "load"), "<absent>");
}

TEST_F(FederationTest, RevocationOfAnUnknownKeyChangesNothing) {
  Configure(kTwoDownlinks);
  ASSERT_TRUE(Initialise());
  uplink_handler* h = Login("a", "pw-a");
  // Takes away what the login queued, so that the empty queue checked below speaks for the two
  // revocations alone.
  Drain();
  TraceCapture trace("kova.daemon.main");
  // 0 stands for no session and 7 has not been handed out, as the one login took key 1.
  daemon_->RevokeDownlink(0);
  daemon_->RevokeDownlink(7);
  EXPECT_EQ(trace.Count("ERROR: Key not found"), 2u);
  EXPECT_TRUE(Drain().empty());
  EXPECT_EQ(h->TEST_key(), 1u);
  // Register then revoke: two updates, both applied as the state then is.
  Lose(h);
  // The data goes before the status is updated. "@a" is removed although this session wrote
  // nothing, because a session's own root is on its list from the start.
  EXPECT_EQ(Drain(), (Lines{"rmdir @a", "update a"}));
}

TEST_F(FederationTest, ShutdownClearsSessionsTheServerLeftRegistered) {
  Configure(kTwoDownlinks);
  ASSERT_TRUE(Initialise());
  CallLog log;
  AddViewer(&log, "v");  // sessions the IPC server never knew of
  // Neither this session nor the viewer is ended by the test, so both are still registered when
  // Shutdown runs. b never logs in and must draw no warning.
  Login("a", "pw-a");
  TraceCapture trace("kova.daemon.main");
  Shutdown();
  EXPECT_TRUE(trace.Has("WARNING: 1 viewer(s) still registered after the IPC server stopped; clearing them"));
  EXPECT_TRUE(trace.Has("WARNING: downlink <a> still registered after the IPC server stopped; clearing it"));
  EXPECT_FALSE(AnyLineStartsWith(trace, "WARNING: downlink <b>"));
}

TEST_F(FederationTest, BadDownlinkConfigurationFailsStartupNamingDownlinkAndKey) {
  struct Case {
    const char* config;
    const char* line;
  };
  // Idents and both paths follow the same rules. "x/../y" has a forbidden character and an empty
  // segment, and the character is what gets reported. Roots clash when they are equal, as a's
  // default "@a" with b's configured "a", or when one lies inside the other, as "@x.y" in "@x".
  const Case cases[] = {
      {"[downlinks.\"@x\"]\npassword = \"p\"\n", "FAIL downlink <@x>: the ident is not valid: it begins with \"@\""},
      {"[downlinks.\"a..b\"]\npassword = \"p\"\n", "FAIL downlink <a..b>: the ident is not valid: it has an empty segment"},
      {"[downlinks.\"a b\"]\npassword = \"p\"\n",
       "FAIL downlink <a b>: the ident is not valid: only letters, digits, \"-\", \"_\" and \".\" between segments "
       "may be used"},
      {"[downlinks.a]\nroot-path = \"x.\"\n", "FAIL downlink <a>: <root-path> is not valid: it has an empty segment"},
      {"[downlinks.a]\nroot-path = \"@x\"\n", "FAIL downlink <a>: <root-path> is not valid: it begins with \"@\""},
      {"[downlinks.a]\nroot-path = \"x/../y\"\n",
       "FAIL downlink <a>: <root-path> is not valid: only letters, digits, \"-\", \"_\" and \".\" between segments "
       "may be used"},
      {"[downlinks.a]\ndownlink-path = \".r\"\n",
       "FAIL downlink <a>: <downlink-path> is not valid: it has an empty segment"},
      {"[downlinks.a]\npassword = \"pbkdf2-sha256$10$AAAA$AAAA\"\n",
       "FAIL downlink <a>: <password> is not a valid hash: the iteration count is outside 1000..100000000"},
      {"[downlinks.a]\n[downlinks.b]\nroot-path = \"a\"\n",
       "FAIL downlinks <a> and <b> would place data at the same root path ('@a' and '@a')"},
      {"[downlinks.a]\nroot-path = \"x\"\n[downlinks.b]\nroot-path = \"x.y\"\n",
       "FAIL downlinks <a> and <b> would place data at the same root path ('@x' and '@x.y')"},
  };
  for (const Case& c : cases) {
    Configure(c.config);
    // Each case gets a daemon of its own, apart from the fixture's, since a failed start cannot be
    // tried again with the next configuration in place. Shutdown is called after the failure too,
    // before the reference is released.
    kovad* daemon = static_cast<kovad*>(create_func());
    TraceCapture trace("kova.daemon.main");
    kivStringArray args;
    EXPECT_FALSE(daemon->Initialise(args, sink_.get())) << c.config;
    EXPECT_TRUE(trace.Has(c.line)) << c.line;
    EXPECT_TRUE(trace.Has("FAIL init_downlinks() returned false")) << c.config;
    daemon->Shutdown(sink_.get());
    daemon->Release();
  }
  // Names that only share a beginning are apart.
  Configure("[downlinks.a]\nroot-path = \"x\"\n[downlinks.b]\nroot-path = \"xy\"\n");
  // "@x" is a textual beginning of "@xy" but not its parent node: roots are compared by whole
  // segments.
  EXPECT_TRUE(Initialise());
}

TEST_F(FederationTest, LocalSourcesMayNotWriteUnderStatusOrDownlinkData) {
  ASSERT_TRUE(Initialise());
  IKIVIpcHandler* source = nullptr;
  ASSERT_TRUE(daemon_->ipcOpenEndpoint("kova-source", &source));
  // Hands packets straight to the handler, with no socket or thread, so each refusal has been
  // traced by the time the call returns.
  auto send = [&](uint32 packet, const std::vector<uint8>& bytes) {
    kivBufferDataSource data(bytes.data(), static_cast<uint32>(bytes.size()));
    source->ipcHandlePacket(packet, &data);
  };
  TraceCapture trace("kova.daemon.main");
  struct Case {
    const char* path;
    const char* top;  // the reserved node it lies under
  };
  // Leading dots do not hide a reserved node: ".@b" and "..uplink.x" are judged by their first
  // segment that is not empty, while the trace shows the path as it was sent.
  const Case cases[] = {{"uplink.up1", "uplink"}, {"downlink", "downlink"}, {"downlink.a", "downlink"},
                        {"@a", "@a"},          {"@a.cpu", "@a"},         {".@b", "@b"},
                        {"..uplink.x", "uplink"}};
  // Refusals are traced a few times a second at most (a source can send
  // them in a loop): the first case's four are all written; none of the
  // refused writes reaches the cache (checked below).
  bool first = true;
  for (const Case& c : cases) {
    // One of each kind of write: set an attribute, create a container, delete a container, delete
    // an attribute. The first case expects one line from each, four in all.
    send(4, SetPacket(c.path, "online", "true"));
    send(2, PacketStrings({c.path}));
    send(1, PacketStrings({c.path}));
    send(3, PacketStrings({c.path, "online"}));
    const size_t traced = trace.Count(std::string("ERROR Data source write to '") + c.path + "' refused: '" + c.top +
                                      "' is reserved for the daemon and its downlinks");
    if (first) {
      EXPECT_EQ(traced, 4u) << c.path;
    } else {
      EXPECT_LE(traced, 4u) << c.path;
    }
    first = false;
  }
  // Look-alikes are ordinary paths, and the connection goes on.
  for (const char* path : {"uplinks.x", "sys.downlink", "a@b"}) send(2, PacketStrings({path}));
  // Nothing was drained since the refused writes, so finding just these three also proves that
  // none of the refused ones was queued.
  EXPECT_EQ(Drain(), (Lines{"mkdir uplinks.x", "mkdir sys.downlink", "mkdir a@b"}));
  source->ipcConnectionLost();
  source->Release();
}

}  // namespace
