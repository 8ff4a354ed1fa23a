// The framework's shared services: a thread pool for background work, a
// timer pool, and the I/O manager (an Asio io_context run by a few threads)
// that the IPC server and outbound connectors use.
//
// kivCheckInit... (kiv_daemon.h) start them; everything here is safe from
// any thread. Callbacks run on pool threads and must not block for long.
#pragma once

#include <functional>

#include "system/kiv_types.h"

namespace asio {
class io_context;
}

// Runs `work` on a thread-pool thread. False when the pool is not running.
KIV_API bool kivPostWork(std::function<void()> work);

// Calls `callback` on a timer thread after `delay_ms`, then every
// `period_ms` (0: once). Returns a timer id, 0 when the pool is not running.
KIV_API uint64 kivStartTimer(uint32 delay_ms, uint32 period_ms, std::function<void()> callback);
// Stops the timer; waits for a running callback to return unless called from
// that callback.
KIV_API void kivCancelTimer(uint64 id);

// The I/O manager's io_context; null before kivCheckInitIoManager.
KIV_API asio::io_context* kivGetIoContext();

// Stops the three services and joins their threads (the host calls it last):
// pending timers are dropped, work already posted still runs, and the
// io_context is destroyed with the handlers still queued, so whatever uses
// it must be gone before. Must not be called from a service thread. The
// kivCheckInit... calls may start the services again afterwards.
KIV_API void kivShutdownServices();
