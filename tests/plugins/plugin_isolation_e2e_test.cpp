// Plug-ins that misbehave inside a real kovad: a target blocked in
// RaiseAlert holds up nothing else, a monitor that dereferences null kills
// the daemon with a line that names it, and a plug-in that does not start is
// named on standard error without --trace.
#include <sys/stat.h>
#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <sstream>

#include "tests/e2e/kovad_fixture.h"

namespace {

class PluginIsolationE2E : public KovadTest {
 protected:
  void SetUp() override {
    KovadTest::SetUp();
    module_dir_ = TEST_PLUGIN_MODULES;
  }
  void Configure(const std::string& text) {
    // The test module's agents are left out: only the plug-ins under test run.
    WriteFile(etc_ + "/kovad.conf",
              "[settings]\nip-enabled = false\n[agents.test-a]\nrefuse = true\n[agents.test-b]\nrefuse = true\n"
              "[agents.test-c]\nrefuse = true\n" +
                  text);
  }
  // Runs the kova tool against the daemon; its exit status and output.
  int Kova(std::vector<std::string> args, std::string* output = nullptr) {
    args.insert(args.begin(), {std::string(KOVA_BIN_DIR) + "/kova", "--socket", run_});
    Subprocess tool(args);
    const int status = tool.Wait();
    if (output != nullptr) *output = tool.output();
    return status;
  }
  static std::string Module() { return std::string(TEST_PLUGIN_MODULES) + "/testplugins.so"; }
};

bool WaitForFile(const std::string& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  struct stat st;
  while (::stat(path.c_str(), &st) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // polling a file, with a deadline
  }
  return true;
}

std::vector<std::string> LinesWith(const std::string& text, const std::string& needle) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

// The target blocks in RaiseAlert until the test opens and closes a FIFO:
// while it does, a complete dump of the cache still comes back.
TEST_F(PluginIsolationE2E, DumpAnswersWhileATargetIsBlockedInRaiseAlert) {
  const std::string fifo = dir_.MakeDir("fifo") + "/release";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Configure("[targets.stuck]\ntype = \"rec\"\nblock-on = \"" + fifo + "\"\n");
  StartDaemon();
  ASSERT_EQ(Kova({"set", "before", "n", "1"}), 0);
  ASSERT_EQ(Kova({"alert", "hello"}), 0);
  ASSERT_TRUE(WaitForFile(fifo + ".entered"));
  // Written after the alert: the worker went past the blocked target.
  ASSERT_EQ(Kova({"set", "after", "n", "2"}), 0);
  std::string dump;
  EXPECT_EQ(Kova({"dump"}, &dump), 0) << dump;
  EXPECT_NE(dump.find("before"), std::string::npos) << dump;
  EXPECT_NE(dump.find("after"), std::string::npos) << dump;
  // Let the target go; the daemon then stops cleanly.
  const int writer = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ::close(writer);
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

// A write through null and a stack overflow (reported from the worker's
// alternate signal stack): one line each, and the process dies of the
// signal.
TEST_F(PluginIsolationE2E, CrashInAMonitorNamesTheSignalTheComponentAndTheModule) {
  for (const char* fault : {"crash-on", "overflow-on"}) {
    SCOPED_TRACE(fault);
    Configure(std::string("[monitors.boom]\ntype = \"rec\"\n") + fault + " = \"boom\"\n");
    StartDaemon();
    Kova({"set", "boom", "n", "1"});  // one-way: it may well exit 0
    const int status = daemon_->Wait();
    EXPECT_EQ(status, 128 + SIGSEGV) << daemon_->output();
    const auto lines = LinesWith(daemon_->output(), "fatal signal");
    ASSERT_EQ(lines.size(), 1u) << daemon_->output();
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind("kovad: fatal signal SIGSEGV (address 0x", 0), 0u) << line;
    EXPECT_NE(line.find(" while calling SetAttribute of testplugins:monitor (module " + Module() + "); backtrace: "),
              std::string::npos)
        << line;
    // The return addresses name the objects they are in, the module among them.
    EXPECT_NE(line.find(" testplugins.so+0x"), std::string::npos) << line;
  }
}

TEST_F(PluginIsolationE2E, PluginThatDoesNotStartIsNamedWithoutTrace) {
  struct Case {
    const char* config;
    std::string line;
    int status;
  };
  const Case cases[] = {
      {"[targets.t]\ntype = \"rec\"\nrefuse = true\n",
       "ERROR target <t> (component testplugins:target, module " + Module() +
           "): Initialise returned false; the daemon does not start",
       kivExitStartupFailed},
      {"[monitors.m]\ntype = \"nullcreate\"\n",
       "ERROR monitor <m> (component testplugins:monitor-null, module " + Module() + ") could not be created: ",
       kivExitStartupFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    Configure(c.config);
    Subprocess daemon({std::string(KOVA_BIN_DIR) + "/kovad", "--config-dir", etc_, "--run-dir", run_, "--module-path",
                       module_dir_});
    EXPECT_EQ(daemon.Wait(), c.status) << daemon.output();
    EXPECT_EQ(LinesWith(daemon.output(), c.line).size(), 1u) << daemon.output();
  }
}

}  // namespace
