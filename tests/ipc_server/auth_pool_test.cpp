// The login-check pool on its own: checks start in order, a full queue
// refuses at once, a stop drops what waits and waits for what runs, and
// bursts followed by silence are all delivered (a lost wake-up would leave
// the last check of a burst unrun). Every wait has a deadline.
#include "kiv/ipc/auth_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tests/support/latch.h"

namespace {

using namespace std::chrono_literals;
using kiv::ipc::AuthPool;

// Counts checks run and lets the test wait for a number of them.
class Done {
 public:
  void Add(int value) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      values_.push_back(value);
    }
    cond_.notify_all();
  }
  bool WaitFor(size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cond_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
  }
  std::vector<int> Values() {
    std::lock_guard<std::mutex> lock(mutex_);
    return values_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cond_;
  std::vector<int> values_;
};

// Occupies the pool's only thread until `latch` opens; `started` is set
// once it runs.
AuthPool::Check Blocker(Latch& latch, Latch& started) {
  return [&latch, &started] {
    started.Open();
    latch.Wait();
  };
}

TEST(AuthPool, ChecksStartInTheOrderTheyWereAccepted) {
  // What the checks use is declared before the pool, which outlives none of it.
  Latch release, started;
  Done done;
  AuthPool pool(1, 100);
  ASSERT_TRUE(pool.TrySubmit(Blocker(release, started)));
  ASSERT_TRUE(started.Wait());
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(pool.TrySubmit([&done, i] { done.Add(i); }));
  release.Open();
  ASSERT_TRUE(done.WaitFor(50));
  const std::vector<int> values = done.Values();
  for (int i = 0; i < 50; ++i) EXPECT_EQ(values[i], i);
}

TEST(AuthPool, AFullQueueRefusesAtOnceAndDropsTheCheckUnrun) {
  Latch release, started;
  Done done, later;
  AuthPool pool(1, 3);
  ASSERT_TRUE(pool.TrySubmit(Blocker(release, started)));
  ASSERT_TRUE(started.Wait());  // running checks do not count against the queue
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.TrySubmit([&done, i] { done.Add(i); }));
  EXPECT_EQ(pool.TEST_Waiting(), 3u);

  // Refused while the only thread is still blocked: TrySubmit did not wait
  // for room, and what the check held is released with it.
  auto held = std::make_shared<int>(7);
  bool ran = false;
  EXPECT_FALSE(pool.TrySubmit([held, &ran] { ran = true; }));
  EXPECT_EQ(held.use_count(), 1) << "a refused check is still held";
  EXPECT_EQ(pool.TEST_Running(), 1u);

  release.Open();
  ASSERT_TRUE(done.WaitFor(3));
  EXPECT_FALSE(ran);
  // Room again once the queue drained.
  EXPECT_TRUE(pool.TrySubmit([&later] { later.Add(1); }));
  EXPECT_TRUE(later.WaitFor(1));
}

// Strangers who fill their lane cannot keep a known peer out: its check is
// accepted into a lane of its own and runs before theirs.
TEST(AuthPool, AKnownPeersCheckHasALaneOfItsOwnAndGoesFirst) {
  Latch release, started;
  Done done;
  AuthPool pool(1, 2);
  ASSERT_TRUE(pool.TrySubmit(Blocker(release, started)));
  ASSERT_TRUE(started.Wait());
  ASSERT_TRUE(pool.TrySubmit([&done] { done.Add(1); }));
  ASSERT_TRUE(pool.TrySubmit([&done] { done.Add(2); }));
  EXPECT_FALSE(pool.TrySubmit([&done] { done.Add(3); }));  // the strangers' lane is full
  ASSERT_TRUE(pool.TrySubmit([&done] { done.Add(10); }, AuthPool::Lane::kKnown));
  EXPECT_EQ(pool.TEST_Waiting(), 3u);
  release.Open();
  ASSERT_TRUE(done.WaitFor(3));
  EXPECT_EQ(done.Values(), (std::vector<int>{10, 1, 2}));
}

TEST(AuthPool, StopDropsTheQueuedChecksAndWaitsForTheRunningOne) {
  Latch release, started;
  std::atomic<bool> running_finished{false};
  std::atomic<int> ran{0};
  AuthPool pool(1, 10);
  ASSERT_TRUE(pool.TrySubmit([&] {
    started.Open();
    release.Wait();
    running_finished = true;
  }));
  ASSERT_TRUE(started.Wait());
  auto held = std::make_shared<int>(1);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.TrySubmit([held, &ran] { ++ran; }));

  auto stopped = std::async(std::launch::async, [&pool] { return pool.Stop(); });
  // The queued checks are dropped (and what they held released) while the
  // running one still blocks Stop.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (held.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(stopped.wait_for(0ms), std::future_status::timeout) << "Stop did not wait for the running check";
  release.Open();
  ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(stopped.get(), 5u);
  EXPECT_TRUE(running_finished);
  EXPECT_EQ(ran, 0);
  EXPECT_FALSE(pool.TrySubmit([&ran] { ++ran; })) << "a stopped pool took a check";
  EXPECT_EQ(pool.Stop(), 0u);  // again: nothing to do
}

TEST(AuthPool, BurstsFollowedBySilenceAreAllDelivered) {
  // Each round pushes a burst from several threads and then goes silent
  // until the burst is done: the workers are back in their wait before the
  // next burst, so a push whose wake-up were lost would leave a check unrun
  // and the round would miss its deadline.
  std::atomic<int> ran{0};
  AuthPool pool(2, 1024);
  std::mt19937 random(21);
  int expected = 0;
  for (int round = 0; round < 300; ++round) {
    const int producers = 1 + static_cast<int>(random() % 3);
    const int each = 1 + static_cast<int>(random() % 5);
    std::vector<std::thread> threads;
    for (int p = 0; p < producers; ++p) {
      threads.emplace_back([&] {
        for (int i = 0; i < each; ++i) EXPECT_TRUE(pool.TrySubmit([&ran] { ran.fetch_add(1); }));
      });
    }
    for (std::thread& t : threads) t.join();
    expected += producers * each;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ran.load() < expected && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_EQ(ran.load(), expected) << "round " << round << ": the last check of a burst was not run";
  }
}

}  // namespace
