// The shared services: the thread pool, the timer pool and the I/O manager,
// started, used, stopped and started again in one process.
//
// A standard header comes before Asio's: Asio picks its handler allocator
// from a macro of the standard library's configuration, and a translation
// unit that includes Asio first would free handlers with another allocator
// than the framework's.
#include <atomic>
// (keep the line above first)
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"
#include "system/kiv_services.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kTimeout = 20s;

// A condition to wait for with a deadline.
class Latch {
 public:
  void Add(int n = 1) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += n;
    cv_.notify_all();
  }
  bool WaitFor(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, kTimeout, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
};

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kivCheckInitThreadPool());
    ASSERT_TRUE(kivCheckInitTimerPool());
    ASSERT_TRUE(kivCheckInitIoManager());
  }
  void TearDown() override { kivShutdownServices(); }
};

TEST_F(ServicesTest, StartingTwiceIsHarmlessFromManyThreads) {
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      ok += kivCheckInitThreadPool() && kivCheckInitTimerPool() && kivCheckInitIoManager();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
}

TEST_F(ServicesTest, ThreadPoolRunsPostedWorkOnSeveralThreads) {
  Latch done;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  constexpr int kItems = 200;
  for (int i = 0; i < kItems; ++i) {
    ASSERT_TRUE(kivPostWork([&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      done.Add();
    }));
  }
  ASSERT_TRUE(done.WaitFor(kItems));
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  EXPECT_FALSE(kivPostWork(nullptr));
}

TEST_F(ServicesTest, WorkThatThrowsDoesNotStopThePool) {
  kivDebugSetStderr(false);
  Latch done;
  ASSERT_TRUE(kivPostWork([] { throw std::runtime_error("work failure for the test"); }));
  ASSERT_TRUE(kivPostWork([&] { done.Add(); }));
  EXPECT_TRUE(done.WaitFor(1));
  kivDebugSetStderr(true);
}

TEST_F(ServicesTest, ShutdownRunsQueuedWorkThenRefusesMore) {
  std::atomic<int> ran{0};
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(kivPostWork([&] { ++ran; }));
  kivShutdownServices();
  EXPECT_EQ(ran.load(), 50);
  EXPECT_FALSE(kivPostWork([] {}));
  EXPECT_EQ(kivStartTimer(1, 0, [] {}), 0u);
  EXPECT_EQ(kivGetIoContext(), nullptr);

  // Everything starts again.
  ASSERT_TRUE(kivCheckInitThreadPool());
  ASSERT_TRUE(kivCheckInitTimerPool());
  ASSERT_TRUE(kivCheckInitIoManager());
  Latch done;
  EXPECT_TRUE(kivPostWork([&] { done.Add(); }));
  EXPECT_NE(kivStartTimer(1, 0, [&] { done.Add(); }), 0u);
  asio::post(*kivGetIoContext(), [&] { done.Add(); });
  EXPECT_TRUE(done.WaitFor(3));
}

TEST_F(ServicesTest, TimersFireInDeadlineOrder) {
  std::mutex mutex;
  std::vector<int> order;
  Latch done;
  auto record = [&](int n) {
    return [&, n] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        order.push_back(n);
      }
      done.Add();
    };
  };
  // Equal deadlines fire in the order the timers were started.
  ASSERT_NE(kivStartTimer(60, 0, record(60)), 0u);
  ASSERT_NE(kivStartTimer(20, 0, record(20)), 0u);
  ASSERT_NE(kivStartTimer(40, 0, record(40)), 0u);
  ASSERT_NE(kivStartTimer(0, 0, record(0)), 0u);
  ASSERT_TRUE(done.WaitFor(4));
  EXPECT_THAT(order, ::testing::ElementsAre(0, 20, 40, 60));
}

TEST_F(ServicesTest, CancelledTimerNeverFires) {
  std::atomic<bool> cancelled_fired{false};
  Latch later;
  const uint64 id = kivStartTimer(20, 0, [&] { cancelled_fired = true; });
  ASSERT_NE(id, 0u);
  kivCancelTimer(id);
  kivCancelTimer(id);          // twice is harmless
  kivCancelTimer(0);           // and so is an id never given
  // One thread fires timers in deadline order: once the later one has run,
  // the cancelled one would have run before it.
  ASSERT_NE(kivStartTimer(40, 0, [&] { later.Add(); }), 0u);
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_FALSE(cancelled_fired.load());
}

TEST_F(ServicesTest, ManyCancelledTimersLeaveTheOthersIntact) {
  Latch fired;
  std::atomic<int> cancelled_fired{0};
  std::vector<uint64> keep;
  for (int i = 0; i < 5; ++i) keep.push_back(kivStartTimer(10 + i, 0, [&] { fired.Add(); }));
  for (int i = 0; i < 1000; ++i) kivCancelTimer(kivStartTimer(60000, 0, [&] { ++cancelled_fired; }));
  ASSERT_TRUE(fired.WaitFor(5));
  EXPECT_EQ(cancelled_fired.load(), 0);
}

TEST_F(ServicesTest, PeriodicTimerRepeatsUntilItCancelsItself) {
  Latch ticks;
  std::atomic<uint64> id{0};
  std::atomic<int> count{0};
  std::mutex start_mutex;
  std::unique_lock<std::mutex> hold(start_mutex);  // the id is stored before the first tick uses it
  id = kivStartTimer(1, 2, [&] {
    std::lock_guard<std::mutex> lock(start_mutex);
    if (++count == 3) kivCancelTimer(id);  // from its own callback: returns at once
    ticks.Add();
  });
  hold.unlock();
  ASSERT_NE(id.load(), 0u);
  ASSERT_TRUE(ticks.WaitFor(3));
  Latch after;
  ASSERT_NE(kivStartTimer(30, 0, [&] { after.Add(); }), 0u);
  ASSERT_TRUE(after.WaitFor(1));
  EXPECT_EQ(count.load(), 3);
}

TEST_F(ServicesTest, CancelWaitsForARunningCallback) {
  Latch entered;
  std::mutex mutex;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> finished{false};
  const uint64 id = kivStartTimer(0, 0, [&] {
    entered.Add();
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  ASSERT_TRUE(entered.WaitFor(1));
  std::atomic<bool> finished_when_cancel_returned{false};
  std::thread canceller([&] {
    kivCancelTimer(id);
    finished_when_cancel_returned = finished.load();
  });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  canceller.join();
  EXPECT_TRUE(finished_when_cancel_returned.load());
}

TEST_F(ServicesTest, IoContextRunsPostedHandlersAndSurvivesOneThatThrows) {
  kivDebugSetStderr(false);
  asio::io_context* io = kivGetIoContext();
  ASSERT_NE(io, nullptr);
  Latch done;
  std::mutex mutex;
  std::set<std::thread::id> threads;
  asio::post(*io, [] { throw std::runtime_error("handler failure for the test"); });
  for (int i = 0; i < 100; ++i) {
    asio::post(*io, [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      done.Add();
    });
  }
  EXPECT_TRUE(done.WaitFor(100));
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  kivDebugSetStderr(true);
}

}  // namespace
