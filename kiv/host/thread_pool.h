// ThreadPool: a fixed set of threads running posted work in FIFO order.
//
// Thread-safe. Post fails while the pool is stopped. Stop runs the work
// queued before it, then joins the threads; it must not be called from a
// pool thread. A stopped pool may be started again.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "system/kiv_types.h"

namespace kiv {

class ThreadPool {
 public:
  ThreadPool() = default;
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Starts `threads` threads unless running; true when running afterwards.
  bool Start(uint32 threads);
  void Stop();
  bool Post(std::function<void()> work);

 private:
  void Run();

  std::mutex lifecycle_;  // serialises Start and Stop; taken before mutex_
  std::mutex mutex_;      // guards the queue and the flags
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool running_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;  // changed only under lifecycle_
};

// The framework's shared pool.
ThreadPool& SharedThreadPool();
// The trace code of the shared services ("kiv.services").
uint32 ServiceTraceCode();

}  // namespace kiv
