// The plug-in modules inside a real kovad: the machine's status as /proc and
// statvfs give it, a threshold crossed by `kova set` raising an alert that
// reaches the alert log and a viewer and recovers, and the example plug-in.
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/e2e/kovad_fixture.h"

namespace {

// Drives a real daemon from the outside: a test writes its configuration, starts the daemon,
// attaches a viewer and then causes events with the command-line tool. Results come back by two
// ways, the lines the viewer receives and the alert log on disk, and both arrive asynchronously,
// so each is awaited before it is checked. Configure has to come before StartDaemon, and the
// viewer is opened before the values and alerts it should see are sent. Each test ends by stopping
// the daemon and expecting exit status 0.
class PluginsE2E : public KovadTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, so nothing it does can replace the module directory chosen here.
    KovadTest::SetUp();
    module_dir_ = KOVA_MODULE_DIR;
  }
  void Configure(const std::string& text) {
    // The text follows the [settings] table, so it must open with a table header of its own; a
    // bare key would land in [settings].
    WriteFile(etc_ + "/kovad.conf", "[settings]\nip-enabled = false\n" + text);
  }
  // Runs the kova tool against the daemon; its exit status.
  int Kova(std::vector<std::string> args) {
    args.insert(args.begin(), {std::string(KOVA_BIN_DIR) + "/kova", "--socket", run_});
    Subprocess tool(args);
    // Waiting for the tool to exit keeps successive calls in order. A non-zero status is recorded
    // as a failure here, so callers may ignore the result.
    const int status = tool.Wait();
    EXPECT_EQ(status, 0) << tool.output();
    return status;
  }
  // The lines of the alert log once it holds `count`, or what it holds at
  // the deadline.
  std::vector<std::string> LogLines(const std::string& path, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<std::string> lines;
    for (;;) {
      // Each pass reads the whole file again, so lines kept from the pass before would be counted
      // twice.
      lines.clear();
      std::istringstream in(ReadFile(path));
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      // At the deadline this returns fewer lines than asked for, so a caller must check the size
      // before indexing.
      if (lines.size() >= count || std::chrono::steady_clock::now() > deadline) return lines;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // polling a file, with a deadline
    }
  }
};

// Copies until end of file instead of asking for a size, since files in /proc commonly report a
// size of 0. A file that cannot be opened gives an empty string.
std::string ProcFile(const char* path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

uint64 MeminfoBytes(const std::string& key) {
  std::istringstream in(ProcFile("/proc/meminfo"));
  for (std::string line; std::getline(in, line);) {
    // The colon makes the key match as a whole name. The number parser skips the padding and stops
    // before "kB": "MemTotal: 16318436 kB" gives 16318436 * 1024 = 16710078464. A key that is not
    // found gives 0.
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1)) * 1024;
  }
  return 0;
}

uint64 LoopbackRxBytes() {
  std::istringstream in(ProcFile("/proc/net/dev"));
  for (std::string line; std::getline(in, line);) {
    const size_t colon = line.find(':');
    // The name is padded with blanks, so it must contain "lo" and hold nothing but blanks, 'l' and
    // 'o'. This accepts "    lo" and rejects a name such as "vlo0".
    if (colon != std::string::npos && line.substr(0, colon).find("lo") != std::string::npos &&
        line.substr(0, colon).find_first_not_of(" lo") == std::string::npos) {
      return std::stoull(line.substr(colon + 1));
    }
  }
  return 0;
}

TEST_F(PluginsE2E, SysinfoPublishesWhatProcAndStatvfsSay) {
  Configure("[agents.sysinfo]\ninterval-seconds = 1\n");
  // Read before the daemon starts, this is the lower bound for the published counter; the reading
  // after the samples is the upper one.
  const uint64 rx_before = LoopbackRxBytes();
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  // The second sample brings the figures over an interval.
  ASSERT_TRUE(viewer.WaitForCount("set sys.cpu busy ", 1)) << daemon_->output();
  ASSERT_TRUE(viewer.WaitForCount("set sys.cpu busy ", 2)) << daemon_->output();
  const uint64 rx_after = LoopbackRxBytes();
  std::map<std::string, std::string> last;  // "path name" -> value
  for (const auto& line : viewer.lines()) {
    if (line.rfind("set ", 0) != 0) continue;
    // The search starts at 4 to skip "set ". In "set sys.cpu busy 12.5" the blanks are at 11 and
    // 16, giving the key "sys.cpu busy" and the value "12.5". The value is the whole rest of the
    // line because it may hold blanks, as the kernel's does; a later line replaces an earlier one.
    const size_t a = line.find(' ', 4);
    const size_t b = line.find(' ', a + 1);
    last[line.substr(4, b - 4)] = line.substr(b + 1);
  }
  // The zeroed last byte is never handed to gethostname, so the name stays terminated even if it
  // is cut short.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  struct utsname uts {};
  ::uname(&uts);
  EXPECT_EQ(last["sys hostname"], host);
  EXPECT_EQ(last["sys kernel"], std::string(uts.sysname) + " " + uts.release);
  EXPECT_EQ(last["sys.memory total"], std::to_string(MeminfoBytes("MemTotal")));
  EXPECT_EQ(last["sys.swap total"], std::to_string(MeminfoBytes("SwapTotal")));
  // The two readings are taken at different moments, hence a tolerance of 5 seconds.
  EXPECT_NEAR(std::stod(last["sys uptime-seconds"]), std::stod(ProcFile("/proc/uptime")), 5);
  double load1 = 0, load5 = 0, load15 = 0;
  // The first two averages are read only to reach the third, which moves slowest and so can be
  // compared with a reading taken later.
  std::istringstream(ProcFile("/proc/loadavg")) >> load1 >> load5 >> load15;
  EXPECT_NEAR(std::stod(last["sys.load 15min"]), load15, 1.0);
  EXPECT_EQ(last["sys.cpu count"], std::to_string(sysconf(_SC_NPROCESSORS_CONF)));
  const double busy = std::stod(last["sys.cpu busy"]);
  EXPECT_GE(busy, 0);
  EXPECT_LE(busy, 100);
  struct statvfs root {};
  ASSERT_EQ(::statvfs("/", &root), 0);
  // f_blocks counts units of f_frsize. The cast comes before the multiplication so that the
  // product is formed in 64 bits.
  EXPECT_EQ(last["sys.fs.root size"], std::to_string(static_cast<uint64>(root.f_blocks) * root.f_frsize));
  EXPECT_EQ(last["sys.fs.root inodes"], std::to_string(static_cast<uint64>(root.f_files)));
  const double free_now = static_cast<double>(root.f_bfree) * root.f_frsize;
  EXPECT_NEAR(std::stod(last["sys.fs.root free"]), free_now, 1e9);  // other tests write files meanwhile
  const uint64 rx = std::stoull(last["sys.net.lo rx-bytes"]);
  EXPECT_GE(rx, rx_before);
  EXPECT_LE(rx, rx_after);
  EXPECT_GE(std::stod(last["sys.net.lo rx-bytes-per-second"]), 0);
  // /proc is a pseudo file system and must not be published. count() looks without inserting,
  // which operator[] would do.
  EXPECT_EQ(last.count("sys.fs.proc size"), 0u);
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

TEST_F(PluginsE2E, CrossedThresholdAlertsTheLogAndViewersAndRecovers) {
  const std::string log = dir_.Sub("alerts.jsonl");
  // With the limit at 10 and a hysteresis of 2, a value above 10 raises and only one of 8 or less
  // recovers: 15 raises, 9 does nothing, 7 recovers. The sysinfo agent is off, so its values do
  // not mix with those set here.
  Configure("[agents.sysinfo]\nenabled = false\n"
            "[targets.log]\ntype = \"alertlog\"\nfile = \"" + log + "\"\n"
            "[monitors.limits]\ntype = \"threshold\"\n"
            "[monitors.limits.queue]\npath = \"app.*\"\nattribute = \"queue\"\ncomparison = \">\"\nlimit = 10\n"
            "hysteresis = 2\nseverity = \"error\"\ntext = \"queue of {path} is {value}\"\n");
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  Kova({"set", "app.mail", "queue", "5"});
  Kova({"set", "app.mail", "queue", "15"});
  ASSERT_TRUE(viewer.WaitFor("alert queue of app.mail is 15")) << daemon_->output();
  Kova({"set", "app.mail", "queue", "9"});  // within the hysteresis
  Kova({"set", "app.mail", "queue", "7"});
  ASSERT_TRUE(viewer.WaitFor("alert Recovered: queue of app.mail is 7")) << daemon_->output();
  // The values are set one after another, so a recovery at 9 would have reached the viewer before
  // the one at 7 that was just awaited.
  for (const auto& line : viewer.lines()) EXPECT_NE(line, "alert Recovered: queue of app.mail is 9");
  // An alert whose text is not valid UTF-8 still makes a valid JSON line.
  Kova({"alert", "--severity", "critical", "--origin", "tester", "broken \xff\xfe text"});
  // The viewer having an alert does not prove that the log file has it yet, so the file is polled.
  const auto lines = LogLines(log, 3);
  ASSERT_EQ(lines.size(), 3u) << ReadFile(log);
  const auto raised = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(raised["severity"], "error");
  EXPECT_EQ(raised["origin"], "app.mail");
  EXPECT_EQ(raised["text"], "queue of app.mail is 15");
  const auto recovered = nlohmann::json::parse(lines[1]);
  // A recovery is logged as info, whatever severity the rule gives to the alert itself.
  EXPECT_EQ(recovered["severity"], "info");
  EXPECT_EQ(recovered["text"], "Recovered: queue of app.mail is 7");
  const auto broken = nlohmann::json::parse(lines[2]);
  // Each invalid byte arrives as four plain characters, a backslash, 'x' and two hex digits.
  EXPECT_EQ(broken["text"], "broken \\xff\\xfe text");
  EXPECT_EQ(broken["severity"], "critical");
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

TEST_F(PluginsE2E, ExamplePluginRunsInsideTheDaemon) {
  Configure("[agents.sysinfo]\nenabled = false\n[targets.counter]\ntype = \"example\"\n");
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  // The zero shows that the target is running before the first alert is sent, so both alerts are
  // counted.
  ASSERT_TRUE(viewer.WaitFor("set example.counter alerts 0")) << daemon_->output();
  Kova({"alert", "one"});
  Kova({"alert", "two"});
  ASSERT_TRUE(viewer.WaitFor("set example.counter alerts 2")) << daemon_->output();
  EXPECT_EQ(StopDaemon(), 0) << daemon_->output();
}

}  // namespace
