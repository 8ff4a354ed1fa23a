// The queue that hands one target its alerts on a thread of its own: order,
// drops when full (counted, traced rate-limited with the target's name), the
// drain at shutdown against a deadline on a clock the test drives, and the
// wake-up of a consumer that went to sleep between bursts.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "daemon/plugin_watchdog.h"
#include "daemon/target_queue.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/manual_clock.h"

namespace {

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

bexSmartPointer<IKOVAAlert> MakeAlert(const std::string& text) {
  bexSmartPointer<IKOVAAlert> alert;
  EXPECT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText(text.c_str());
  return alert;
}

// A target that records the alerts it gets and, while held, blocks in
// RaiseAlert until let go.
class GatedTarget : public kivComponent, public IKOVATarget {
 public:
  GatedTarget() { gate_.Open(); }
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, const char*, IKIVConfigNode*) override { return true; }
  bool Shutdown() override { return true; }
  bool RaiseAlert(IKOVAAlert* alert) override {
    kivString text;
    alert->GetText(text);
    Change([&] { ++inside_; });
    gate_.Wait();
    Change([&] {
      got_.push_back(text.c_str());
      --inside_;
    });
    return true;
  }
  void Hold() { gate_.Close(); }
  void Let() { gate_.Open(); }
  // Waits, at most `timeout`, until the target is inside RaiseAlert.
  bool WaitInside(std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return inside_ > 0; });
  }
  // Waits, at most `timeout`, until `count` alerts have been recorded.
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return got_.size() >= count; });
  }
  Lines got() {
    std::lock_guard<std::mutex> lock(mutex_);
    return got_;
  }

 private:
  template <typename F>
  void Change(F&& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
    changed_.notify_all();
  }

  kivGate gate_;  // closed while held
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  Lines got_;
};

class TargetQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.AttachNew(new GatedTarget);
    info_ = std::make_shared<plugin_info>("target", "t", "mod:target", "/lib/mod.so");
  }
  std::unique_ptr<target_queue> MakeQueue(uint32 capacity) {
    auto queue = std::make_unique<target_queue>(target_.get(), info_, capacity, code_, clock_.Function());
    EXPECT_TRUE(queue->Start(nullptr));
    return queue;
  }

  const uint32 code_ = kivDebugAllocateCode("kova.daemon.main");
  ManualClock clock_;
  bexSmartPointer<GatedTarget> target_;
  std::shared_ptr<plugin_info> info_;
};

TEST_F(TargetQueueTest, DeliversEveryAlertInOrderAndDrainsAtClose) {
  auto queue = MakeQueue(1000);
  Lines sent;
  for (int i = 0; i < 1000; ++i) {
    sent.push_back("a" + std::to_string(i));
    EXPECT_TRUE(queue->Push(MakeAlert(sent.back()).get()));
  }
  // The deadline is far on the test's clock: the drain ends because
  // everything was delivered.
  EXPECT_TRUE(queue->Drain(clock_.Now() + 1h));
  EXPECT_EQ(target_->got(), sent);
  EXPECT_EQ(queue->Dropped(), 0u);
}

TEST_F(TargetQueueTest, FullQueueDropsCountsAndTracesWithTheTargetsNameAtMostOncePerSecond) {
  TraceCapture trace("kova.daemon.main");
  target_->Hold();
  auto queue = MakeQueue(4);
  EXPECT_TRUE(queue->Push(MakeAlert("first").get()));
  ASSERT_TRUE(target_->WaitInside());  // "first" is being delivered, four more fit
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(queue->Push(MakeAlert("q" + std::to_string(i)).get()));
  EXPECT_FALSE(queue->Push(MakeAlert("lost 1").get()));
  EXPECT_FALSE(queue->Push(MakeAlert("lost 2").get()));
  EXPECT_EQ(queue->Dropped(), 2u);
  const std::string name = "target <t> (component mod:target, module /lib/mod.so)";
  // The first drop is traced at once, the second within the same second
  // is not; once a second has passed on the queue's clock the next drop
  // reports both.
  EXPECT_EQ(trace.Count("WARNING: " + name +
                        " is not keeping up: its queue of 4 alerts was full, 1 alerts dropped (1 in all)"),
            1u);
  clock_.Advance(1s);
  EXPECT_FALSE(queue->Push(MakeAlert("lost 3").get()));
  EXPECT_EQ(trace.Count("WARNING: " + name +
                        " is not keeping up: its queue of 4 alerts was full, 2 alerts dropped (3 in all)"),
            1u);
  target_->Let();
  EXPECT_TRUE(queue->Drain(clock_.Now() + 1h));
  EXPECT_EQ(target_->got(), (Lines{"first", "q0", "q1", "q2", "q3"}));
}

TEST_F(TargetQueueTest, DrainGivesUpAtTheDeadlineAndLeavesABlockedTargetToItsThread) {
  TraceCapture trace("kova.daemon.main");
  target_->Hold();
  auto queue = MakeQueue(8);
  for (const char* text : {"stuck", "w1", "w2"}) EXPECT_TRUE(queue->Push(MakeAlert(text).get()));
  ASSERT_TRUE(target_->WaitInside());
  const auto deadline = clock_.Now() + 5s;
  bool drained = true;
  std::thread closer([&] { drained = queue->Drain(deadline); });
  // The test's clock, not the machine's, decides when the deadline is
  // over: without this the drain would wait for ever.
  clock_.Advance(6s);
  closer.join();
  EXPECT_FALSE(drained);
  EXPECT_EQ(queue->Dropped(), 2u);
  EXPECT_EQ(trace.Count("WARNING: target <t> (component mod:target, module /lib/mod.so): 2 alerts not delivered by "
                        "the shutdown deadline (2 dropped in all); it is still inside RaiseAlert, left to finish on "
                        "its own thread, and is not shut down"),
            1u);
  // The queue can go while its thread is still in the target; released,
  // the target finishes the one alert it had and nothing more.
  queue.reset();
  target_->Let();
  ASSERT_TRUE(target_->WaitFor(1));
  EXPECT_EQ(target_->got(), (Lines{"stuck"}));
}

// Bursts with silence between them: the consumer has gone to sleep each
// time the next burst starts, and nothing but a correct wake-up (the waits
// have no timeout) delivers the last alert of a burst.
TEST_F(TargetQueueTest, LastAlertOfEveryBurstIsDeliveredAfterTheConsumerSlept) {
  auto queue = MakeQueue(64);
  size_t total = 0;
  for (int burst = 0; burst < 300; ++burst) {
    const int n = 1 + burst % 17;
    for (int i = 0; i < n; ++i) ASSERT_TRUE(queue->Push(MakeAlert("b" + std::to_string(burst)).get()));
    total += static_cast<size_t>(n);
    ASSERT_TRUE(target_->WaitFor(total)) << "burst " << burst << " was not delivered";
  }
  EXPECT_TRUE(queue->Drain(clock_.Now()));
  EXPECT_EQ(target_->got().size(), total);
}

// The watchdog names a call that has run past its threshold once, and says
// when it returned, on the clock the test drives.
TEST(PluginWatchdog, NamesACallRunningPastTheThresholdAndItsEnd) {
  TraceCapture trace("kova.daemon.main");
  ManualClock clock;
  plugin_watchdog watchdog(kivDebugAllocateCode("kova.daemon.main"), clock.Function());
  // This thread's calls, watched twice (as a test thread that is the host
  // thread and runs the worker loop is): still one line per event.
  watchdog.Watch(&t_kivCall);
  watchdog.Watch(&t_kivCall);
  plugin_info info("monitor", "m", "mod:monitor", "/lib/mod.so");
  const auto threshold = 100ms;
  watchdog.TEST_Sample(threshold, clock.Now());  // idle
  { kivCallScope call(&info.site, "SetAttribute"); }
  {
    kivCallScope call(&info.site, "SetAttribute");  // a new call: timed from when it is first seen
    watchdog.TEST_Sample(threshold, clock.Now());
    clock.Advance(60ms);
    watchdog.TEST_Sample(threshold, clock.Now());
    clock.Advance(60ms);
    watchdog.TEST_Sample(threshold, clock.Now());
    clock.Advance(60ms);
    watchdog.TEST_Sample(threshold, clock.Now());
  }
  clock.Advance(60ms);
  watchdog.TEST_Sample(threshold, clock.Now());
  {
    // A quick call after it is never named.
    kivCallScope call(&info.site, "DeleteAttribute");
    watchdog.TEST_Sample(threshold, clock.Now());
  }
  watchdog.TEST_Sample(threshold, clock.Now());
  watchdog.Unwatch(&t_kivCall);
  watchdog.Unwatch(&t_kivCall);
  const std::string name = "monitor <m> (component mod:monitor, module /lib/mod.so)";
  Lines warnings;
  for (const auto& line : trace.messages()) {
    if (line.rfind("WARNING:", 0) == 0) warnings.push_back(line);
  }
  EXPECT_EQ(warnings, (Lines{"WARNING: " + name + " has been running SetAttribute for 120 ms (slow-call-threshold-ms is 100)",
                             "WARNING: " + name + " returned from SetAttribute after at least 240 ms"}));
}

// In a run of calls (one change handed to each monitor in turn) the slow
// call is the one named, and its end is seen when the run moves on.
TEST(PluginWatchdog, NamesTheSlowCallInARunOfCalls) {
  TraceCapture trace("kova.daemon.main");
  ManualClock clock;
  plugin_watchdog watchdog(kivDebugAllocateCode("kova.daemon.main"), clock.Function());
  watchdog.Watch(&t_kivCall);
  plugin_info quick("monitor", "a", "mod:a", "/lib/mod.so");
  plugin_info slow("monitor", "b", "mod:b", "/lib/mod.so");
  plugin_info last("monitor", "c", "mod:c", "/lib/mod.so");
  const auto threshold = 100ms;
  {
    kivCallRun run("CreateContainer");
    watchdog.TEST_Sample(threshold, clock.Now());  // nobody entered yet
    run.Enter(&quick.site);
    watchdog.TEST_Sample(threshold, clock.Now());
    clock.Advance(90ms);
    watchdog.TEST_Sample(threshold, clock.Now());
    run.Enter(&slow.site);  // "a" took 90 ms: not named
    watchdog.TEST_Sample(threshold, clock.Now());
    clock.Advance(150ms);
    watchdog.TEST_Sample(threshold, clock.Now());
    run.Enter(&last.site);
    clock.Advance(10ms);
    watchdog.TEST_Sample(threshold, clock.Now());
  }
  watchdog.TEST_Sample(threshold, clock.Now());
  watchdog.Unwatch(&t_kivCall);
  Lines warnings;
  for (const auto& line : trace.messages()) {
    if (line.rfind("WARNING:", 0) == 0) warnings.push_back(line);
  }
  const std::string name = "monitor <b> (component mod:b, module /lib/mod.so)";
  EXPECT_EQ(warnings, (Lines{"WARNING: " + name + " has been running CreateContainer for 150 ms (slow-call-threshold-ms is 100)",
                             "WARNING: " + name + " returned from CreateContainer after at least 160 ms"}));
}

}  // namespace
