// Hosting of targets, monitors and agents in the daemon object: the order of
// their calls, the failures that stop start-up, and isolation from plug-ins
// that throw.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "tests/plugins/plugin_host_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Loads the set of modules whose plug-ins trace their calls. The base fixture loads none by
// itself, so that a test can choose another set.
class PluginHost : public PluginHostTest {
 protected:
  void SetUp() override {
    PluginHostTest::SetUp();
    LoadModules(TEST_PLUGIN_MODULES);
  }
};

// How trace lines name a plug-in of the test module.
std::string Named(const char* kind, const char* name, const char* component) {
  return std::string(kind) + " <" + name + "> (component testplugins:" + component + ", module " +
         TEST_PLUGIN_MODULES + "/testplugins.so)";
}

// Keeps the lines that start with the prefix, in their original order, so that one kind of plug-in
// can be compared as an exact list.
Lines Only(const Lines& lines, const std::string& prefix) {
  Lines out;
  for (const auto& l : lines) {
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

TEST_F(PluginHost, PluginsRunInSortedOrderThroughTheirWholeLife) {
  Configure(
      "[targets.b]\ntype = \"rec\"\n[targets.a]\ntype = \"rec\"\n[targets.c]\ntype = \"rec\"\n"
      "[monitors.b]\ntype = \"rec\"\n[monitors.a]\ntype = \"rec\"\n[monitors.c]\ntype = \"rec\"\n");
  TraceCapture trace("test.plugin,kova.daemon.main");
  Start();
  Write("x", "n", "1");
  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText("hello");
  daemon_->SourceRaiseAlert(alert.get());
  Stop();
  Shutdown();
  const Lines calls = Calls(trace);
  // Each target gets its alerts on a thread of its own: the alert lines of
  // the three may come in any order between the start and the shutdown.
  Lines targets = Only(calls, "target ");
  ASSERT_EQ(targets.size(), 12u);
  std::sort(targets.begin() + 3, targets.begin() + 6);
  EXPECT_EQ(targets,
            (Lines{"target a Initialise", "target b Initialise", "target c Initialise", "target a RaiseAlert hello",
                   "target b RaiseAlert hello", "target c RaiseAlert hello", "target a Shutdown",
                   "target b Shutdown", "target c Shutdown", "target a released", "target b released",
                   "target c released"}));
  // Every monitor is shut down before any is released; the agents' own
  // start-up writes reach the monitors too.
  Lines monitors;
  for (const auto& l : Only(calls, "monitor ")) {
    if (l.find(" agents") == std::string::npos) monitors.push_back(l);
  }
  EXPECT_EQ(monitors,
            (Lines{"monitor a Initialise", "monitor b Initialise", "monitor c Initialise", "monitor a Activate",
                   "monitor b Activate", "monitor c Activate", "monitor a CreateContainer x",
                   "monitor b CreateContainer x", "monitor c CreateContainer x", "monitor a SetAttribute x n",
                   "monitor b SetAttribute x n", "monitor c SetAttribute x n", "monitor a Shutdown",
                   "monitor b Shutdown", "monitor c Shutdown", "monitor a released", "monitor b released",
                   "monitor c released"}));
  // Targets, then agents, then monitors start; monitors are activated
  // before agents; agents go first at shutdown, then monitors, then targets.
  const auto at = [&](const std::string& line) { return trace.Find(line); };
  EXPECT_LT(at("target c Initialise"), at("agent test-a Initialise"));
  EXPECT_LT(at("agent test-c Initialise"), at("monitor a Initialise"));
  EXPECT_LT(at("monitor c Activate"), at("agent test-a Activate"));
  EXPECT_LT(at("agent test-c Shutdown"), at("monitor a Shutdown"));
  EXPECT_LT(at("monitor c released"), at("target a Shutdown"));
  for (const char* line : {"Initialising target 1 of 3 - <a>", "Initialising target 3 of 3 - <c>",
                           "Initialising monitor 2 of 3 - <b>", "SUCCESS init_targets()", "SUCCESS init_monitors()",
                           "Activating monitor 3 of 3", "Shutting down monitor 1 of 3", "Shutting down target 3 of 3",
                           "Found 3 defined agents in PCA class... processing...",
                           "Processing agent 1 of 3 - 'test-a'", "Creating agent 'test-a'", "Initialised 3 agents",
                           "Activating agent 2 of 3", "Shutting down agent 3 of 3"}) {
    EXPECT_TRUE(trace.Has(line)) << line;
  }
}

TEST_F(PluginHost, ConfigurationFaultsStopStartupWithTheirCodes) {
  // For each configuration, the trace line that explains the fault and the last error in the form
  // LastError builds: class/code, the arguments, then the code of the cause if there is one.
  struct Case {
    const char* config;
    const char* trace;
    const char* error;
  };
  // An absent type and an empty one give the same error. Note the argument order: the class 1
  // errors name the node first ("t, nosuch"), while the creation errors of class 3 name the type
  // first ("nullcreate, t") and carry cause 34.
  const Case cases[] = {
      {"[targets.t]\n", "FAIL 'type' attribute missing in target <t>", "1/1: t, type"},
      {"[targets.t]\ntype = \"\"\n", "FAIL 'type' attribute missing in target <t>", "1/1: t, type"},
      {"[targets.t]\ntype = \"nosuch\"\n", "FAIL target type 'nosuch' not recognised", "1/2: t, nosuch"},
      // A monitor's type is not a target's.
      {"[targets.t]\ntype = \"sysinfo\"\n", "FAIL target type 'sysinfo' not recognised", "1/2: t, sysinfo"},
      {"[targets.t]\ntype = \"nullcreate\"\n", "FAILED to create KOVA target component",
       "3/3: nullcreate, t (cause 34)"},
      {"[monitors.m]\n", "FAIL 'type' attribute missing in monitor <m>", "1/21: m, type"},
      {"[monitors.m]\ntype = \"\"\n", "FAIL 'type' attribute missing in monitor <m>", "1/21: m, type"},
      {"[monitors.m]\ntype = \"nosuch\"\n", "FAIL monitor type 'nosuch' not recognised", "1/23: m, nosuch"},
      {"[monitors.m]\ntype = \"nullcreate\"\n", "FAILED to create KOVA monitor component",
       "3/22: nullcreate, m (cause 34)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Configure(c.config);
    // Every case gets its own daemon and its own capture, so neither a half-started daemon nor an
    // earlier trace line can satisfy a later case.
    kovad* daemon = static_cast<kovad*>(create_func());
    TraceCapture trace("kova.daemon.main");
    kivStringArray args;
    EXPECT_FALSE(daemon->Initialise(args, sink_.get()));
    EXPECT_TRUE(trace.Has(c.trace));
    EXPECT_EQ(LastError(), c.error);
    // The section in the configuration decides which stage must report the failure.
    const bool targets = std::string(c.config).rfind("[targets", 0) == 0;
    EXPECT_TRUE(trace.Has(targets ? "FAIL init_targets() returned false" : "FAIL init_monitors() returned false"));
    // Shutdown is called although Initialise failed, so it has to cope with a daemon that was only
    // partly started.
    daemon->Shutdown(sink_.get());
    daemon->Release();
  }
}

TEST_F(PluginHost, RefusingTargetStopsStartupAndOnlyEarlierTargetsAreShutDownOnce) {
  // Returning false and throwing are two ways to refuse, and both must lead to the same calls.
  for (const char* refusal : {"refuse = true", "throws-in-initialise = true"}) {
    SCOPED_TRACE(refusal);
    // The refusal is appended straight after target b's type and before the next header, so in
    // TOML it belongs to b alone.
    Configure(std::string("[targets.a]\ntype = \"rec\"\n[targets.b]\ntype = \"rec\"\n") + refusal +
              "\n[targets.c]\ntype = \"rec\"\n");
    kovad* daemon = static_cast<kovad*>(create_func());
    TraceCapture trace("test.plugin,kova.daemon.main");
    kivStringArray args;
    EXPECT_FALSE(daemon->Initialise(args, sink_.get()));
    EXPECT_TRUE(trace.Has("FAILED initialising target"));
    EXPECT_TRUE(trace.Has("FAIL init_targets() returned false"));
    daemon->Shutdown(sink_.get());
    daemon->Release();
    // Target b is released without a Shutdown because it never started, and this happens before a
    // is shut down. Target c leaves no line at all, as start-up stopped before reaching it.
    EXPECT_EQ(Calls(trace), (Lines{"target a Initialise", "target b Initialise", "target b released",
                                   "target a Shutdown", "target a released"}));
  }
}

// A plug-in that does not start is named, with its component and module
// file, in a line that is written without --trace: an ERROR for targets and
// monitors (start-up stops), a WARNING for agents (the daemon goes on).
TEST_F(PluginHost, FailedStartsNameTheComponentAndTheModule) {
  struct Case {
    const char* config;
    std::string line;  // the start of the line
    bool starts;
  };
  const std::string no_start = "; the daemon does not start";
  const Case cases[] = {
      {"[targets.t]\ntype = \"rec\"\nrefuse = true\n",
       "ERROR " + Named("target", "t", "target") + ": Initialise returned false" + no_start, false},
      {"[targets.t]\ntype = \"rec\"\nthrows-in-initialise = true\n",
       "ERROR " + Named("target", "t", "target") + ": Initialise threw" + no_start, false},
      {"[targets.t]\ntype = \"nullcreate\"\n",
       "ERROR " + Named("target", "t", "target-null") + " could not be created: ", false},
      {"[monitors.m]\ntype = \"rec\"\nrefuse = true\n",
       "ERROR " + Named("monitor", "m", "monitor") + ": Initialise returned false" + no_start, false},
      {"[monitors.m]\ntype = \"rec\"\nthrows-in-initialise = true\n",
       "ERROR " + Named("monitor", "m", "monitor") + ": Initialise threw" + no_start, false},
      {"[agents.test-b]\nrefuse = true\n",
       "WARNING: " + Named("agent", "test-b", "agent-b") + ": Initialise returned false; the agent does not run", true},
      {"[agents.test-b]\nthrows-in-initialise = true\n",
       "WARNING: " + Named("agent", "test-b", "agent-b") + ": Initialise threw; the agent does not run", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Configure(c.config);
    kovad* daemon = static_cast<kovad*>(create_func());
    TraceCapture trace("");  // outcomes only, as without --trace
    kivStringArray args;
    EXPECT_EQ(daemon->Initialise(args, sink_.get()), c.starts);
    size_t found = 0;
    for (const auto& line : trace.messages()) found += line.rfind(c.line, 0) == 0;
    EXPECT_EQ(found, 1u) << c.line;
    daemon->Shutdown(sink_.get());
    daemon->Release();
  }
}

// A monitor call that runs past slow-call-threshold-ms is named while it
// runs and again when it returns; the daemon goes on.
TEST_F(PluginHost, SlowMonitorCallIsNamedWithItsCall) {
  Configure("slow-call-threshold-ms = 20\n[monitors.slow]\ntype = \"rec\"\nsleep-ms = 300\n[agents.test-a]\n"
            "refuse = true\n[agents.test-b]\nrefuse = true\n[agents.test-c]\nrefuse = true\n");
  TraceCapture trace("");
  Start();
  Write("x", "n", "1");
  Stop();
  EXPECT_EQ(CacheValue("x", "n"), "1");
  Shutdown();
  const std::string name = Named("monitor", "slow", "monitor");
  size_t running = 0, returned = 0;
  for (const auto& line : trace.messages()) {
    running += line.rfind("WARNING: " + name + " has been running SetAttribute for ", 0) == 0;
    returned += line.rfind("WARNING: " + name + " returned from SetAttribute after at least ", 0) == 0;
  }
  EXPECT_EQ(running, 1u);
  EXPECT_EQ(returned, 1u);
}

// A target still blocked in RaiseAlert when the drain deadline passes is
// left to its thread and not shut down; the daemon's shutdown goes on, and
// the target is released once its call returns.
TEST_F(PluginHost, TargetBlockedPastTheDrainDeadlineIsLeftToItsThread) {
  const std::string fifo = dir_.MakeDir("fifo") + "/release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Configure("target-drain-timeout-ms = 0\n[targets.stuck]\ntype = \"rec\"\nblock-on = \"" + fifo +
            "\"\n[targets.other]\ntype = \"rec\"\n");
  TraceCapture trace("test.plugin,kova.daemon.main");
  Start();
  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText("one");
  daemon_->SourceRaiseAlert(alert.get());
  daemon_->SourceRaiseAlert(alert.get());
  Stop();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st {};
  // The stuck target is inside its first RaiseAlert, the other has had
  // both alerts, before the shutdown with no time to drain.
  while ((::stat((fifo + ".entered").c_str(), &st) != 0 || trace.Count("target other RaiseAlert one") < 2) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a file and the trace, with a deadline
  }
  Shutdown();
  EXPECT_TRUE(trace.Has("WARNING: " + Named("target", "stuck", "target") +
                        ": 1 alerts not delivered by the shutdown deadline (1 dropped in all); it is still inside "
                        "RaiseAlert, left to finish on its own thread, and is not shut down"));
  EXPECT_EQ(trace.Count("target other RaiseAlert one"), 2u);
  EXPECT_TRUE(trace.Has("target other Shutdown"));
  EXPECT_FALSE(trace.Has("target stuck Shutdown"));
  // Let it go: its thread ends and releases it.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  while (!trace.Has("target stuck released") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // its thread ends on its own, with a deadline
  }
  EXPECT_TRUE(trace.Has("target stuck released"));
  EXPECT_EQ(trace.Count("target stuck RaiseAlert one"), 1u);
}

TEST_F(PluginHost, MissingAgentNodesAreCreatedAndExistingOnesLeftAlone) {
  // The parent table exists but is empty, so all three agents lack a node of their own.
  Configure("[agents]\n");
  TraceCapture trace("kova.daemon.main");
  ASSERT_TRUE(Initialise());
  for (const char* name : {"test-a", "test-b", "test-c"}) {
    EXPECT_TRUE(trace.Has(std::string("WARNING: No configuration node for agent '") + name + "'")) << name;
  }
  const std::string conf = ReadFile(config_dir_ + "/kovad.conf");
  const size_t a = conf.find("[agents.test-a]"), b = conf.find("[agents.test-b]"), c = conf.find("[agents.test-c]");
  ASSERT_NE(a, std::string::npos) << conf;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
  // npos is the largest size_t, so the comparison of b with c would also pass if c were absent.
  // This check rules that out.
  EXPECT_NE(c, std::string::npos);
  Shutdown();

  // A second start finds every node and does not write the file.
  struct stat before {};
  ASSERT_EQ(::stat((config_dir_ + "/kovad.conf").c_str(), &before), 0);
  kovad* again = static_cast<kovad*>(create_func());
  TraceCapture trace2("kova.daemon.main");
  kivStringArray args;
  EXPECT_TRUE(again->Initialise(args, sink_.get()));
  again->Shutdown(sink_.get());
  again->Release();
  struct stat after {};
  ASSERT_EQ(::stat((config_dir_ + "/kovad.conf").c_str(), &after), 0);
  // Saving by writing a new file and renaming it over the old one would give the path another
  // inode, so an equal number shows that the file was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  for (const auto& line : trace2.messages()) EXPECT_EQ(line.find("No configuration node"), std::string::npos);
}

TEST_F(PluginHost, RefusingAgentIsSkippedAndNotCounted) {
  Configure("[agents.test-b]\nrefuse = true\n[agents.test-c]\nthrows-in-initialise = true\n[agents.other]\n");
  TraceCapture trace("test.plugin,kova.daemon.main");
  Start();
  Stop();
  EXPECT_EQ(CacheValue("agents.test-a", "state"), "initialised");
  Shutdown();
  EXPECT_EQ(trace.Count("Agent refused initialisation, skipping"), 2u);
  EXPECT_TRUE(trace.Has("Initialised 1 agents"));
  EXPECT_TRUE(trace.Has("ERROR " + Named("agent", "test-c", "agent-c") + " threw in Initialise: initialise broke"));
  EXPECT_EQ(Only(Calls(trace), "agent "),
            (Lines{"agent test-a Initialise", "agent test-b Initialise", "agent test-b released",
                   "agent test-c Initialise", "agent test-c released", "agent test-a Activate",
                   "agent test-a Shutdown", "agent test-a released"}));
}

// A monitor and a target that throw on every call after their start leave
// the daemon running, and every viewer and every other plug-in gets every
// change and every alert.
TEST_F(PluginHost, ThrowingPluginsLeaveTheDaemonAndTheFanOutRunning) {
  Configure(
      "[targets.a]\ntype = \"rec\"\nthrows = true\n[targets.b]\ntype = \"rec\"\n"
      "[monitors.a]\ntype = \"rec\"\nthrows = true\n[monitors.b]\ntype = \"rec\"\n"
      "[agents.test-a]\nthrows = true\n");
  TraceCapture trace("test.plugin,kova.daemon.main");
  Start();
  CallLog log;
  AddViewer(&log, "v1");
  AddViewer(&log, "v2");
  for (int i = 0; i < 3; ++i) {
    Write("w", ("n" + std::to_string(i)).c_str(), "1");
    bexSmartPointer<IKOVAAlert> alert;
    ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
    alert->SetText(("alert " + std::to_string(i)).c_str());
    daemon_->SourceRaiseAlert(alert.get());
  }
  daemon_->ContextDeleteContainer("w");
  Stop();
  Shutdown();
  const Lines calls = Calls(trace);
  EXPECT_EQ(Only(calls, "target b RaiseAlert"),
            (Lines{"target b RaiseAlert alert 0", "target b RaiseAlert alert 1", "target b RaiseAlert alert 2"}));
  Lines b_changes;
  for (const auto& l : Only(calls, "monitor b ")) {
    if (l.find(" w") != std::string::npos) b_changes.push_back(l);
  }
  EXPECT_EQ(b_changes, (Lines{"monitor b CreateContainer w", "monitor b SetAttribute w n0",
                              "monitor b SetAttribute w n1", "monitor b SetAttribute w n2",
                              "monitor b DeleteContainer w"}));
  for (const char* v : {"v1", "v2"}) {
    Lines got;
    for (const auto& l : log.lines()) {
      if (l.rfind(std::string(v) + " ", 0) == 0 && l.find("agents") == std::string::npos) got.push_back(l);
    }
    const std::string p = std::string(v) + " ";
    EXPECT_EQ(got, (Lines{p + "mkdir w", p + "set w n0 1", p + "alert alert 0", p + "set w n1 1", p + "alert alert 1",
                          p + "set w n2 1", p + "alert alert 2", p + "rmdir w"}));
  }
  const std::string target = Named("target", "a", "target"), monitor = Named("monitor", "a", "monitor"),
                    agent = Named("agent", "test-a", "agent-a");
  for (const std::string& line : {"ERROR " + target + " threw in RaiseAlert: RaiseAlert broke",
                                  "ERROR " + monitor + " threw in SetAttribute: SetAttribute broke",
                                  "ERROR " + monitor + " threw in Activate: Activate broke",
                                  "ERROR " + monitor + " threw in Shutdown: Shutdown broke",
                                  "ERROR " + target + " threw in Shutdown: Shutdown broke",
                                  "ERROR " + agent + " threw in Activate: Activate broke",
                                  "ERROR " + agent + " threw in Shutdown: Shutdown broke"}) {
    EXPECT_TRUE(trace.Has(line)) << line;
  }
  // The throwing plug-ins were released like the others.
  for (const char* line : {"target a released", "monitor a released", "agent test-a released"}) {
    EXPECT_EQ(trace.Count(line), 1u) << line;
  }
}

}  // namespace
