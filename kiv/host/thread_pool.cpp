// The shared thread pool.
#include "kiv/host/thread_pool.h"

#include <pthread.h>

#include <exception>

#include "system/kiv_assert.h"
#include "system/kiv_debug.h"
#include "system/kiv_services.h"

namespace kiv {

namespace {
// Feeds one locked queue to a fixed group of threads. Post appends an item and wakes one thread;
// Run takes items from the front and executes them with the lock released, so work may itself post
// more. Stop raises stopping_, which closes the queue to new items while the threads empty it.
// This flag marks pool threads, which must not join themselves.
thread_local bool t_pool_thread = false;
}

uint32 ServiceTraceCode() {
  static const uint32 code = kivDebugAllocateCode("kiv.services");
  return code;
}

bool ThreadPool::Start(uint32 threads) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return true;
    running_ = true;
    stopping_ = false;
  }
  try {
    for (uint32 i = 0; i < threads; ++i) {
      threads_.emplace_back([this] { Run(); });
      ::pthread_setname_np(threads_.back().native_handle(), "kiv-pool");
    }
  } catch (const std::exception& e) {
    kivDebug(ServiceTraceCode(), "ERROR cannot start the thread pool: %s", e.what());
    // A partial start counts as success: if four threads are asked for and the third cannot be
    // created, the pool runs with two. Only a pool with no thread at all fails.
    if (threads_.empty()) {
      std::lock_guard<std::mutex> lock(mutex_);
      running_ = false;
      return false;
    }
  }
  kivDebug(ServiceTraceCode(), "Thread pool started with %zu threads", threads_.size());
  return true;
}

void ThreadPool::Stop() {
  if (!KIV_CHECK(!t_pool_thread, "!t_pool_thread")) return;
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
  std::lock_guard<std::mutex> lock(mutex_);
  // Cleared only after the joins, so Post keeps refusing work while the threads drain the queue.
  running_ = false;
  stopping_ = false;
}

bool ThreadPool::Post(std::function<void()> work) {
  // An empty function would throw when a pool thread called it, so it is refused here.
  if (!work) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_ || stopping_) return false;
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::Run() {
  t_pool_thread = true;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything queued has run
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (const std::exception& e) {
      kivDebug(ServiceTraceCode(), "ERROR work item threw: %s", e.what());
    } catch (...) {
      kivDebug(ServiceTraceCode(), "ERROR work item threw an unknown exception");
    }
    // A captured object's destructor may call Post, which locks mutex_ and would deadlock if this
    // thread still held it.
    work = nullptr;  // destroy what it captured outside the lock
    lock.lock();
  }
}

ThreadPool& SharedThreadPool() {
  static ThreadPool* pool = new ThreadPool;  // never destroyed: work may be posted during exit
  return *pool;
}

}  // namespace kiv

bool kivPostWork(std::function<void()> work) {
  try {
    return kiv::SharedThreadPool().Post(std::move(work));
  } catch (const std::exception&) {
    return false;
  }
}
