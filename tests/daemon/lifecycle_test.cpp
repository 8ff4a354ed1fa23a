// The daemon object's life: start-up, the worker loop, stop and shutdown,
// its interfaces, and the configuration file it keeps.
#include <sys/stat.h>

#include "tests/daemon/daemon_fixture.h"

namespace {

using Texts = std::vector<std::string>;

TEST_F(DaemonTest, StartsRunsAndStopsCleanly) {
  {
    // The module manager lives as long as the process; make sure it exists
    // before counting.
    bexSmartPointer<IKIVModuleManager> modules;
    kivGetModuleManager(&modules);
  }
  // Counted while the fixture's daemon and sink are both alive; the check at the end of the test
  // relies on that.
  const uint64 live_before = kivComponent::LiveCount();
  TraceCapture trace("kova.daemon.main");
  Start();
  Stop();
  Shutdown();
  // The IPC layer is initialised after everything that its connections use, and is the first to be
  // shut down. The rest of the shutdown is not an exact reversal of start-up: targets, for
  // example, come up before agents and monitors and go down after them.
  EXPECT_EQ(sink_->texts(),
            (Texts{"Initialising infrastructure", "Loading configuration", "Initialising cache", "Initialising targets",
                   "Initialising agents", "Initialising monitors", "Initialising downlinks", "Initialising uplinks",
                   "Initialising IPC layer", "Activating monitors", "Generating local state data",
                   "Activating agents", "Shutting down IPC", "Shutting down agents", "Shutting down monitors",
                   "Shutting down targets", "Shutting down uplinks", "Shutting down downlinks",
                   "Shutting down cache", "Shutting down"}));
  const int begin = trace.Find("Begin RunDaemon() - this will not exit until shutdown");
  const int dequeued = trace.Find("Dequeued shutdown instruction... breaking loop");
  const int done = trace.Find("DONE RunDaemon() - exitting to perform daemon shutdown");
  // A message that was not traced has a negative position. Checking the first against 0 and
  // chaining the others proves both that all three are present and that they came in this order.
  EXPECT_GE(begin, 0);
  EXPECT_GT(dequeued, begin);
  EXPECT_GT(done, dequeued);

  // The host's reference is the last one: releasing it destroys the daemon
  // and everything it held.
  daemon_->Release();
  // Cleared because the object it pointed to has just been destroyed.
  daemon_ = nullptr;
  // Exactly one less than the baseline, for the daemon itself. A component leaked during the run
  // would leave the count higher.
  EXPECT_EQ(kivComponent::LiveCount(), live_before - 1);  // the sink is still alive
}

TEST_F(DaemonTest, AnswersOnlyItsRegisteredInterfaces) {
  EXPECT_EQ(daemon_->getver_IKIVDaemonProcess(), 1);
  for (const char* name : {"IKIVInterface", "IKIVDaemonProcess", "IKOVADaemon"}) {
    void* out = nullptr;
    EXPECT_TRUE(daemon_->QueryInterface(name, &out)) << name;
    // A successful query hands out a reference that the caller has to give back; keeping it would
    // keep the daemon alive.
    if (out != nullptr) static_cast<IKIVInterface*>(out)->Release();
  }
  // The last name differs from an accepted one only in case, so the lookup has to be
  // case-sensitive.
  for (const char* name : {"IKOVACacheContext", "IKIVIpcAcceptor", "IKOVAUplinkContext", "ikovadaemon"}) {
    // Starts out non-null so that the check below proves a refused query writes null, instead of
    // merely leaving the variable alone.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_FALSE(daemon_->QueryInterface(name, &out)) << name;
    EXPECT_EQ(out, nullptr);
  }
}

TEST_F(DaemonTest, DescribesItselfFromTheStringTable) {
  kiv_daemon_info info;
  daemon_->GetDaemonInfo(info);
  EXPECT_STREQ(info.name, "kovad");
  EXPECT_FALSE(info.display_name.IsEmpty());
  EXPECT_FALSE(info.description.IsEmpty());
  EXPECT_TRUE(info.privileged);
}

TEST_F(DaemonTest, BrokenConfigurationStopsStartupAndIsLeftUntouched) {
  const std::string broken = "[settings]\nip-enabled = false\n[targets\n";
  WriteFile(config_dir_ + "/kovad.conf", broken);
  TraceCapture trace("kova.daemon.main");
  EXPECT_FALSE(Initialise());
  EXPECT_TRUE(trace.Has("FAILED cannot open config file"));
  EXPECT_TRUE(trace.Has("FAIL load_config() returned false"));
  EXPECT_EQ(sink_->texts(), (Texts{"Initialising infrastructure", "Loading configuration"}));
  // The file also lacks most of the nodes that start-up normally adds, so this shows that nothing
  // is committed once parsing has failed.
  EXPECT_EQ(ReadFile(config_dir_ + "/kovad.conf"), broken);
  // The error names the file, the line and the column.
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(kivGetLastError(&error));
  kivString text;
  error->Describe(text);
  EXPECT_NE(std::string(text.c_str()).find("kovad.conf"), std::string::npos) << text.c_str();
  EXPECT_NE(std::string(text.c_str()).find("line 3"), std::string::npos) << text.c_str();

  // Shutdown after a failed start-up still runs every step.
  Shutdown();
  const Texts texts = sink_->texts();
  // Skips the two start-up texts already checked above, leaving only what Shutdown reported.
  EXPECT_EQ(Texts(texts.begin() + 2, texts.end()),
            (Texts{"Shutting down IPC", "Shutting down agents", "Shutting down monitors", "Shutting down targets",
                   "Shutting down uplinks", "Shutting down downlinks", "Shutting down cache", "Shutting down"}));
}

TEST_F(DaemonTest, UnwritableConfigurationDirectoryFailsStartup) {
  // The directory does not exist, so there is no file to read and none can be written. Start-up
  // goes on as with an empty configuration, finds <settings> missing and fails at the first
  // commit. The "created OK" message must not appear, as it would claim a node that was never
  // saved.
  kivSetConfigDirectory((config_dir_ + "/missing").c_str());
  TraceCapture trace("kova.daemon.main");
  EXPECT_FALSE(Initialise());
  EXPECT_TRUE(trace.Has("WARNING: Cannot get <settings> subnode, creating..."));
  EXPECT_TRUE(trace.Has("FAIL cannot commit updated config file"));
  EXPECT_TRUE(trace.Has("FAIL load_config() returned false"));
  EXPECT_FALSE(trace.Has("New child node <settings> created OK"));
}

TEST_F(DaemonTest, EmptyConfigurationGainsTheSixNodesInOrder) {
  WriteFile(config_dir_ + "/kovad.conf", "");
  TraceCapture trace("kova.daemon.main");
  Initialise();  // the IP listener may or may not get its default port here
  const char* nodes[] = {"settings", "targets", "monitors", "agents", "uplinks", "downlinks"};
  // Carries the position of the previous node's success message. Each node's warning has to come
  // after it, so one node is finished before the next is looked at.
  int last = -1;
  for (const char* node : nodes) {
    const std::string name(node);
    const int warn = trace.Find("WARNING: Cannot get <" + name + "> subnode, creating...");
    const int ok = trace.Find("New child node <" + name + "> created OK");
    EXPECT_GT(warn, last) << node;
    EXPECT_GT(ok, warn) << node;
    last = ok;
  }
  const std::string text = ReadFile(config_dir_ + "/kovad.conf");
  size_t pos = 0;
  for (const char* node : nodes) {
    // The search resumes where the previous section was found, so a section written out of order
    // is reported as missing. ASSERT_NE ends the test there, because npos would be no use as the
    // next starting point.
    const size_t at = text.find(std::string("[") + node + "]", pos);
    ASSERT_NE(at, std::string::npos) << node << " in\n" << text;
    pos = at;
  }
}

TEST_F(DaemonTest, LegacyIpcNodeIsRemovedAndTheRestKept) {
  const std::string kept =
      "# administrator's comment\n[settings]\nip-enabled = false  # local only\n\n[targets]\n[monitors]\n"
      "[agents]\n[uplinks]\n[downlinks]\n";
  // Adds both the legacy node and a child of it; removing [ipc] has to take [ipc.old] along.
  WriteFile(config_dir_ + "/kovad.conf", kept + "\n[ipc]\nport = 1\n[ipc.old]\nx = 2\n");
  TraceCapture trace("kova.daemon.main");
  ASSERT_TRUE(Initialise());
  EXPECT_TRUE(trace.Has("WARNING: Deleting legacy <ipc> node"));
  const std::string text = ReadFile(config_dir_ + "/kovad.conf");
  // A plain substring search is enough here, since "ip-enabled" does not contain "ipc".
  EXPECT_EQ(text.find("ipc"), std::string::npos) << text;
  // The result must begin with the original text byte for byte, including the comments, the blank
  // line and the spacing. All six nodes are present already, so nothing needs adding either.
  EXPECT_EQ(text.rfind(kept, 0), 0u) << text;
}

TEST_F(DaemonTest, CompleteConfigurationIsNeverWritten) {
  WriteFile(config_dir_ + "/kovad.conf",
            "[settings]\nip-enabled = false\n[targets]\n[monitors]\n[agents]\n[uplinks]\n[downlinks]\n");
  struct stat before {};
  ASSERT_EQ(::stat((config_dir_ + "/kovad.conf").c_str(), &before), 0);
  TraceCapture trace("kova.daemon.main");
  ASSERT_TRUE(Initialise());
  struct stat after {};
  ASSERT_EQ(::stat((config_dir_ + "/kovad.conf").c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // a commit renames a new file over it
  // Only the empty plug-in lists are worth a warning.
  for (const auto& line : trace.messages()) {
    if (line.rfind("WARNING: There are no ", 0) == 0) continue;
    EXPECT_EQ(line.find("WARNING"), std::string::npos) << line;
  }
}

}  // namespace
