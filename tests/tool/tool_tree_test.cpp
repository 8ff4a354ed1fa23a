// The kova tool on a middle daemon of a real tree (middle -> root on
// loopback): what the tool does to find the end of a snapshot must stay on
// the daemon it talks to.
#include <algorithm>

#include "tests/e2e/tree_fixture.h"
#include "tests/tool/process.h"

namespace {

using std::chrono::seconds;

bool Mentions(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

class KovaOnAMiddle : public TreeTest {
 protected:
  kova_test::Result Kova(std::vector<std::string> args) {
    args.insert(args.begin(), {kova_test::KovaPath(), "--socket", middle_.run});
    return kova_test::RunProgram(args);
  }
};

// A viewer on the root watches while `kova dump` and `kova watch
// --mark-end` run on the middle; a write made on the middle after both
// have ended reaches the root after anything they sent upstream (the
// middle forwards in order), so once it is seen the root's viewer has seen
// all there was. The tool finds the end of a snapshot with the viewer's
// Sync, which writes nothing.
TEST_F(KovaOnAMiddle, SnapshotsLeaveNoTraceUpstream) {
  Configure();
  Start(root_);
  Start(middle_);
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  ASSERT_TRUE(root.WaitFor("set @middle.uplink.root online true", seconds(60))) << root_.process->output();
  ASSERT_EQ(Kova({"set", "before", "x", "1"}).code, 0);
  ASSERT_TRUE(root.WaitFor("set @middle.before x 1"));

  const kova_test::Result dump = Kova({"dump", "--flat", "before"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, "before x = 1\n");
  kova_test::Child watch;
  ASSERT_TRUE(watch.Start({kova_test::KovaPath(), "--socket", middle_.run, "watch", "--mark-end", "before"}));
  ASSERT_TRUE(watch.WaitForLine("# initial tree complete", kova_test::Clock::duration(seconds(30))))
      << watch.out() << watch.err();
  watch.Kill(SIGTERM);
  watch.Wait(seconds(30));

  ASSERT_EQ(Kova({"set", "after", "x", "1"}).code, 0);
  ASSERT_TRUE(root.WaitFor("set @middle.after x 1"));
  EXPECT_FALSE(Mentions(root.lines(), "kova-snapshot")) << "the root saw a snapshot marker";
  root.client().Close();
}

// At the root, `kova watch @middle` shows the middle's alerts: they carry
// the daemon detail the root added, though their origin is the middle's own
// path; a watch of another part of the tree does not show them.
TEST_F(KovaOnAMiddle, AWatchAtTheRootShowsTheAlertsOfTheDaemonUnderItsPath) {
  Configure();
  Start(root_);
  Start(middle_);
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  ASSERT_TRUE(root.WaitFor("set @middle.uplink.root online true", seconds(60))) << root_.process->output();
  auto watch_at_root = [&](const std::string& prefix, kova_test::Child& watch) {
    return watch.Start({kova_test::KovaPath(), "--socket", root_.run, "watch", "--mark-end", prefix}) &&
           watch.WaitForLine("# initial tree complete", kova_test::Clock::duration(seconds(30)));
  };
  kova_test::Child mine;
  kova_test::Child other;
  ASSERT_TRUE(watch_at_root("@middle", mine)) << mine.out() << mine.err();
  ASSERT_TRUE(watch_at_root("elsewhere", other)) << other.out() << other.err();
  ASSERT_EQ(Kova({"alert", "--origin", "disk.c", "warning", "disk", "full"}).code, 0);
  ASSERT_TRUE(mine.WaitForLine("disk full", kova_test::Clock::duration(seconds(30)))) << mine.out() << mine.err();
  EXPECT_NE(mine.out().find("daemon=@middle"), std::string::npos) << mine.out();
  // A write made at the root after the alert reaches the other watch after
  // the alert would have (each viewer gets the changes in order): once it is
  // shown, the alert was not.
  const kova_test::Result later =
      kova_test::RunProgram({kova_test::KovaPath(), "--socket", root_.run, "set", "elsewhere", "x", "1"});
  ASSERT_EQ(later.code, 0) << later.err;
  ASSERT_TRUE(other.WaitForLine("elsewhere x", kova_test::Clock::duration(seconds(30)))) << other.out();
  EXPECT_EQ(other.out().find("disk full"), std::string::npos) << other.out();
  for (kova_test::Child* watch : {&mine, &other}) {
    watch->Kill(SIGTERM);
    watch->Wait(seconds(30));
  }
  root.client().Close();
}

}  // namespace
