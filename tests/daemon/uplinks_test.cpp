// Uplinks: configuration, connector set-up, the status attributes, and the
// connection callbacks with the full delivery of the cache on each connect.
// A recording connector stands in for the real one under its class name.
#include "tests/daemon/federation_fixture.h"

namespace {

using Lines = std::vector<std::string>;

CallLog g_connector_log;

class RecordingConnector : public kivComponent, public IKOVAUplinkConnection {
 public:
  RecordingConnector() {
    x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(this), nullptr);
    x_SetInterface("IKOVAUplinkConnection", static_cast<IKOVAUplinkConnection*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVAUplinkContext* context, uint32 cookie, const char* hostname, uint16 port, const char* ident,
                  const char* password) override {
    tag_ = "c" + std::to_string(cookie);
    g_connector_log.Add(tag_ + " init " + hostname + ":" + std::to_string(port) + " " + ident + " " + password);
    // A connector may report a connection before its record exists.
    if (std::string(hostname) == "eager") context->uplinkConnected(cookie);
    return std::string(hostname) != "refuse";
  }
  bool SetAttribute(const char* p, const char* n, IKIVVariant* v) override {
    g_connector_log.Add(tag_ + " set " + p + " " + n + " " + Describe(v));
    return true;
  }
  bool DeleteAttribute(const char* p, const char* n) override {
    g_connector_log.Add(tag_ + " unset " + p + " " + n);
    return true;
  }
  bool CreateContainer(const char* p) override {
    g_connector_log.Add(tag_ + " mkdir " + p);
    return true;
  }
  bool DeleteContainer(const char* p) override {
    g_connector_log.Add(tag_ + " rmdir " + p);
    return true;
  }
  bool RaiseAlert(IKOVAAlert*) override { return true; }

 private:
  std::string tag_;
};

IKIVInterface* CreateRecordingConnector() {
  return static_cast<IKOVAUplinkConnection*>(new RecordingConnector);
}

const kiv_component_entry kComponents[] = {{"test:uplink-conn", nullptr, nullptr, &CreateRecordingConnector}};
const kiv_module_entry kModule = {KIV_MODULE_ABI_VERSION, "test-uplink", kComponents, 1};

class UplinkTest : public FederationTest {
 protected:
  void SetUp() override {
    FederationTest::SetUp();
    static const bool registered = [] {
      bexSmartPointer<IKIVModuleManager> modules;
      return kivGetModuleManager(&modules) && modules->RegisterModule(&kModule);
    }();
    ASSERT_TRUE(registered);
    daemon_->TEST_SetConnectorClass("test:uplink-conn");
    g_connector_log.Clear();
  }

  // The connector log lines of one kind ("c1 mkdir ...").
  static Lines LogOf(const std::string& prefix) {
    Lines out;
    for (const std::string& line : g_connector_log.lines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(UplinkTest, MissingValuesFailStartupWithCode13) {
  struct Case {
    const char* node;
    const char* key;
  };
  const Case cases[] = {
      {"[uplinks.u]\nident = \"i\"\npassword = \"p\"\n", "hostname"},
      {"[uplinks.u]\nhostname = \"\"\nident = \"i\"\npassword = \"p\"\n", "hostname"},
      {"[uplinks.u]\nhostname = \"h\"\npassword = \"p\"\n", "ident"},
      {"[uplinks.u]\nhostname = \"h\"\nident = \"i\"\n", "password"},
      {"[uplinks.u]\nhostname = \"h\"\nident = \"i\"\npassword = \"\"\n", "password"},
  };
  for (const Case& c : cases) {
    Configure(c.node);
    kovad* daemon = static_cast<kovad*>(create_func());
    TraceCapture trace("kova.daemon.main");
    kivStringArray args;
    EXPECT_FALSE(daemon->Initialise(args, sink_.get()));
    EXPECT_TRUE(trace.Has(std::string("FAIL cannot get uplink config value <") + c.key + ">")) << c.node;
    EXPECT_TRUE(trace.Has("FAIL init_uplink() failed for <u>"));
    EXPECT_TRUE(trace.Has("FAIL init_uplinks() returned false"));
    const LastError e = GetLast();
    EXPECT_EQ(e.error_class, 1u);
    EXPECT_EQ(e.code, 13u);
    EXPECT_EQ(e.args, (Lines{"u", c.key}));
    daemon->Shutdown(sink_.get());
    daemon->Release();
  }
  EXPECT_TRUE(g_connector_log.lines().empty());
}

TEST_F(UplinkTest, ConnectorsAreSetUpInNameOrderAndPublishedWithoutThePassword) {
  Configure(
      "[uplinks.b]\nhostname = \"hb\"\nport = 0\nident = \"me\"\npassword = \"sekrit-b\"\n"
      "[uplinks.a]\nhostname = \"ha\"\nport = 7001\nident = \"me\"\npassword = \"sekrit-a\"\n");
  TraceCapture trace("*");
  ASSERT_TRUE(Initialise());
  EXPECT_EQ(g_connector_log.lines(), (Lines{"c1 init ha:7001 me sekrit-a", "c2 init hb:6707 me sekrit-b"}));
  EXPECT_TRUE(trace.Has("Using default port 6707"));
  EXPECT_TRUE(trace.Has("DONE initialised 2 uplinks"));
  EXPECT_EQ(CacheValue("uplink.a", "hostname"), "ha");
  EXPECT_EQ(CacheValue("uplink.a", "port"), "7001");
  EXPECT_EQ(CacheValue("uplink.b", "port"), "6707");
  EXPECT_EQ(CacheValue("uplink.b", "ident"), "me");
  EXPECT_EQ(CacheValue("uplink.b", "online"), "false");
  for (const std::string& line : CacheContent()) EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
  for (const std::string& line : trace.lines()) EXPECT_EQ(line.find("sekrit"), std::string::npos) << line;
}

TEST_F(UplinkTest, EachConnectionGetsTheWholeCacheAndTheStatusFollows) {
  Configure("[uplinks.up]\nhostname = \"h\"\nident = \"me\"\npassword = \"p\"\n");
  Start();
  Write("sys", "load", "1");
  daemon_->uplinkConnected(1);
  daemon_->uplinkConnectionLost(1);
  daemon_->uplinkConnected(1);
  {
    TraceCapture trace("kova.daemon.main");
    daemon_->uplinkConnected(7);
    Stop();
    EXPECT_EQ(trace.Count("ERROR Cannot find an uplink with this cookie!"), 1u);
  }
  EXPECT_EQ(CacheValue("uplink.up", "online"), "true");
  // Two full deliveries, each showing this uplink online; in between the
  // fan-out carried the status changes.
  EXPECT_EQ(LogOf("c1 set sys load").size(), 3u);  // the write itself, then two replays
  const Lines online = LogOf("c1 set uplink.up online");
  EXPECT_EQ(online, (Lines{"c1 set uplink.up online true", "c1 set uplink.up online true",
                           "c1 set uplink.up online false", "c1 set uplink.up online true",
                           "c1 set uplink.up online true"}));
}

TEST_F(UplinkTest, AConnectionReportedDuringSetUpIsHandledAfterStartup) {
  Configure("[uplinks.up]\nhostname = \"eager\"\nident = \"me\"\npassword = \"p\"\n");
  Start();
  Stop();
  EXPECT_EQ(CacheValue("uplink.up", "online"), "true");
  EXPECT_FALSE(LogOf("c1 mkdir uplink.up").empty());
}

TEST_F(UplinkTest, ARefusingConnectorFailsStartup) {
  Configure("[uplinks.up]\nhostname = \"refuse\"\nident = \"me\"\npassword = \"p\"\n");
  TraceCapture trace("kova.daemon.main");
  EXPECT_FALSE(Initialise());
  EXPECT_TRUE(trace.Has("FAIL cannot initialise connector"));
  EXPECT_TRUE(trace.Has("FAIL init_uplinks() returned false"));
}

TEST_F(UplinkTest, NoUplinksConfigured) {
  TraceCapture trace("kova.daemon.main");
  ASSERT_TRUE(Initialise());
  EXPECT_TRUE(trace.Has("There are no uplinks configured"));
}

}  // namespace
