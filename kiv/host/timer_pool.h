// TimerPool: one thread that calls timer callbacks at their deadlines, kept
// in a heap ordered by deadline (ties in order of starting).
//
// Thread-safe. Callbacks run one at a time on the timer thread, without any
// lock held, so they may start and cancel timers. Cancel waits for a running
// callback of that timer to return unless it is called from that callback.
// Timer ids are never reused, not even across a stop and a new start.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <vector>

#include "system/kiv_types.h"

namespace kiv {

class TimerPool {
 public:
  TimerPool() = default;
  TimerPool(const TimerPool&) = delete;
  TimerPool& operator=(const TimerPool&) = delete;

  bool Start();
  // Drops every timer (callbacks not called) and joins the thread. Must not
  // be called from a callback.
  void Stop();
  // 0 when the pool is not running or `callback` is empty.
  uint64 StartTimer(uint32 delay_ms, uint32 period_ms, std::function<void()> callback);
  void CancelTimer(uint64 id);

 private:
  using Clock = std::chrono::steady_clock;
  struct Timer {
    std::shared_ptr<std::function<void()>> callback;
    std::chrono::milliseconds period;
    Clock::time_point due;
  };
  struct Due {
    Clock::time_point due;
    uint64 id;  // ids grow, so equal deadlines fire in the order they were started
    bool operator>(const Due& o) const { return due != o.due ? due > o.due : id > o.id; }
  };

  void Run();

  std::mutex lifecycle_;  // serialises Start and Stop; taken before mutex_
  std::mutex mutex_;      // guards everything below but thread_
  std::condition_variable wake_;      // the heap changed or stop was asked
  std::condition_variable finished_;  // a callback returned
  std::priority_queue<Due, std::vector<Due>, std::greater<Due>> heap_;  // may hold stale entries
  std::unordered_map<uint64, Timer> timers_;
  uint64 next_id_ = 1;
  uint64 running_id_ = 0;  // the timer whose callback runs now, 0 when none
  bool running_ = false;
  bool stopping_ = false;
  std::thread::id thread_id_;
  std::thread thread_;  // changed only under lifecycle_
};

TimerPool& SharedTimerPool();

}  // namespace kiv
