// ServerCore: I/O threads, acceptors and the registry of live connections.
#include "kiv/ipc/server_core.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <fstream>

#include "kiv/ipc/connection.h"
#include "system/kiv_assert.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"

namespace kiv::ipc {
namespace {

thread_local const ServerCore* t_io_core = nullptr;
thread_local size_t t_input_with = SIZE_MAX;

std::atomic<int64 (*)()> g_poll_clock{nullptr};
std::atomic<uint32> g_polling_threads{0};
std::atomic<uint64> g_input_total{0};  // of all servers, for tests

int64 PollNow() {
  if (int64 (*now)() = g_poll_clock.load(std::memory_order_relaxed)) return now();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Counts a thread as busy-polling for its scope.
class PollingScope {
 public:
  PollingScope() { g_polling_threads.fetch_add(1, std::memory_order_relaxed); }
  ~PollingScope() { g_polling_threads.fetch_sub(1, std::memory_order_relaxed); }
  PollingScope(const PollingScope&) = delete;
  PollingScope& operator=(const PollingScope&) = delete;
};

// A real-time thread that never sleeps is throttled by the kernel: once it
// has run for sched_rt_runtime_us of a period it is stopped for the rest of
// it (50 ms of every second by default), and every connection of the thread
// with it. Polling is therefore left off on a real-time thread unless
// throttling is switched off.
bool PollingAllowedOnThisThread() {
  const int policy = ::sched_getscheduler(0);
  if (policy != SCHED_FIFO && policy != SCHED_RR) return true;
  long runtime = 0;
  std::ifstream("/proc/sys/kernel/sched_rt_runtime_us") >> runtime;
  if (runtime == -1) return true;
  kivDebug(IpcTraceCode(),
           "WARNING: kiv.conf [ipc] busy-poll-microseconds is ignored on an I/O thread with a real-time "
           "scheduling policy: the kernel would throttle it (sched_rt_runtime_us = %ld) and stall its connections",
           runtime);
  return false;
}

// How long Stop waits for the I/O threads to run out of work on their own
// before it stops the io_context outright.
constexpr std::chrono::seconds kDrainTimeout(10);

}  // namespace

uint32 IpcTraceCode() {
  static const uint32 code = kivDebugAllocateCode("kiv.ipc");
  return code;
}

FrameInput::FrameInput(size_t read, size_t frame) { t_input_with = read - std::min(read, frame); }
FrameInput::~FrameInput() { t_input_with = SIZE_MAX; }

static uint64 DescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 0;
  return limit.rlim_cur;
}

ServerCore::ServerCore(std::string name, IpcSettings settings)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      budget_(PeerBudget::CapsFor(settings_, DescriptorLimit())),
      backoff_(std::chrono::milliseconds(settings_.login_backoff_ms),
               std::chrono::milliseconds(settings_.login_backoff_max_ms)),
      auth_pool_(settings_.login_check_threads, settings_.login_check_queue) {
  const uint32 count = std::max<uint32>(settings_.io_threads, 1);
  for (uint32 i = 0; i < count; ++i) threads_.push_back(std::make_unique<IoThread>());
  const PeerBudget::Caps& caps = budget_.caps();
  if (caps.tcp != settings_.max_connections || caps.local != settings_.max_local_connections) {
    kivDebug(IpcTraceCode(),
             "WARNING: the descriptor limit of %llu leaves room for %u TCP and %u local connections; "
             "kiv.conf [ipc] asks for %u and %u",
             static_cast<unsigned long long>(DescriptorLimit()), caps.tcp, caps.local, settings_.max_connections,
             settings_.max_local_connections);
  }
}

ServerCore::~ServerCore() {
  // Before the contexts a finished check would post its answer to.
  auth_pool_.Stop();
  std::lock_guard<std::mutex> lock(threads_mutex_);
  KIV_CHECK(threads_running_ == 0, "threads_running_ == 0");
}

asio::io_context& ServerCore::NextConnectionIo() {
  std::lock_guard<std::mutex> lock(registry_mutex_);
  IoThread* least = threads_[0].get();
  for (const std::unique_ptr<IoThread>& t : threads_) {
    if (t->connections < least->connections) least = t.get();
  }
  return least->io;
}

void ServerCore::StartThreads() {
  std::lock_guard<std::mutex> lock(threads_mutex_);
  for (std::unique_ptr<IoThread>& slot : threads_) {
    IoThread* t = slot.get();
    if (t->thread.joinable()) continue;
    ++threads_running_;
    t->thread = std::thread([this, t] {
      pthread_setname_np(pthread_self(), "kiv-ipc");
      t_io_core = this;
      for (;;) {
        try {
          RunIoThread(*t);
          break;
        } catch (const std::exception& e) {
          kivDebug(IpcTraceCode(), "ERROR unexpected exception on an IPC thread: %s", e.what());
        } catch (...) {
          kivDebug(IpcTraceCode(), "ERROR unexpected exception on an IPC thread");
        }
      }
      t_io_core = nullptr;
      std::lock_guard<std::mutex> done(threads_mutex_);
      if (--threads_running_ == 0) threads_done_.notify_all();
    });
  }
}

// Without a window the context sleeps in the reactor whenever it has
// nothing ready. With one, every handler run opens a window in which the
// thread polls (the reactor is asked without a timeout) instead of sleeping;
// each further handler extends it. A stopped context or one out of work ends
// the loop at once, whatever the window says.
void ServerCore::RunIoThread(IoThread& t) {
  if (settings_.busy_poll_us == 0 || !PollingAllowedOnThisThread()) {
    t.io.run();
    return;
  }
  const int64 window = static_cast<int64>(settings_.busy_poll_us) * 1000;
  while (t.io.run_one() > 0) {
    const PollingScope polling;
    int64 deadline = PollNow() + window;
    while (!t.io.stopped()) {
      if (t.io.poll() > 0) {
        deadline = PollNow() + window;
      } else if (PollNow() >= deadline) {
        break;
      }
    }
  }
}

bool ServerCore::InIoThread() const { return t_io_core == this; }

void ServerCore::AttachAcceptor(const char* name, IKIVIpcAcceptor* acceptor) {
  std::lock_guard<std::mutex> lock(acceptors_mutex_);
  acceptors_.push_back(acceptor);
  kivDebug(IpcTraceCode(), "Acceptor '%s' attached to IPC server '%s'", name, name_.c_str());
}

void ServerCore::SetRemoteEndpoints(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(acceptors_mutex_);
  remote_endpoints_ = std::move(names);
}

bool ServerCore::IsRemoteEndpoint(const std::string& endpoint) {
  if (settings_.remote_endpoints) {
    const auto& names = *settings_.remote_endpoints;
    return std::find(names.begin(), names.end(), endpoint) != names.end();
  }
  std::lock_guard<std::mutex> lock(acceptors_mutex_);
  return std::find(remote_endpoints_.begin(), remote_endpoints_.end(), endpoint) != remote_endpoints_.end();
}

void ServerCore::SetUnknownEndpointError(uint32 error_class, std::string module, uint32 code) {
  std::lock_guard<std::mutex> lock(acceptors_mutex_);
  unknown_class_ = error_class;
  unknown_module_ = std::move(module);
  unknown_code_ = code;
}

void ServerCore::SetLastErrorUnknown(const char* endpoint) {
  uint32 error_class, code;
  std::string module;
  {
    std::lock_guard<std::mutex> lock(acceptors_mutex_);
    error_class = unknown_class_;
    module = unknown_module_;
    code = unknown_code_;
  }
  kivSetLastError(error_class, module.c_str(), code, endpoint);
}

bool ServerCore::OpenEndpoint(const char* endpoint, IKIVIpcHandler** handler) {
  std::vector<IKIVIpcAcceptor*> acceptors;
  {
    std::lock_guard<std::mutex> lock(acceptors_mutex_);
    acceptors = acceptors_;
  }
  // With no acceptor, every name is unknown.
  SetLastErrorUnknown(endpoint);
  for (IKIVIpcAcceptor* acceptor : acceptors) {
    IKIVIpcHandler* opened = nullptr;
    try {
      if (acceptor->ipcOpenEndpoint(endpoint, &opened) && opened != nullptr) {
        *handler = opened;
        return true;
      }
    } catch (const std::exception& e) {
      kivDebug(IpcTraceCode(), "ERROR ipcOpenEndpoint('%s') threw: %s", endpoint, e.what());
      kivSetLastError(1, "kiv", kErrRefused);
    } catch (...) {
      kivDebug(IpcTraceCode(), "ERROR ipcOpenEndpoint('%s') threw", endpoint);
      kivSetLastError(1, "kiv", kErrRefused);
    }
  }
  return false;
}

void ServerCore::SetReadGate(const std::string& endpoint, kivIpcReadGate* gate) {
  std::lock_guard<std::mutex> lock(gates_mutex_);
  if (gate == nullptr) {
    gates_.erase(endpoint);
  } else {
    gates_[endpoint] = gate;
  }
}

kivIpcReadGate* ServerCore::ReadGateFor(const std::string& endpoint) {
  std::lock_guard<std::mutex> lock(gates_mutex_);
  auto it = gates_.find(endpoint);
  return it == gates_.end() ? nullptr : it->second;
}

// The rare path of ChargeOutput. Connections already told to stall still
// count until they have let go of their output, so their bytes are taken
// as freed; only if that is not enough is another one chosen: the one
// whose output has waited longest since it last drained.
bool ServerCore::OverBudget(Connection* self) {
  std::lock_guard<std::mutex> budget_lock(budget_mutex_);
  const uint64 limit = settings_.send_total_limit_bytes;
  uint64 total = unsent_total_.load(std::memory_order_relaxed);
  if (total <= limit) return true;
  Connection* victim = nullptr;
  int64 oldest = INT64_MAX;
  uint64 freeing = 0;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    for (const auto& entry : connections_) {
      Connection* c = entry.first;
      const uint64 unsent = c->UnsentForBudget();
      if (unsent == 0) continue;
      if (c->IsCutForBudget()) {
        freeing += unsent;
        continue;
      }
      const int64 drained = c->LastDrainForBudget();
      if (drained < oldest) {
        oldest = drained;
        victim = c;
      }
    }
    if (total - std::min(total, freeing) <= limit || victim == nullptr) return true;
    victim->MarkCutForBudget();
    if (victim != self) victim->CutForBudget();
    name = victim->peer().name;
  }
  kivDebug(IpcTraceCode(),
           "WARNING: unsent output of all connections is above send-buffer-total-limit-bytes (%llu); cutting %s, "
           "which drained least",
           static_cast<unsigned long long>(limit), name.c_str());
  return victim != self;
}

bool ServerCore::ChargeInput(Connection* self, uint64 bytes) {
  g_input_total.fetch_add(bytes, std::memory_order_relaxed);
  const uint64 total = input_total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  return total <= settings_.receive_total_limit_bytes || OverInputBudget(self);
}

void ServerCore::DischargeInput(uint64 bytes) {
  g_input_total.fetch_sub(bytes, std::memory_order_relaxed);
  input_total_.fetch_sub(bytes, std::memory_order_relaxed);
}

// The rare path of ChargeInput. Connections already told to close still
// hold their frames until their strand runs the cut, so their bytes are
// taken as freed; only if that is not enough is another one chosen: the one
// whose unfinished frame holds the most.
bool ServerCore::OverInputBudget(Connection* self) {
  std::lock_guard<std::mutex> budget_lock(input_budget_mutex_);
  const uint64 limit = settings_.receive_total_limit_bytes;
  const uint64 total = input_total_.load(std::memory_order_relaxed);
  if (total <= limit) return true;
  Connection* victim = nullptr;
  uint64 largest = 0;
  uint64 freeing = 0;
  std::string name;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    for (const auto& entry : connections_) {
      Connection* c = entry.first;
      const uint64 held = c->InputForBudget();
      if (held == 0) continue;
      if (c->IsCutForInput()) {
        freeing += held;
        continue;
      }
      if (held > largest) {
        largest = held;
        victim = c;
      }
    }
    if (total - std::min(total, freeing) <= limit || victim == nullptr) return true;
    victim->MarkCutForInput();
    if (victim != self) victim->CutForInput(total, limit);
    name = victim->peer().name;
  }
  // A flood of large frames is cut one by one: the lines are throttled.
  refusals_.Trace(IpcTraceCode(), std::chrono::steady_clock::now(),
           "WARNING: unfinished input frames of all connections hold %llu bytes, above "
           "receive-buffer-total-limit-bytes (%llu); cutting %s, whose unfinished frame holds the most (%llu bytes)",
           static_cast<unsigned long long>(total), static_cast<unsigned long long>(limit), name.c_str(),
           static_cast<unsigned long long>(largest));
  return victim != self;
}

bool ServerCore::Add(const std::shared_ptr<Connection>& connection, asio::io_context& io) {
  IoThread* thread = nullptr;
  for (const std::unique_ptr<IoThread>& t : threads_) {
    if (&t->io == &io) thread = t.get();
  }
  if (!KIV_CHECK(thread != nullptr, "thread != NULL")) return false;
  std::lock_guard<std::mutex> lock(registry_mutex_);
  if (stopping_) return false;
  connections_.emplace(connection.get(), Registered{connection, thread});
  ++thread->connections;
  return true;
}

void ServerCore::Remove(Connection* connection) {
  std::shared_ptr<Connection> last;  // released outside the lock
  std::lock_guard<std::mutex> lock(registry_mutex_);
  auto it = connections_.find(connection);
  if (it == connections_.end()) return;
  last = std::move(it->second.connection);
  --it->second.thread->connections;
  connections_.erase(it);
  if (connections_.empty()) registry_empty_.notify_all();
}

void ServerCore::Stop() {
  if (!KIV_CHECK(!InIoThread(), "!InIoThread()")) return;
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard<std::mutex> lock(registry_mutex_);
    stopping_ = true;
    for (auto& entry : connections_) open.push_back(entry.second.connection);
  }
  if (!open.empty()) kivDebug(IpcTraceCode(), "Closing %zu IPC connections", open.size());
  for (auto& connection : open) connection->Abort();
  open.clear();
  {
    // Each connection leaves after its handler call in flight has returned
    // and ipcConnectionLost has been called.
    std::unique_lock<std::mutex> lock(registry_mutex_);
    registry_empty_.wait(lock, [this] { return connections_.empty(); });
  }
  // Every connection is closed, so a check still queued is for nobody: it
  // is dropped unrun. One still running is a handler call in flight: it is
  // waited for, and its answer goes to a closed connection.
  const size_t dropped = auth_pool_.Stop();
  if (dropped > 0) kivDebug(IpcTraceCode(), "Dropped %zu login checks of closed connections", dropped);
  for (std::unique_ptr<IoThread>& t : threads_) t->work.reset();
  {
    std::unique_lock<std::mutex> lock(threads_mutex_);
    if (!threads_done_.wait_for(lock, kDrainTimeout, [this] { return threads_running_ == 0; })) {
      kivDebug(IpcTraceCode(), "WARNING: IPC threads still busy after %lld s; stopping them",
               static_cast<long long>(kDrainTimeout.count()));
      for (std::unique_ptr<IoThread>& t : threads_) t->io.stop();
    }
  }
  for (std::unique_ptr<IoThread>& t : threads_) {
    if (t->thread.joinable()) t->thread.join();
  }
}

void TEST_SetBusyPollClock(int64 (*now_ns)()) { g_poll_clock.store(now_ns, std::memory_order_relaxed); }
uint32 TEST_BusyPollingThreads() { return g_polling_threads.load(std::memory_order_relaxed); }
uint64 TEST_InputBufferedTotal() { return g_input_total.load(std::memory_order_relaxed); }

}  // namespace kiv::ipc

size_t kivIpcInputWithFrame() { return kiv::ipc::t_input_with; }
