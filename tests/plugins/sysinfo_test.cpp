// The machine-status agent: its /proc parsers, its sampler over a /proc of
// the test's making, the publishing of changes only, and its settings.
#include <gtest/gtest.h>

#include <algorithm>

#include "plugins/sysinfo/proc_parse.h"
#include "plugins/sysinfo/publisher.h"
#include "plugins/sysinfo/sampler.h"
#include "plugins/sysinfo/sysinfo_agent.h"
#include "tests/plugins/plugin_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using Lines = std::vector<std::string>;
using namespace sysinfo;

// A row is dropped on its own, without ending the parse: "cpux" has no number after "cpu", cpu1
// holds a word and cpu2 has too few columns. The rows after them are still read.
TEST(ProcParse, StatKeepsCpuLinesAndSkipsWhatDoesNotParse) {
  const auto cpus = ParseStat(
      "cpu  100 5 50 800 20 1 2 3 0 0\n"
      "cpu0 50 0 25 400 10 0 1 0\n"
      "cpux 1 2 3 4\n"
      "cpu1 abc 1 2 3 4\n"
      "cpu2 1 2 3\n"
      "cpu3 1 2 3 4 5\n"  // an old kernel: fewer columns
      "intr 12345\n");
  ASSERT_EQ(cpus.size(), 3u);
  EXPECT_EQ(cpus[0].name, "cpu");
  // Busy leaves out the idle and iowait columns: 100 + 5 + 50 + 1 + 2 + 3 = 161. Total adds them
  // back, 161 + 800 + 20 = 981.
  EXPECT_EQ(cpus[0].Busy(), 100u + 5 + 50 + 1 + 2 + 3);
  EXPECT_EQ(cpus[0].Total(), cpus[0].Busy() + 800 + 20);
  EXPECT_EQ(cpus[1].name, "cpu0");
  EXPECT_EQ(cpus[2].name, "cpu3");
  EXPECT_EQ(cpus[2].iowait, 5u);
}

TEST(ProcParse, MeminfoLoadavgAndUptime) {
  // A value in kB is turned into bytes and one without a unit is kept as it is. Left out are a
  // line without a colon, an empty name, an unknown unit and a number too large for 64 bits, which
  // leaves three entries.
  const auto mem = ParseMeminfo("MemTotal:       16318436 kB\nMemFree: 1 kB\nHugePages_Total:  4\nBroken\n: 5 kB\n"
                                "Weird: 5 MB\nHuge: 99999999999999999999 kB\n");
  EXPECT_EQ(mem.at("MemTotal"), 16318436ull * 1024);
  EXPECT_EQ(mem.at("MemFree"), 1024u);
  EXPECT_EQ(mem.at("HugePages_Total"), 4u);
  EXPECT_EQ(mem.size(), 3u);
  auto load = ParseLoadavg("0.52 1.25 2.00 1/123 4567\n");
  ASSERT_TRUE(load);
  EXPECT_DOUBLE_EQ(load->five, 1.25);
  // All three averages must parse; two good numbers are not enough.
  for (const char* bad : {"", "0.5 x 1", "1 2"}) EXPECT_FALSE(ParseLoadavg(bad)) << bad;
  EXPECT_DOUBLE_EQ(*ParseUptime("12345.67 9999.1\n"), 12345.67);
  // A negative uptime is refused just like text that is no number.
  for (const char* bad : {"", "-1 2", "abc"}) EXPECT_FALSE(ParseUptime(bad)) << bad;
}

TEST(ProcParse, NetDevSkipsHeadersAndShortLines) {
  const auto net = ParseNetDev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
      "carrier compressed\n"
      "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
      "eth0.100:2000 20 1 2 0 0 0 0 3000 30 3 4 0 0 0 0\n"
      "  bad: 1 2 3\n");
  // The header lines carry no interface name with a colon, and "bad" has only three columns.
  // "eth0.100:2000" shows that no blank is needed after the colon.
  ASSERT_EQ(net.size(), 2u);
  EXPECT_EQ(net[1].name, "eth0.100");
  EXPECT_EQ(net[1].rx_bytes, 2000u);
  // Drops are the fourth column of each half. The transmit half starts at the ninth column, so its
  // drops are the twelfth.
  EXPECT_EQ(net[1].rx_drops, 2u);
  EXPECT_EQ(net[1].tx_bytes, 3000u);
  EXPECT_EQ(net[1].tx_drops, 4u);
  // A dot separates the segments of a container path, so one inside an interface name has to be
  // replaced or it would add a level.
  EXPECT_EQ(SegmentName(net[1].name), "eth0_100");
}

// The number of optional fields before the lone "-" varies, here one, two and none, so type and
// source must be found from that separator and not by a fixed column. A line that ends at the
// separator has neither and is dropped.
TEST(ProcParse, MountinfoDecodesEscapesAndOptionalFields) {
  const auto mounts = ParseMountinfo(
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "23 22 8:2 / /mnt/my\\040disk rw master:2 shared:3 - xfs /dev/sdb1 rw\n"
      "24 22 0:5 / /proc rw - proc proc rw\n"
      "broken line\n"
      "25 22 8:1 /x /y rw -\n");
  ASSERT_EQ(mounts.size(), 3u);
  EXPECT_EQ(mounts[1].mount_point, "/mnt/my disk");
  EXPECT_EQ(mounts[1].type, "xfs");
  EXPECT_EQ(mounts[1].source, "/dev/sdb1");
  // The leading slash goes, and the other slash and the blank become underscores. "/" alone would
  // leave an empty segment, so it is called "root".
  EXPECT_EQ(SegmentName(mounts[1].mount_point), "mnt_my_disk");
  EXPECT_EQ(SegmentName("/"), "root");
  EXPECT_TRUE(IsPseudoFileSystem("proc"));
  EXPECT_TRUE(IsPseudoFileSystem("tmpfs"));
  EXPECT_FALSE(IsPseudoFileSystem("ext4"));
  EXPECT_FALSE(IsPseudoFileSystem("overlay"));
}

// A /proc of the test's making, and statvfs answers per mount point.
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    // The parent directories have to exist before the files are written into them.
    root_ = dir_.MakeDir("proc");
    dir_.MakeDir("proc/sys/kernel");
    dir_.MakeDir("proc/self");
    dir_.MakeDir("proc/net");
    WriteFile(root_ + "/sys/kernel/hostname", "testhost\n");
    WriteFile(root_ + "/sys/kernel/ostype", "Linux\n");
    WriteFile(root_ + "/sys/kernel/osrelease", "6.1.0-test\n");
    WriteFile(root_ + "/uptime", "100.5 50\n");
    WriteFile(root_ + "/loadavg", "0.50 0.25 0.10 1/100 42\n");
    // MemFree and MemAvailable differ on purpose: used memory comes out as 800 kB from the first
    // and 400 kB from the second, so a test can tell which one was taken.
    WriteFile(root_ + "/meminfo", "MemTotal: 1000 kB\nMemFree: 200 kB\nMemAvailable: 600 kB\nBuffers: 10 kB\n"
                                  "Cached: 100 kB\nSwapTotal: 500 kB\nSwapFree: 400 kB\n");
    Stat("cpu 100 0 100 800 0 0 0 0\ncpu0 100 0 100 800 0 0 0 0\n");
    Net(1000, 2000);
    WriteFile(root_ + "/self/mountinfo",
              "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
              "23 22 0:5 / /proc rw - proc proc rw\n"
              "24 22 0:6 / /dev/shm rw - tmpfs tmpfs rw\n"
              "25 22 8:1 /data /srv rw - ext4 /dev/sda1 rw\n"      // a bind mount of a part of /
              "26 22 8:3 / /home rw - ext4 /dev/sda3 rw\n"
              "27 22 8:3 / /home2 rw - ext4 /dev/sda3 rw\n"        // the same file system again
              "28 22 8:4 / /gone rw - ext4 /dev/sda4 rw\n");        // statvfs fails
  }
  // Stat and Net overwrite their files, so calling them between two samples makes the counters
  // move.
  void Stat(const std::string& text) { WriteFile(root_ + "/stat", text); }
  void Net(uint64 rx, uint64 tx) {
    WriteFile(root_ + "/net/dev", "Inter-|\n face |\n  eth0: " + std::to_string(rx) + " 1 0 0 0 0 0 0 " +
                                      std::to_string(tx) + " 2 0 0 0 0 0 0\n");
  }
  // The sampler gets its file system figures from this function, so the mount points need not
  // exist on the test machine. Free (250) and available (200) blocks differ so that a mix-up
  // shows.
  Sampler MakeSampler() {
    return Sampler(root_, [](const std::string& path, struct statvfs& st) {
      if (path == "/gone") return false;
      st = {};
      st.f_frsize = 4096;
      st.f_blocks = path == "/" ? 1000 : 2000;
      st.f_bfree = 250;
      st.f_bavail = 200;
      st.f_files = 500;
      st.f_ffree = 100;
      return true;
    });
  }
  // Turns a value of whichever type into text, so that a test compares strings only. A missing
  // entry gives "<absent>", which keeps it apart from an empty or zero value.
  static std::string Find(const std::vector<Entry>& sample, const std::string& path, const std::string& name) {
    for (const Entry& e : sample) {
      if (e.path != path || e.name != name) continue;
      if (auto* u = std::get_if<uint64>(&e.value)) return std::to_string(*u);
      if (auto* d = std::get_if<double>(&e.value)) return FormatDouble(*d);
      return std::get<std::string>(e.value);
    }
    return "<absent>";
  }
  static std::string FormatDouble(double d) {
    char text[32];
    // %g drops trailing zeros, so 40.0 reads "40" and 0.25 stays "0.25"; it keeps six significant
    // digits.
    std::snprintf(text, sizeof text, "%g", d);
    return text;
  }

  TempDir dir_;
  std::string root_;
};

TEST_F(FakeProc, SampleHoldsTheMachineStatusAndRatesOverTheInterval) {
  Sampler sampler = MakeSampler();
  // The argument is the time of the sample in seconds. Rates use the difference between two calls,
  // so no real waiting is needed.
  auto first = sampler.Sample(10.0);
  EXPECT_EQ(Find(first, "", "hostname"), "testhost");
  EXPECT_EQ(Find(first, "", "kernel"), "Linux 6.1.0-test");
  // The file says 100.5; the uptime is cut to whole seconds.
  EXPECT_EQ(Find(first, "", "uptime-seconds"), "100");
  EXPECT_EQ(Find(first, "load", "5min"), "0.25");
  // The summary line "cpu" is not counted as a processor.
  EXPECT_EQ(Find(first, "cpu", "count"), "1");
  EXPECT_EQ(Find(first, "cpu", "busy"), "<absent>");  // no interval yet
  EXPECT_EQ(Find(first, "memory", "total"), "1024000");
  // Used is total less available, 1000 - 600 = 400 kB, which is 40 percent of the total.
  EXPECT_EQ(Find(first, "memory", "used"), std::to_string(400 * 1024));
  EXPECT_EQ(Find(first, "memory", "used-percent"), "40");
  EXPECT_EQ(Find(first, "swap", "used"), std::to_string(100 * 1024));
  EXPECT_EQ(Find(first, "fs.root", "size"), std::to_string(1000ull * 4096));
  // Free space is taken from f_bfree (250 blocks), not from f_bavail (200).
  EXPECT_EQ(Find(first, "fs.root", "free"), std::to_string(250ull * 4096));
  EXPECT_EQ(Find(first, "fs.root", "inodes-free"), "100");
  EXPECT_EQ(Find(first, "fs.root", "device"), "/dev/sda1");
  EXPECT_EQ(Find(first, "fs.home", "mount"), "/home");
  // Two are pseudo file systems, /srv shows only a part of a device, /home2 repeats device 8:3
  // already listed as /home, and statvfs fails for /gone.
  for (const char* skipped : {"fs.proc", "fs.dev_shm", "fs.srv", "fs.home2", "fs.gone"}) {
    EXPECT_EQ(Find(first, skipped, "size"), "<absent>") << skipped;
  }
  EXPECT_EQ(Find(first, "net.eth0", "rx-bytes"), "1000");
  EXPECT_EQ(Find(first, "net.eth0", "rx-bytes-per-second"), "<absent>");

  // 100 jiffies later: 30 user, 10 system, 60 idle.
  Stat("cpu 130 0 110 860 0 0 0 0\ncpu0 130 0 110 860 0 0 0 0\n");
  Net(1000 + 5000, 2000 + 250);
  // 2.5 seconds after the first sample: 5000 bytes received make 2000 per second, and 250 sent
  // make 100.
  auto second = sampler.Sample(12.5);
  // Shares are taken of the 100 jiffies that passed, not of the totals since boot: user 30 plus
  // system 10 is 40 percent busy.
  EXPECT_EQ(Find(second, "cpu", "busy"), "40");
  EXPECT_EQ(Find(second, "cpu", "user"), "30");
  EXPECT_EQ(Find(second, "cpu", "idle"), "60");
  EXPECT_EQ(Find(second, "cpu.cpu0", "system"), "10");
  EXPECT_EQ(Find(second, "net.eth0", "rx-bytes-per-second"), "2000");
  EXPECT_EQ(Find(second, "net.eth0", "tx-bytes-per-second"), "100");

  // Counters that went back (a reset interface) give no rate.
  Net(10, 10);
  Stat("cpu 1 0 1 1 0 0 0 0\n");
  // Subtracting the larger old counter from the smaller new one would wrap round in unsigned
  // arithmetic and give an enormous rate, so the figures are left out until a later interval.
  auto third = sampler.Sample(15);
  EXPECT_EQ(Find(third, "net.eth0", "rx-bytes-per-second"), "<absent>");
  EXPECT_EQ(Find(third, "cpu", "busy"), "<absent>");
}

TEST_F(FakeProc, MissingOrGarbledFilesLeaveTheirValuesOut) {
  for (const char* file : {"stat", "meminfo", "loadavg", "uptime", "net/dev", "self/mountinfo"}) {
    WriteFile(root_ + "/" + file, std::string("\x01\xff garbage\n\n", 12));
  }
  Sampler sampler = MakeSampler();
  auto sample = sampler.Sample(1);
  EXPECT_EQ(Find(sample, "", "hostname"), "testhost");
  // The files under sys/kernel were not overwritten, so these two values remain while every
  // garbled file adds nothing.
  EXPECT_EQ(sample.size(), 2u);  // host name and kernel
  std::filesystem::remove_all(root_);
  sample = sampler.Sample(2);
  // The name is now that of the machine running the test, so only its presence can be checked.
  EXPECT_NE(Find(sample, "", "hostname"), "<absent>");  // from uname
}

TEST_F(FakeProc, PublisherWritesOnlyChangesAndDeletesWhatIsGone) {
  WriteLog log;
  bexSmartPointer<FakeContext> context;
  context.AttachNew(new FakeContext(&log, "sys"));
  Sampler sampler = MakeSampler();
  Publisher publisher;
  // Publish returns the number of writes. Nothing was published before, so the first call writes
  // each entry of the sample.
  const size_t first = publisher.Publish(sampler.Sample(1), context.get());
  EXPECT_GT(first, 20u);
  EXPECT_EQ(log.lines().size(), first);
  const Lines lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "set sys hostname testhost"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "set sys.memory used-percent 40"), lines.end());
  // From here on the log holds only what the second Publish writes.
  log.Clear();
  // Nothing but the network counters moved; eth1 appeared and eth0 went.
  WriteFile(root_ + "/net/dev", "  eth1: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n");
  publisher.Publish(sampler.Sample(2), context.get());
  // Sorted because the order of the writes is not part of what is tested. A vanished interface
  // costs one container deletion, not one per value, and eth1 has no rates because this is its
  // first sample.
  Lines changed = log.lines();
  std::sort(changed.begin(), changed.end());
  // /proc/stat did not move: no CPU time passed, so no CPU figures.
  EXPECT_EQ(changed, (Lines{"rmdir sys.net.eth0", "set sys.net.eth1 name eth1", "set sys.net.eth1 rx-bytes 1",
                            "set sys.net.eth1 rx-drops 0", "set sys.net.eth1 rx-errors 0",
                            "set sys.net.eth1 rx-packets 1", "set sys.net.eth1 tx-bytes 1",
                            "set sys.net.eth1 tx-drops 0", "set sys.net.eth1 tx-errors 0",
                            "set sys.net.eth1 tx-packets 1"}));
}

TEST(SysinfoAgent, SettingsDecideWhetherItRuns) {
  struct Case {
    const char* config;
    bool runs;
  };
  // Without settings the agent runs on its defaults. An interval of 0 or 100000 is out of range,
  // and a value of the wrong type or an empty container name is refused instead of being replaced
  // by a default.
  const Case cases[] = {
      {"", true},
      {"enabled = true\ninterval-seconds = 1\ncontainer = \"machine\"\n", true},
      {"enabled = false\n", false},
      {"enabled = \"false\"\n", false},  // a string is not a boolean: refused, not taken for true
      {"interval-seconds = 0\n", false},
      {"interval-seconds = 100000\n", false},
      {"interval-seconds = \"5\"\n", false},
      {"container = \"\"\n", false},
  };
  TempDir dir;
  WriteLog log;
  bexSmartPointer<FakeDaemon> daemon;
  daemon.AttachNew(new FakeDaemon(&log));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    auto root = ConfigFromText(dir.Sub("kovad.conf"), std::string("[agents.sysinfo]\n") + c.config);
    auto node = Node(root.get(), "agents.sysinfo");
    ASSERT_TRUE(node.IsAttached());
    bexSmartPointer<IKOVAAgent> agent;
    // Each case gets a new agent, so nothing from an earlier Initialise can affect the result.
    agent.AttachNew(static_cast<IKOVAAgent*>(sysinfo::CreateAgent()));
    EXPECT_EQ(agent->Initialise(daemon.get(), node.get()), c.runs);
    // Shutdown is called after a refused Initialise too, so it has to cope with an agent that
    // never started.
    agent->Shutdown();
  }
}

}  // namespace
