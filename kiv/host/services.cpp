// Starting and stopping the shared services as a whole.
#include <algorithm>
#include <thread>

#include "kiv/host/io_manager.h"
#include "kiv/host/thread_pool.h"
#include "kiv/host/timer_pool.h"
#include "system/kiv_daemon.h"
#include "system/kiv_services.h"

namespace {

constexpr uint32 kIoThreads = 2;

// Enough threads to keep background work from queueing behind one slow
// item, few enough not to matter on a small machine.
uint32 PoolSize() {
  const uint32 cores = std::thread::hardware_concurrency();
  return std::clamp<uint32>(cores, 2, 8);
}

}  // namespace

bool kivCheckInitThreadPool() { return kiv::SharedThreadPool().Start(PoolSize()); }

bool kivCheckInitTimerPool() { return kiv::SharedTimerPool().Start(); }

bool kivCheckInitIoManager() { return kiv::SharedIoManager().Start(kIoThreads); }

// Timers first, since they only start work; then the pool, whose queued work
// still runs and may still post to the I/O manager; the I/O manager last.
void kivShutdownServices() {
  kiv::SharedTimerPool().Stop();
  kiv::SharedThreadPool().Stop();
  kiv::SharedIoManager().Stop();
}
