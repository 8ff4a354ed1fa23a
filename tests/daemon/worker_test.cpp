// The worker loop: queue order, the stop item, writes queued before the loop
// starts, and the own-status writers.
#include <thread>

#include "tests/daemon/daemon_fixture.h"

namespace {

TEST_F(DaemonTest, StopItemEndsTheLoopAfterEarlierItemsOnly) {
  ASSERT_TRUE(Initialise());
  Write("a", "x", "1");
  Write("a", "y", "2");
  Write("a", "z", "3");
  daemon_->SignalStop();
  Write("b", "late", "4");
  daemon_->SignalStop();  // a second stop item is discarded with the rest
  daemon_->RunDaemon();   // returns at the first stop item
  EXPECT_EQ(CacheValue("a", "x"), "1");
  EXPECT_EQ(CacheValue("a", "z"), "3");
  EXPECT_EQ(CacheValue("b", "late"), "<absent>");
  EXPECT_EQ(daemon_->TEST_fifo().GetCount(), 2u);
  Shutdown();
  EXPECT_EQ(daemon_->TEST_fifo().GetCount(), 0u);
}

TEST_F(DaemonTest, WritesFromSeveralThreadsKeepEachThreadsOrder) {
  CallLog log;
  bexSmartPointer<FakeMonitor> monitor;
  monitor.AttachNew(new FakeMonitor(&log, "m"));
  daemon_->TEST_AddMonitor(monitor.get());
  Start();
  constexpr int kThreads = 4;
  constexpr int kWrites = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      const std::string path = "p" + std::to_string(t);
      for (int i = 0; i < kWrites; ++i) {
        bexSmartPointer<IKIVVariant> v;
        create_IKIVVariant(&v);
        v->SetInteger(i);
        daemon_->ContextSetAttribute(path.c_str(), "seq", v.get());
      }
    });
  }
  for (auto& w : writers) w.join();
  Stop();
  std::vector<int> next(kThreads, 0);
  int sets = 0;
  for (const auto& line : log.lines()) {
    int thread = -1, value = -1;
    if (std::sscanf(line.c_str(), "m set p%d seq %d", &thread, &value) != 2) continue;
    ASSERT_EQ(value, next[thread]) << line;
    ++next[thread];
    ++sets;
  }
  EXPECT_EQ(sets, kThreads * kWrites);
}

TEST_F(DaemonTest, WriteQueuedDuringStartupIsAppliedAndDistributedOnceTheLoopRuns) {
  CallLog log;
  bexSmartPointer<FakeMonitor> monitor;
  monitor.AttachNew(new FakeMonitor(&log, "m"));
  daemon_->TEST_AddMonitor(monitor.get());
  ASSERT_TRUE(Initialise());
  // A plug-in writing while it is set up: queued, not applied yet.
  bexSmartPointer<IKOVAWriteContext> context;
  daemon_->GetWriteContext("plugin", &context);
  context->set_Unsigned("", "ready", 1);
  EXPECT_EQ(CacheValue("plugin", "ready"), "<absent>");
  // The daemon's own status, written straight into the cache: stored, never
  // distributed.
  daemon_->local_set_bool("uplink.up1", "online", true);
  daemon_->local_set_unsigned("uplink.up1", "port", UINT64_MAX);
  daemon_->local_set_string("uplink.up1", "hostname", "example");
  EXPECT_EQ(CacheValue("uplink.up1", "online"), "true");
  EXPECT_EQ(CacheValue("uplink.up1", "port"), "18446744073709551615");
  running_ = true;
  worker_ = std::thread([this] { daemon_->RunDaemon(); });
  Stop();
  EXPECT_EQ(CacheValue("plugin", "ready"), "1");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"m mkdir plugin", "m set plugin ready 1"}));
}

TEST_F(DaemonTest, OwnStatusWritersTraceTheirValuesAndStoreTheirTypes) {
  ASSERT_TRUE(Initialise());
  TraceCapture trace("kova.daemon.main");
  daemon_->local_set_bool("downlink.d", "online", false);
  daemon_->local_set_unsigned("downlink.d", "count", 42);
  EXPECT_TRUE(trace.Has("Enter local_set_bool: path='downlink.d' name='online' value=false"));
  EXPECT_TRUE(trace.Has("Enter local_set_unsigned: path='downlink.d' name='count' value=42"));
  bexSmartPointer<IKIVVariant> v;
  create_IKIVVariant(&v);
  ASSERT_TRUE(daemon_->TEST_cache()->GetAttribute("downlink.d", "online", v.get()));
  EXPECT_EQ(v->GetType(), kivVariantBool);
}

TEST_F(DaemonTest, QueuedItemKeepsItsValueAfterTheWriterReleasesIt) {
  ASSERT_TRUE(Initialise());
  {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetString("kept", -1);
    daemon_->SourceSetAttribute("a", "b", v.get());
  }  // the writer's reference is gone; the queued item holds its own
  daemon_->SignalStop();
  daemon_->RunDaemon();
  EXPECT_EQ(CacheValue("a", "b"), "kept");
}

TEST_F(DaemonTest, NullValueOrAlertQueuesNothing) {
  const uint64 asserts = kivAssertFailureCount();
  daemon_->SourceSetAttribute("a", "b", nullptr);
  daemon_->ContextRaiseAlert(nullptr);
  EXPECT_EQ(daemon_->TEST_fifo().GetCount(), 0u);
  EXPECT_EQ(kivAssertFailureCount() - asserts, 2u);
}

}  // namespace
