// The read gate fed by the work queue's load reports: whatever order the
// reports of different threads arrive in, the gate is open whenever what is
// queued is at or below the low mark, and every waiter is woken when it opens.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "system/kiv_ipc.h"
#include "system/template/bexDispatchFifo.h"

namespace {

struct GateLoad final : bexFifoLoad {
  kivIpcReadGate gate;
  void fifoInserted(uint32 count) override { gate.Add(count); }
  void fifoHandedOut(uint32 count) override { gate.Remove(count); }
};

// A producer reports its insert after the item is in the queue, so the
// consumer can take it and report the hand-out first. Each row is one such
// order of reports; when all have arrived nothing is queued, and the gate
// must be open.
TEST(ReadGateOrder, HandOutsReportedBeforeTheirInsertsNeverCloseIt) {
  struct Step {
    bool add;
    uint64 n;
  };
  const std::vector<std::vector<Step>> orders = {
      // Two producers' items taken and reported together, then the
      // producers' late reports.
      {{false, 2}, {true, 1}, {true, 1}},
      // A batch of 64 reported before most of its inserts.
      {{true, 5}, {false, 64}, {true, 1}, {true, 20}, {true, 38}},
      // A late insert report between two hand-out reports.
      {{false, 3}, {true, 2}, {false, 1}, {true, 2}},
  };
  for (size_t row = 0; row < orders.size(); ++row) {
    kivIpcReadGate gate;
    gate.SetMarks(8, 4);
    int woken = 0;
    for (const Step& step : orders[row]) {
      if (step.add) {
        gate.Add(step.n);
      } else {
        gate.Remove(step.n);
      }
      if (!gate.IsOpen()) gate.WhenOpen([&] { ++woken; });
    }
    EXPECT_TRUE(gate.IsOpen()) << "order " << row;
    EXPECT_EQ(gate.GetLevel(), 0u) << "order " << row;
    EXPECT_EQ(gate.GetCloseCount(), 0u) << "order " << row << ": nothing was ever queued above the high mark";
  }
}

// A transient deficit does not hide a real backlog: once the late reports
// are in, a level above the high mark closes the gate and draining opens it.
TEST(ReadGateOrder, RealBacklogStillClosesAfterADeficit) {
  kivIpcReadGate gate;
  gate.SetMarks(8, 4);
  gate.Remove(2);
  gate.Add(2);
  gate.Add(9);
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_EQ(gate.GetLevel(), 9u);
  int woken = 0;
  ASSERT_TRUE(gate.WhenOpen([&] { ++woken; }));
  gate.Remove(4);
  EXPECT_FALSE(gate.IsOpen());
  gate.Remove(1);
  EXPECT_TRUE(gate.IsOpen());
  EXPECT_EQ(woken, 1);
}

// A model of the work queue: after any sequence of inserts (of single items
// and of items that carry many pieces of work), hand-outs and clears on one
// thread, the level is the weight queued plus less than one report's worth
// of unreported hand-outs, exact whenever the consumer holds no taken items,
// and the gate is open whenever the level is at or below the low mark.
TEST(ReadGateOrder, LevelFollowsTheQueueThroughAnySequence) {
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    GateLoad load;
    const uint64 high = 1 + rng() % 200;
    load.gate.SetMarks(high, high / 2);
    {
      bexDispatchFifo<int, const int&> fifo;
      const int preloaded = static_cast<int>(rng() % 5);
      for (int i = 0; i < preloaded; ++i) fifo.Insert(i);
      fifo.SetLoad(&load);
      for (int op = 0; op < 300; ++op) {
        const uint32 kind = rng() % 10;
        if (kind < 5) {
          const int burst = 1 + static_cast<int>(rng() % 40);
          const bool weighted = rng() % 2 == 0;
          for (int i = 0; i < burst; ++i) {
            if (weighted) {
              fifo.InsertWith([i](int& item) { item = i; }, static_cast<uint32>(rng() % 300));
            } else {
              fifo.Insert(i);
            }
          }
        } else if (kind < 9) {
          int out = 0;
          const uint32 take = 1 + rng() % 100;
          for (uint32 i = 0; i < take && fifo.GetCount() > 0; ++i) fifo.Remove(out);
        } else {
          fifo.Empty();
        }
        const uint64 queued = fifo.GetCount();
        const uint64 level = load.gate.GetLevel();
        ASSERT_GE(level, queued) << "round " << round << " op " << op;
        ASSERT_LT(level - queued, 64u) << "round " << round << " op " << op;
        if (!fifo.HasTakenItems()) {
          ASSERT_EQ(level, queued) << "round " << round << " op " << op;
        }
        if (level <= high / 2) {
          ASSERT_TRUE(load.gate.IsOpen()) << "round " << round << " op " << op;
        }
        if (level > high) {
          ASSERT_FALSE(load.gate.IsOpen()) << "round " << round << " op " << op;
        }
      }
    }  // the queue's destruction drops what it still holds
    EXPECT_EQ(load.gate.GetLevel(), 0u);
    EXPECT_TRUE(load.gate.IsOpen());
  }
}

// Producers that behave like gated connections: after each burst they wait
// while the gate is closed, and go on only when it wakes them. One consumer
// drains the queue. Every producer finishes, and once the queue is empty the
// gate is open with nothing counted.
TEST(ReadGateOrder, GatedProducersAlwaysResumeAndTheGateEndsOpen) {
  constexpr int kProducers = 4;
  constexpr int kBursts = 400;
  constexpr int kBurst = 12;
  for (int round = 0; round < 20; ++round) {
    GateLoad load;
    load.gate.SetMarks(16, 8);
    bexDispatchFifo<int, const int&> fifo;
    fifo.SetLoad(&load);
    std::atomic<int> stalled{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&] {
        for (int b = 0; b < kBursts; ++b) {
          for (int i = 0; i < kBurst; ++i) fifo.Insert(1);
          std::mutex m;
          std::condition_variable cv;
          bool resumed = false;
          const bool waiting = load.gate.WhenOpen([&] {
            std::lock_guard<std::mutex> lock(m);
            resumed = true;
            cv.notify_one();
          });
          if (!waiting) continue;
          std::unique_lock<std::mutex> lock(m);
          // A gate that never opens again is the fault under test; the
          // deadline only keeps the test from hanging on it.
          if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return resumed; })) {
            ++stalled;
            lock.unlock();
            // Wait for the wake-up anyway: the callback refers to this frame.
            while (!load.gate.IsOpen()) fifo.Insert(0);
            lock.lock();
            cv.wait(lock, [&] { return resumed; });
          }
        }
      });
    }
    std::thread consumer([&] {
      int item = 0;
      for (;;) {
        fifo.Remove(item);
        if (item < 0) return;
      }
    });
    for (auto& t : producers) t.join();
    fifo.Insert(-1);
    consumer.join();
    EXPECT_EQ(stalled.load(), 0) << "round " << round;
    EXPECT_EQ(load.gate.GetLevel(), 0u) << "round " << round;
    EXPECT_TRUE(load.gate.IsOpen()) << "round " << round;
  }
}

}  // namespace
