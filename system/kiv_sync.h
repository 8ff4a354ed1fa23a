// kivFastMutex (non-recursive lock), kivAutoLockFastMutex (scoped lock),
// kivCondition (a condition variable over kivFastMutex) and kivGate (a latch
// that threads wait on while it is closed).
//
// All are safe from any thread. kivGate is created closed; Wait blocks while
// it is closed and returns at once while it is open.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "system/kiv_types.h"

#if defined(__clang__)
#define KIV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KIV_THREAD_ANNOTATION(x)
#endif
#define KIV_CAPABILITY(x) KIV_THREAD_ANNOTATION(capability(x))
#define KIV_SCOPED_CAPABILITY KIV_THREAD_ANNOTATION(scoped_lockable)
#define KIV_GUARDED_BY(x) KIV_THREAD_ANNOTATION(guarded_by(x))
#define KIV_ACQUIRE(...) KIV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define KIV_RELEASE(...) KIV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define KIV_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define KIV_EXCLUDES(...) KIV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// For the few functions whose locking the analysis cannot follow (a lock
// handed between scopes); say why where it is used.
#define KIV_NO_THREAD_SAFETY_ANALYSIS KIV_THREAD_ANNOTATION(no_thread_safety_analysis)

class KIV_CAPABILITY("mutex") kivFastMutex {
 public:
  kivFastMutex() = default;
  kivFastMutex(const kivFastMutex&) = delete;
  kivFastMutex& operator=(const kivFastMutex&) = delete;

  void Lock() KIV_ACQUIRE() { m_mutex.lock(); }
  void Unlock() KIV_RELEASE() { m_mutex.unlock(); }
  std::mutex& native() { return m_mutex; }

 private:
  std::mutex m_mutex;
};

class KIV_SCOPED_CAPABILITY kivAutoLockFastMutex {
 public:
  explicit kivAutoLockFastMutex(kivFastMutex& mutex) KIV_ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.Lock(); }
  ~kivAutoLockFastMutex() KIV_RELEASE() { m_mutex.Unlock(); }
  kivAutoLockFastMutex(const kivAutoLockFastMutex&) = delete;
  kivAutoLockFastMutex& operator=(const kivAutoLockFastMutex&) = delete;

 private:
  kivFastMutex& m_mutex;
};

// A condition variable for kivFastMutex: Wait and WaitFor release the
// mutex while they sleep and hold it again when they return. Wake-ups may be
// spurious; the caller re-checks what it waits for under the mutex.
class kivCondition {
 public:
  kivCondition() = default;
  kivCondition(const kivCondition&) = delete;
  kivCondition& operator=(const kivCondition&) = delete;

  void Wait(kivFastMutex& mutex) KIV_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    m_cond.wait(lock);
    lock.release();
  }
  void WaitFor(kivFastMutex& mutex, std::chrono::milliseconds timeout) KIV_REQUIRES(mutex) {
    std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
    m_cond.wait_for(lock, timeout);
    lock.release();
  }
  void NotifyOne() { m_cond.notify_one(); }
  void NotifyAll() { m_cond.notify_all(); }

 private:
  std::condition_variable m_cond;
};

class kivGate {
 public:
  kivGate() = default;
  kivGate(const kivGate&) = delete;
  kivGate& operator=(const kivGate&) = delete;

  void Open() {
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_open) return;
      m_open = true;
      if (m_waiters == 0) return;
    }
    m_cond.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_open = false;
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(m_mutex);
    ++m_waiters;
    m_cond.wait(lock, [this] { return m_open; });
    --m_waiters;
  }
  bool IsOpen() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_open;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cond;
  bool m_open = false;
  uint32 m_waiters = 0;
};
