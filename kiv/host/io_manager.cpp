// The I/O manager.
#include "kiv/host/io_manager.h"

#include <pthread.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <exception>
#include <optional>

#include "kiv/host/thread_pool.h"
#include "system/kiv_assert.h"
#include "system/kiv_debug.h"
#include "system/kiv_services.h"

namespace kiv {

namespace {
// Runs one Asio context on a fixed group of threads between Start and Stop. Start publishes the
// context through current_, which callers read without taking the lifecycle lock; Stop withdraws
// that pointer first, then ends the threads and destroys the State they run on. This flag is set
// on each I/O thread so that Stop can refuse a call that would make a thread join itself.
thread_local bool t_io_thread = false;
}

struct IoManager::State {
  asio::io_context context;
  // Keeps run() from returning while the context has no work; optional so that Stop can drop it
  // before the context goes.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
};

IoManager::IoManager() = default;
IoManager::~IoManager() = default;

bool IoManager::Start(uint32 threads) {
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (state_) return true;
  try {
    auto state = std::make_unique<State>();
    state->guard.emplace(state->context.get_executor());
    asio::io_context* context = &state->context;
    for (uint32 i = 0; i < threads; ++i) {
      state->threads.emplace_back([context] {
        t_io_thread = true;
        // A handler that throws is traced and the thread goes on running.
        for (;;) {
          try {
            // Returns normally once the context is stopped. After a handler's exception it may be
            // called again without restarting the context.
            context->run();
            return;
          } catch (const std::exception& e) {
            kivDebug(ServiceTraceCode(), "ERROR I/O handler threw: %s", e.what());
          } catch (...) {
            kivDebug(ServiceTraceCode(), "ERROR I/O handler threw an unknown exception");
          }
        }
      });
      ::pthread_setname_np(state->threads.back().native_handle(), "kiv-io");
    }
    current_.store(context, std::memory_order_release);
    state_ = std::move(state);
  } catch (const std::exception& e) {
    kivDebug(ServiceTraceCode(), "ERROR cannot start the I/O manager: %s", e.what());
    return false;
  }
  return true;
}

void IoManager::Stop() {
  if (!KIV_CHECK(!t_io_thread, "!t_io_thread")) return;
  std::lock_guard<std::mutex> lifecycle(lifecycle_);
  if (!state_) return;
  current_.store(nullptr, std::memory_order_release);
  state_->guard.reset();
  // Without this, threads would keep running until all outstanding work had finished, and the
  // joins below would wait for it.
  state_->context.stop();
  for (std::thread& t : state_->threads) t.join();
  state_.reset();
}

IoManager& SharedIoManager() {
  static IoManager* manager = new IoManager;  // never destroyed: see kivShutdownServices
  return *manager;
}

}  // namespace kiv

asio::io_context* kivGetIoContext() { return kiv::SharedIoManager().Context(); }
