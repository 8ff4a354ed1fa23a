// The shared timer pool.
#include "kiv/host/timer_pool.h"

#include <pthread.h>

#include <exception>

#include "kiv/host/thread_pool.h"
#include "system/kiv_assert.h"
#include "system/kiv_debug.h"
#include "system/kiv_services.h"

namespace kiv {

namespace {
thread_local bool t_timer_thread = false;
}

bool TimerPool::Start() {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  std::unique_lock<std::mutex> lock(mutex_);
  if (running_) return true;
  try {
    stopping_ = false;
    thread_ = std::thread([this] { Run(); });
    thread_id_ = thread_.get_id();
    ::pthread_setname_np(thread_.native_handle(), "kiv-timer");
  } catch (const std::exception& e) {
    kivDebug(ServiceTraceCode(), "ERROR cannot start the timer thread: %s", e.what());
    return false;
  }
  running_ = true;
  return true;
}

void TimerPool::Stop() {
  if (!KIV_CHECK(!t_timer_thread, "!t_timer_thread")) return;
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
  std::unordered_map<uint64, Timer> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped.swap(timers_);
    heap_ = {};
    running_ = false;
    stopping_ = false;
    thread_id_ = std::thread::id();
  }
  // The callbacks are destroyed outside the lock: what they capture may
  // cancel timers of its own when it goes.
  dropped.clear();
}

uint64 TimerPool::StartTimer(uint32 delay_ms, uint32 period_ms, std::function<void()> callback) {
  if (!callback) return 0;
  auto shared = std::make_shared<std::function<void()>>(std::move(callback));
  uint64 id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stopping_) return 0;
    id = next_id_++;
    const Clock::time_point due = Clock::now() + std::chrono::milliseconds(delay_ms);
    timers_.emplace(id, Timer{std::move(shared), std::chrono::milliseconds(period_ms), due});
    heap_.push(Due{due, id});
  }
  wake_.notify_one();
  return id;
}

void TimerPool::CancelTimer(uint64 id) {
  if (id == 0) return;
  std::shared_ptr<std::function<void()>> callback;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = timers_.find(id);
    if (it != timers_.end()) {
      callback = std::move(it->second.callback);
      timers_.erase(it);  // its heap entry goes stale and is skipped
      // Many timers started and cancelled long before their deadlines would
      // otherwise keep their stale entries until then.
      if (heap_.size() > 2 * timers_.size() + 64) {
        std::vector<Due> live;
        live.reserve(timers_.size());
        for (const auto& [timer_id, timer] : timers_) live.push_back(Due{timer.due, timer_id});
        heap_ = decltype(heap_)(std::greater<Due>(), std::move(live));
      }
    }
    if (std::this_thread::get_id() != thread_id_) {
      finished_.wait(lock, [&] { return running_id_ != id; });
    }
  }
  // Destroyed outside the lock (unless the timer thread still holds it).
  callback.reset();
}

void TimerPool::Run() {
  t_timer_thread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (heap_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const Due next = heap_.top();
    auto it = timers_.find(next.id);
    if (it == timers_.end() || it->second.due != next.due) {
      heap_.pop();  // cancelled, or rescheduled with a newer entry
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (now < next.due) {
      wake_.wait_until(lock, next.due);
      continue;
    }
    heap_.pop();
    std::shared_ptr<std::function<void()>> callback = it->second.callback;
    if (it->second.period.count() > 0) {
      // Fixed rate; a timer that fell behind by a whole period skips ahead
      // instead of firing a burst.
      Clock::time_point due = next.due + it->second.period;
      if (due <= now) due = now + it->second.period;
      it->second.due = due;
      heap_.push(Due{due, next.id});
    } else {
      timers_.erase(it);
    }
    running_id_ = next.id;
    lock.unlock();
    try {
      (*callback)();
    } catch (const std::exception& e) {
      kivDebug(ServiceTraceCode(), "ERROR timer %llu callback threw: %s", static_cast<unsigned long long>(next.id),
               e.what());
    } catch (...) {
      kivDebug(ServiceTraceCode(), "ERROR timer %llu callback threw an unknown exception",
               static_cast<unsigned long long>(next.id));
    }
    callback.reset();
    lock.lock();
    running_id_ = 0;
    finished_.notify_all();
  }
}

TimerPool& SharedTimerPool() {
  static TimerPool* pool = new TimerPool;  // never destroyed: timers may be cancelled during exit
  return *pool;
}

}  // namespace kiv

uint64 kivStartTimer(uint32 delay_ms, uint32 period_ms, std::function<void()> callback) {
  try {
    return kiv::SharedTimerPool().StartTimer(delay_ms, period_ms, std::move(callback));
  } catch (const std::exception&) {
    return 0;
  }
}

void kivCancelTimer(uint64 id) { kiv::SharedTimerPool().CancelTimer(id); }
