// IoManager: the framework's Asio io_context, kept alive by a work guard and
// run by a small fixed set of threads.
//
// Thread-safe. Stop releases the guard, stops the context, joins its threads
// and destroys it (with the handlers still queued); whatever was bound to the
// context must be gone before. Stop must not be called from an I/O thread. A
// stopped manager may be started again, with a new context.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "system/kiv_types.h"

namespace asio {
class io_context;
}

namespace kiv {

class IoManager {
 public:
  IoManager();
  ~IoManager();
  IoManager(const IoManager&) = delete;
  IoManager& operator=(const IoManager&) = delete;

  bool Start(uint32 threads);
  void Stop();
  // Null while stopped.
  asio::io_context* Context() const { return current_.load(std::memory_order_acquire); }

 private:
  struct State;

  std::mutex lifecycle_;            // serialises Start and Stop
  std::unique_ptr<State> state_;    // changed only under lifecycle_
  std::atomic<asio::io_context*> current_{nullptr};
};

IoManager& SharedIoManager();

}  // namespace kiv
