// ServerCore: what one IPC server's listeners and connections share: the
// settings, the I/O threads, the acceptors by attach order and the registry
// of live connections.
//
// Each I/O thread runs an io_context of its own, and every connection lives
// on one of them for its whole life (the one with the fewest connections
// when it is accepted). A connection's
// reads, writes and timers therefore complete on the thread that waits for
// them: no completion read on one thread has to wake another to run it.
// With a busy-poll window set, a thread that has just run a handler polls
// its context without sleeping until the window passes with nothing to do
// (see IpcSettings::busy_poll_us).
//
// Thread-safe. Settings are constant after construction. The core outlives
// every connection's use of it: Stop() returns only when every connection
// has left the registry, and connections touch the core only on their
// strand before they leave it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "kiv/ipc/auth_pool.h"
#include "kiv/ipc/frame.h"
#include "kiv/ipc/ipc_settings.h"
#include "kiv/ipc/server_limits.h"
#include "system/kiv_ipc.h"

namespace kiv::ipc {

class Connection;

// The trace code of the IPC layer ("kiv.ipc").
uint32 IpcTraceCode();

// Scope of a handler call for a received frame: tells kivIpcInputWithFrame
// how many other bytes came in the same read (`read` bytes in all, `frame`
// of them the frame's).
class FrameInput {
 public:
  FrameInput(size_t read, size_t frame);
  ~FrameInput();
  FrameInput(const FrameInput&) = delete;
  FrameInput& operator=(const FrameInput&) = delete;
};

// Test seams of the busy-poll loop: the clock its window is measured on,
// in nanoseconds (null: the steady clock), and how many I/O threads of all
// servers are inside a window now. Any thread.
KIV_API void TEST_SetBusyPollClock(int64 (*now_ns)());
KIV_API uint32 TEST_BusyPollingThreads();
// What the unfinished input frames of all connections of all servers hold
// now, as the input budget counts it. Any thread.
KIV_API uint64 TEST_InputBufferedTotal();

// Codes of module "kiv" for the server's own failures, beside the protocol
// codes of frame.h.
enum : uint32 {
  kErrRefused = 37,          // "The endpoint refused the request without giving a reason"
  kErrListen = 40,           // "Cannot listen on %1: %2"
  kErrEndpointName = 41,     // "'%1' is not a valid local endpoint name"
  kErrTlsSetup = 42,         // "Cannot set up TLS with %1: %2"
  kErrListenerEnabled = 43,  // "A %1 listener is already enabled"
  kErrTooManyConnections = 44,  // "Connection refused: %1"
  kErrUnknownEndpoint = 45,     // "No endpoint '%1'"
  kErrInputLimit = 46,          // "Input buffer limit reached: %1"
  kErrLoginNotTried = 47,       // "Login not tried: %1; retry in %2 ms"
};

class ServerCore {
 public:
  // Makes settings.io_threads contexts (at least one); StartThreads runs them.
  ServerCore(std::string name, IpcSettings settings);
  ~ServerCore();
  ServerCore(const ServerCore&) = delete;
  ServerCore& operator=(const ServerCore&) = delete;

  const std::string& name() const { return name_; }
  const IpcSettings& settings() const { return settings_; }
  // The context of the listeners (the first I/O thread's).
  asio::io_context& io() { return threads_[0]->io; }
  // The context for the next connection: the I/O thread's that has the
  // fewest connections now.
  asio::io_context& NextConnectionIo();
  uint32 IoThreadCount() const { return static_cast<uint32>(threads_.size()); }

  // Starts the I/O threads (at most once).
  void StartThreads();
  // True on one of this core's I/O threads.
  bool InIoThread() const;

  // The acceptor is lent; the server's owner keeps it alive.
  void AttachAcceptor(const char* name, IKIVIpcAcceptor* acceptor);
  // Asks each acceptor in attach order; the first that accepts gives the
  // handler (one reference in *handler). False, with the last error of the
  // last refusal (or "no endpoint" when no acceptor is attached), otherwise.
  // Exceptions thrown by an acceptor are caught and traced.
  bool OpenEndpoint(const char* endpoint, IKIVIpcHandler** handler);

  // Which endpoints peers on other hosts may open: kiv.conf's
  // remote-endpoints when it has the key, else what the owner set.
  void SetRemoteEndpoints(std::vector<std::string> names);
  bool IsRemoteEndpoint(const std::string& endpoint);
  // The error that refuses an endpoint nobody opens (no acceptor attached)
  // or one not open to the peer; by default kiv's own "no endpoint".
  void SetUnknownEndpointError(uint32 error_class, std::string module, uint32 code);
  // Makes that error the thread's last error, naming `endpoint`.
  void SetLastErrorUnknown(const char* endpoint);

  // Connection caps, login back-off and the throttle of refusal traces.
  PeerBudget& budget() { return budget_; }
  LoginBackoff& backoff() { return backoff_; }
  KnownLogins& known_logins() { return known_logins_; }
  TraceThrottle& refusals() { return refusals_; }
  // The threads that run handlers' ipcAuthenticate. Stop() stops it once
  // every connection has left, so no check outlives the server.
  AuthPool& auth_pool() { return auth_pool_; }

  // The read gate of connections on `endpoint` (null: none).
  void SetReadGate(const std::string& endpoint, kivIpcReadGate* gate);
  kivIpcReadGate* ReadGateFor(const std::string& endpoint);

  // Accounts `bytes` more unsent output of `self` (REQUIRES: self's output
  // mutex held). False when the output of all connections is above the
  // total budget and `self` is the one to cut; when another connection is,
  // it is told to stall and true is returned.
  bool ChargeOutput(Connection* self, uint64 bytes) {
    const uint64 total = unsent_total_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    return total <= settings_.send_total_limit_bytes || OverBudget(self);
  }
  void DischargeOutput(uint64 bytes) { unsent_total_.fetch_sub(bytes, std::memory_order_relaxed); }
  uint64 TEST_UnsentTotal() const { return unsent_total_.load(std::memory_order_relaxed); }

  // Accounts `bytes` more held by the unfinished input frame of `self` (on
  // self's strand). False when the input of all connections is above
  // receive-buffer-total-limit-bytes and `self` holds the largest frame, so
  // is the one to cut; when another connection does, it is told to close
  // and true is returned. An atomic add unless the total is passed.
  bool ChargeInput(Connection* self, uint64 bytes);
  void DischargeInput(uint64 bytes);
  uint64 InputTotal() const { return input_total_.load(std::memory_order_relaxed); }

  // Registers a new connection that lives on `io` (one of NextConnectionIo's).
  // False when the server is stopping: the caller closes the connection
  // without starting it.
  bool Add(const std::shared_ptr<Connection>& connection, asio::io_context& io);
  // Called by a connection, on its strand, as the last thing it does with
  // the core.
  void Remove(Connection* connection);

  // Closes every connection, waits until each has told its handler and left
  // the registry, then lets the I/O threads run out and joins them.
  // REQUIRES: not on an I/O thread; the listeners are closed already.
  void Stop();

 private:
  struct IoThread;

  bool OverBudget(Connection* self);
  bool OverInputBudget(Connection* self);
  // Runs `t`'s context until it is stopped or runs out of work.
  void RunIoThread(IoThread& t);

  const std::string name_;
  const IpcSettings settings_;
  PeerBudget budget_;
  LoginBackoff backoff_;
  KnownLogins known_logins_;
  TraceThrottle refusals_{5};
  AuthPool auth_pool_;
  std::atomic<uint64> unsent_total_{0};
  std::mutex budget_mutex_;  // one over-budget choice at a time; before registry_mutex_
  std::atomic<uint64> input_total_{0};
  std::mutex input_budget_mutex_;  // one over-budget choice at a time; before registry_mutex_

  std::mutex gates_mutex_;
  std::unordered_map<std::string, kivIpcReadGate*> gates_;  // guarded by gates_mutex_

  // One I/O thread: its context (told it is the only one to run it), the
  // guard that keeps it running while idle, and the thread.
  struct IoThread {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work{asio::make_work_guard(io)};
    std::thread thread;
    uint32 connections = 0;  // guarded by registry_mutex_
  };
  std::vector<std::unique_ptr<IoThread>> threads_;  // fixed at construction

  std::mutex acceptors_mutex_;
  std::vector<IKIVIpcAcceptor*> acceptors_;  // guarded by acceptors_mutex_
  std::vector<std::string> remote_endpoints_;  // guarded by acceptors_mutex_
  uint32 unknown_class_ = kErrorClassProtocol;  // guarded by acceptors_mutex_
  std::string unknown_module_ = kErrorModule;   // guarded by acceptors_mutex_
  uint32 unknown_code_ = kErrUnknownEndpoint;   // guarded by acceptors_mutex_

  std::mutex registry_mutex_;
  std::condition_variable registry_empty_;
  bool stopping_ = false;  // guarded by registry_mutex_
  struct Registered {
    std::shared_ptr<Connection> connection;
    IoThread* thread;
  };
  std::unordered_map<Connection*, Registered> connections_;  // guarded by registry_mutex_

  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  uint32 threads_running_ = 0;  // guarded by threads_mutex_
};

}  // namespace kiv::ipc
