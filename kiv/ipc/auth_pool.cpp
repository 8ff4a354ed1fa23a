// AuthPool: the queue of login checks and its threads.
#include "kiv/ipc/auth_pool.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "system/kiv_debug.h"

namespace kiv::ipc {
namespace {

uint32 TraceCode() {
  static const uint32 code = kivDebugAllocateCode("kiv.ipc");
  return code;
}

}  // namespace

AuthPool::AuthPool(uint32 threads, uint32 queue_limit) : queue_limit_(queue_limit) {
  const uint32 count = std::max<uint32>(threads, 1);
  threads_.reserve(count);
  for (uint32 i = 0; i < count; ++i) {
    threads_.emplace_back([this] { RunWorker(); });
    ::pthread_setname_np(threads_.back().native_handle(), "kiv-auth");
  }
}

AuthPool::~AuthPool() { Stop(); }

bool AuthPool::TrySubmit(Check check, Lane lane) {
  {
    kivAutoLockFastMutex lock(mutex_);
    std::deque<Check>& queue = lane == Lane::kKnown ? known_ : queue_;
    if (stopping_ || queue.size() >= queue_limit_) return false;  // `check` is destroyed by the caller's frame
    queue.push_back(std::move(check));
    wake_.NotifyOne();
  }
  return true;
}

size_t AuthPool::Stop() {
  std::deque<Check> dropped;
  bool join = false;
  {
    kivAutoLockFastMutex lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    for (Check& check : known_) dropped.push_back(std::move(check));
    known_.clear();
    join = !joined_;
    joined_ = true;
    wake_.NotifyAll();
  }
  const size_t count = dropped.size();
  dropped.clear();  // outside the lock: a check's state may be heavy to release
  if (join) {
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  return count;
}

size_t AuthPool::TEST_Waiting() {
  kivAutoLockFastMutex lock(mutex_);
  return queue_.size() + known_.size();
}

size_t AuthPool::TEST_Running() {
  kivAutoLockFastMutex lock(mutex_);
  return running_;
}

void AuthPool::RunWorker() {
  for (;;) {
    Check check;
    {
      kivAutoLockFastMutex lock(mutex_);
      // Re-checked under the lock before every wait: a push or a stop that
      // came first is seen here, one that comes later notifies the wait.
      while (queue_.empty() && known_.empty() && !stopping_) wake_.Wait(mutex_);
      if (stopping_) return;  // Stop dropped what was queued
      std::deque<Check>& from = known_.empty() ? queue_ : known_;
      check = std::move(from.front());
      from.pop_front();
      ++running_;
    }
    try {
      check();
    } catch (const std::exception& e) {
      kivDebug(TraceCode(), "ERROR a login check threw: %s", e.what());
    } catch (...) {
      kivDebug(TraceCode(), "ERROR a login check threw an unknown exception");
    }
    check = nullptr;  // its captured state goes before the check counts as done
    kivAutoLockFastMutex lock(mutex_);
    --running_;
  }
}

}  // namespace kiv::ipc
