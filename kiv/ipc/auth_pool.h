// AuthPool: a few threads of their own that run login checks (a handler's
// ipcAuthenticate, which may hash a password for a sizeable fraction of a
// second), so that no I/O thread ever waits for one.
//
// Threading: TrySubmit and Stop may be called from any thread; checks run on
// the pool's threads, one at a time per thread, outside the lock. mutex_
// guards the queue of waiting checks, the stopping flag and the count of
// checks running; nothing else is shared.
//
// Guarantees:
//   - FIFO: checks start in the order they were accepted (with one thread
//     they also finish in that order).
//   - Two lanes: checks of logins that succeeded before from the same
//     address (Lane::kKnown) wait in a queue of their own, taken before the
//     other, so strangers who fill the pool cannot keep a known peer out.
//   - Bounded: at most `queue_limit` checks wait in each lane (those running
//     are not counted). TrySubmit never blocks and never runs the check itself: when
//     the queue is full, or the pool is stopping, it returns false at once
//     and the check is destroyed unrun.
//   - No lost wake-up: every push and the stop happen under mutex_ and
//     notify; a worker re-checks the queue and the stopping flag under
//     mutex_ before every wait, so a check pushed while a worker is between
//     checks is seen before it sleeps.
//   - Stop drops what waits and waits for what runs: checks still queued are
//     destroyed unrun (their captured state released on the stopping
//     thread, outside the lock), checks already running finish, and the
//     threads are joined before Stop returns. Nothing runs after Stop.
//     REQUIRES: not called from a check.
#pragma once

#include <deque>
#include <functional>
#include <thread>
#include <vector>

#include "system/kiv_sync.h"
#include "system/kiv_types.h"

namespace kiv::ipc {

class KIV_API AuthPool {
 public:
  // A check. What it throws is caught (and traced) by the pool.
  using Check = std::function<void()>;

  // Starts `threads` threads (at least one).
  AuthPool(uint32 threads, uint32 queue_limit);
  // Stops the pool (see Stop).
  ~AuthPool();
  AuthPool(const AuthPool&) = delete;
  AuthPool& operator=(const AuthPool&) = delete;

  enum class Lane { kStranger, kKnown };
  // Queues `check` in `lane`; false, with the check dropped, when that
  // lane's queue is full or the pool is stopping.
  bool TrySubmit(Check check, Lane lane = Lane::kStranger) KIV_EXCLUDES(mutex_);
  // Drops the checks that wait, waits for those running and joins the
  // threads. Returns how many were dropped. Idempotent.
  size_t Stop() KIV_EXCLUDES(mutex_);

  uint32 queue_limit() const { return queue_limit_; }
  // Checks waiting and running now.
  size_t TEST_Waiting() KIV_EXCLUDES(mutex_);
  size_t TEST_Running() KIV_EXCLUDES(mutex_);

 private:
  void RunWorker() KIV_EXCLUDES(mutex_);

  const uint32 queue_limit_;
  kivFastMutex mutex_;
  kivCondition wake_;  // a check was queued, or the pool is stopping
  std::deque<Check> queue_ KIV_GUARDED_BY(mutex_);
  std::deque<Check> known_ KIV_GUARDED_BY(mutex_);  // Lane::kKnown, taken first
  bool stopping_ KIV_GUARDED_BY(mutex_) = false;
  size_t running_ KIV_GUARDED_BY(mutex_) = 0;
  // Started by the constructor; joined by the first Stop, on its thread.
  std::vector<std::thread> threads_;
  bool joined_ KIV_GUARDED_BY(mutex_) = false;
};

}  // namespace kiv::ipc
