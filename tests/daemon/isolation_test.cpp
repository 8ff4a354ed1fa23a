// Fan-out isolation: a listener that throws neither stops a fan-out nor the
// worker; the encoding shared by the viewers of one change never reaches a
// viewer as the bytes of another change; a viewer that has gone before its
// replay costs the worker nothing.
#include <stdexcept>

#include "tests/daemon/daemon_fixture.h"

namespace {

using Lines = std::vector<std::string>;

// Creation is checked with EXPECT_TRUE because gtest's ASSERT_* macros can only be used in
// functions that return void, and this one returns the alert.
bexSmartPointer<IKOVAAlert> MakeAlert(const char* text) {
  bexSmartPointer<IKOVAAlert> alert;
  EXPECT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText(text);
  return alert;
}

bexSmartPointer<IKIVVariant> Text(const char* text) {
  bexSmartPointer<IKIVVariant> v;
  create_IKIVVariant(&v);
  v->SetString(text, -1);
  return v;
}

// Each override throws before FakeMonitor's own logging can run, so a call that reaches this
// monitor leaves no "bad" line in the CallLog. Its only visible effect is the error the daemon
// traces.
class ThrowingMonitor : public FakeMonitor {
 public:
  using FakeMonitor::FakeMonitor;
  bool SetAttribute(const char*, const char*, IKIVVariant*) override { throw std::runtime_error("monitor broke"); }
  // Throws an int on purpose: a handler for std::exception does not match it, so the daemon has to
  // survive it through a catch-all. The test below expects the separate wording used when there is
  // no what() text to print.
  bool DeleteAttribute(const char*, const char*) override { throw 42; }
  bool CreateContainer(const char*) override { throw std::runtime_error("monitor broke"); }
  bool DeleteContainer(const char*) override { throw std::runtime_error("monitor broke"); }
};

class ThrowingTarget : public FakeTarget {
 public:
  using FakeTarget::FakeTarget;
  bool RaiseAlert(IKOVAAlert*) override { throw std::runtime_error("target broke"); }
};

using IsolationTest = DaemonTest;

TEST_F(IsolationTest, ThrowingMonitorAndTargetStopNeitherTheFanOutNorTheWorker) {
  CallLog log;
  bexSmartPointer<ThrowingMonitor> bad_monitor;
  bad_monitor.AttachNew(new ThrowingMonitor(&log, "bad"));
  bexSmartPointer<FakeMonitor> monitor;
  monitor.AttachNew(new FakeMonitor(&log, "m"));
  bexSmartPointer<ThrowingTarget> bad_target;
  bad_target.AttachNew(new ThrowingTarget(&log, "bad"));
  bexSmartPointer<FakeTarget> target;
  target.AttachNew(new FakeTarget(&log, "t"));
  daemon_->TEST_AddMonitor(bad_monitor.get());
  daemon_->TEST_AddMonitor(monitor.get());
  daemon_->TEST_AddTarget(bad_target.get());
  daemon_->TEST_AddTarget(target.get());
  ASSERT_TRUE(Initialise());
  AddViewer(&log, "v1");
  AddViewer(&log, "v2");
  TraceCapture trace("kova.daemon.main");
  Write("a", "x", "1");
  daemon_->ContextDeleteAttribute("a", "x");
  daemon_->SourceRaiseAlert(MakeAlert("first").get());
  daemon_->SourceRaiseAlert(MakeAlert("second").get());
  daemon_->ContextDeleteContainer("a");
  daemon_->SignalStop();
  daemon_->RunDaemon();
  daemon_->TEST_WaitForTargets();
  // The target's lines come from its own thread: their order among the
  // worker's is not fixed, their own order is.
  Lines worker, alerts;
  for (const auto& line : log.lines()) (line.rfind("t ", 0) == 0 ? alerts : worker).push_back(line);
  EXPECT_EQ(worker, (Lines{"m mkdir a", "v1 mkdir a", "v2 mkdir a", "m set a x 1", "v1 set a x 1", "v2 set a x 1",
                           "m unset a x", "v1 unset a x", "v2 unset a x", "v1 alert first", "v2 alert first",
                           "v1 alert second", "v2 alert second", "m rmdir a", "v1 rmdir a", "v2 rmdir a"}));
  EXPECT_EQ(alerts, (Lines{"t alert first", "t alert second"}));
  EXPECT_TRUE(trace.Has("ERROR monitor <test-monitor-1> threw in SetAttribute: monitor broke"));
  EXPECT_TRUE(
      trace.Has("ERROR monitor <test-monitor-1> threw in DeleteAttribute: an exception that is not a std::exception"));
  EXPECT_EQ(trace.Count("ERROR target <test-target-1> threw in RaiseAlert: target broke"), 2u);
}

TEST_F(IsolationTest, ListenerThatKeepsThrowingIsTracedLessOften) {
  CallLog log;
  bexSmartPointer<ThrowingTarget> bad_target;
  bad_target.AttachNew(new ThrowingTarget(&log, "bad"));
  daemon_->TEST_AddTarget(bad_target.get());
  // Room for every alert, so none is dropped while the target's thread
  // catches up with the worker.
  WriteFile(config_dir_ + "/kovad.conf", "[settings]\nip-enabled = false\ntarget-queue-limit = 20000\n");
  ASSERT_TRUE(Initialise());
  TraceCapture trace("kova.daemon.main");
  bexSmartPointer<IKOVAAlert> alert = MakeAlert("again");
  for (int i = 0; i < 20000; ++i) daemon_->SourceRaiseAlert(alert.get());
  daemon_->SignalStop();
  daemon_->RunDaemon();
  daemon_->TEST_WaitForTargets();
  EXPECT_EQ(daemon_->TEST_TargetDrops(0), 0u);
  size_t errors = 0;
  for (const auto& line : trace.lines()) errors += line.rfind("ERROR target <test-target-1>", 0) == 0;
  EXPECT_EQ(errors, 12u);  // nine alone, the tenth announcing the interval, then at 10000 and 20000
  EXPECT_TRUE(trace.Has("ERROR target <test-target-1> threw in RaiseAlert: target broke (20000 failures so far; "
                        "traced once per 10000 from now on)"));
}

// The viewers of one change share one encoding; a notification of any other
// change in the same scope gets its own bytes.
TEST_F(IsolationTest, SharedEncodingNeverSendsTheBytesOfAnotherChange) {
  CallLog log;
  ASSERT_TRUE(Initialise());
  viewer_handler* v1 = AddViewer(&log, "v1");
  viewer_handler* v2 = AddViewer(&log, "v2");
  bexSmartPointer<IKIVVariant> one = Text("1");
  bexSmartPointer<IKIVVariant> two = Text("2");
  bexSmartPointer<IKOVAAlert> first = MakeAlert("first");
  bexSmartPointer<IKOVAAlert> second = MakeAlert("second");
  const char* a = "a";
  const char* x = "x";
  {
    // The shared encoding is in force for as long as this object lives, that is until the end of
    // the block. The calls that follow repeat its change or differ from it in one part, so reusing
    // its bytes too eagerly would show up as a wrong log line.
    viewer_handler::SharedEncoding once(3, a, x, one.get(), nullptr);
    v1->NotifySetAttribute(a, x, one.get());
    v2->NotifySetAttribute(a, x, one.get());
    v2->NotifySetAttribute("b", x, one.get());  // another path
    v2->NotifySetAttribute(a, "y", one.get());  // another name
    v2->NotifySetAttribute(a, x, two.get());    // another value
    v2->NotifyDeleteAttribute(a, x);            // another packet
    {
      // A change fanned out from inside the notification of the first.
      const char* n = "n";
      const char* z = "z";
      viewer_handler::SharedEncoding nested(3, n, z, two.get(), nullptr);
      v1->NotifySetAttribute(n, z, two.get());
      v2->NotifySetAttribute(n, z, two.get());
    }
    // The outer change again, after the nested scope has ended: it must still arrive as "set a x
    // 1" and not with the bytes of "n z 2".
    v1->NotifySetAttribute(a, x, one.get());
    // From here on, neighbouring calls differ only in the alert, the packet kind or the path,
    // while the outer scope is still alive.
    v1->NotifyRaiseAlert(first.get());
    v2->NotifyRaiseAlert(second.get());
    v1->NotifyCreateContainer("c");
    v2->NotifyDeleteContainer("c");
    v1->NotifyDeleteContainer("d");
  }
  EXPECT_EQ(log.lines(), (Lines{"v1 set a x 1", "v2 set a x 1", "v2 set b x 1", "v2 set a y 1", "v2 set a x 2",
                                "v2 unset a x", "v1 set n z 2", "v2 set n z 2", "v1 set a x 1", "v1 alert first",
                                "v2 alert second", "v1 mkdir c", "v2 rmdir c", "v1 rmdir d"}));
}

TEST_F(IsolationTest, ViewerGoneBeforeItsReplayGetsNothingAndLaterViewersStillDo) {
  CallLog log;
  Start();
  // These 100 attributes are in the cache before any viewer exists, so a viewer can learn of them
  // only through its replay.
  for (int i = 0; i < 100; ++i) Write("big", ("n" + std::to_string(i)).c_str(), "v");
  Stop();
  // Attach items are queued while the worker is stopped; the first viewer
  // leaves before its item is taken.
  viewer_handler* gone = AddViewer(&log, "gone");
  AddViewer(&log, "kept");
  DropViewer(gone);
  // Queued behind the attach items, so "kept" has had its replay by the time this change is fanned
  // out.
  Write("big", "late", "v");
  daemon_->SignalStop();
  daemon_->RunDaemon();
  size_t kept = 0;
  for (const auto& line : log.lines()) {
    EXPECT_NE(line.rfind("gone ", 0), 0u) << line;
    kept += line.rfind("kept set big ", 0) == 0;
  }
  // 100 replayed attributes plus "late". A higher count would mean that "late" was delivered by
  // the replay as well as by the fan-out.
  EXPECT_EQ(kept, 101u);
  EXPECT_EQ(daemon_->TEST_fifo().GetCount(), 0u);
}

}  // namespace
