// What the IPC server keeps about its peers as a whole, to hold up under
// many or hostile ones:
//   PeerBudget    caps connections in total, per address and not yet
//                 activated, with a separate budget for the local socket;
//   LoginBackoff  delays logins for an ident, and from an address, whose
//                 logins failed;
//   TraceThrottle bounds how many lines a flood of refusals traces.
//
// Each is thread-safe (a small mutex of its own, never held across a call
// out) and takes the time as an argument where it needs one, so tests drive
// it with a clock of their own.
#pragma once

#include <chrono>
#include <cstdarg>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "system/kiv_sync.h"
#include "system/kiv_types.h"

namespace kiv::ipc {

struct IpcSettings;

class KIV_API PeerBudget {
 public:
  struct Caps {
    uint32 tcp = 0;          // TCP connections at once; 0: no cap
    uint32 per_address = 0;  // TCP connections from one address
    uint32 local = 0;        // local-socket connections
    uint32 pending = 0;      // not yet activated, per transport
  };

  explicit PeerBudget(const Caps& caps) : caps_(caps) {}
  // The caps of `settings`, each lowered so that TCP and local connections
  // together leave descriptors free under `descriptor_limit` (0: unknown).
  static Caps CapsFor(const IpcSettings& settings, uint64 descriptor_limit);
  const Caps& caps() const { return caps_; }

  // Counts a new connection from `address` (ignored for the local socket)
  // as pending. False, with what was reached in `why`, when a cap is full.
  bool Admit(bool local, const std::string& address, std::string& why);
  // The connection was activated: no longer pending.
  void Activated(bool local);
  // The connection closed; `pending` when it never activated.
  void Leave(bool local, const std::string& address, bool pending);

 private:
  struct Counts {
    uint32 open = 0;
    uint32 pending = 0;
  };
  const Caps caps_;
  std::mutex mutex_;
  Counts tcp_;
  Counts local_;
  std::unordered_map<std::string, uint32> per_address_;
};

// Logins are held back per (address, ident): the address a connection comes
// from and the ident its AUTH names, both opaque strings to the back-off.
// Each failure doubles the wait before that ident's next attempt from that
// address, so one peer that keeps failing never delays another ident behind
// the same address, and a success clears only its own ident's record. An
// address that fails for more than kAddressBound idents at once is held back
// as a whole, so spraying idents is no way around the wait. Records forget
// one failure per quiet period of twice the longest wait; at most
// kMaxEntries are kept in all, and kMaxIdentsPerAddress per address.
class KIV_API LoginBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::milliseconds;

  // Failing idents from one address past which the address as a whole waits.
  static constexpr size_t kAddressBound = 8;
  static constexpr size_t kMaxIdentsPerAddress = 64;
  static constexpr size_t kMaxEntries = 4096;
  // Only this much of an ident is kept: longer ones share a record.
  static constexpr size_t kMaxIdentBytes = 256;

  // `initial` 0 switches the back-off off.
  LoginBackoff(Duration initial, Duration max) : initial_(initial), max_(max) {}
  LoginBackoff(const LoginBackoff&) = delete;
  LoginBackoff& operator=(const LoginBackoff&) = delete;

  // How long a login for `ident` from `address` must wait before it is
  // tried. Zero: try it now; the attempt then holds back the next one for
  // the same ident (and, past the bound, from the whole address) as if it
  // failed, so parallel attempts are spaced out too.
  Duration Admit(std::string_view address, std::string_view ident, TimePoint now) KIV_EXCLUDES(mutex_);
  void Failed(std::string_view address, std::string_view ident, TimePoint now) KIV_EXCLUDES(mutex_);
  void Succeeded(std::string_view address, std::string_view ident) KIV_EXCLUDES(mutex_);

  // (address, ident) records kept.
  size_t TEST_Size() KIV_EXCLUDES(mutex_);

 private:
  struct Entry {
    uint32 failures = 0;
    TimePoint last_failure;
    TimePoint next_allowed;
  };
  struct Address {
    std::unordered_map<std::string, Entry> idents;
    TimePoint next_allowed;  // the hold on the whole address, past the bound
  };
  Duration DelayFor(uint32 failures) const;
  // Forgets one failure per quiet period (twice the maximum wait); true
  // when none is left.
  bool Decay(Entry& e, TimePoint now) const;
  // Decays the address's records, drops those with nothing left to hold
  // back, and returns how long the address as a whole waits per attempt.
  Duration AddressDelayLocked(Address& address, TimePoint now) KIV_REQUIRES(mutex_);
  void EraseLocked(Address& address, std::unordered_map<std::string, Entry>::iterator it) KIV_REQUIRES(mutex_);
  void PruneLocked(TimePoint now) KIV_REQUIRES(mutex_);

  const Duration initial_;
  const Duration max_;
  kivFastMutex mutex_;
  std::unordered_map<std::string, Address> addresses_ KIV_GUARDED_BY(mutex_);
  size_t entries_ KIV_GUARDED_BY(mutex_) = 0;  // records in all addresses
};

class TraceThrottle {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  explicit TraceThrottle(uint32 lines_per_second) : per_second_(lines_per_second) {}
  // Traces the line unless this second's lines are spent (then counts it);
  // the count is reported with the next line traced.
  KIV_PRINTF(4, 5) void Trace(uint32 code, TimePoint now, const char* format, ...);

 private:
  const uint32 per_second_;
  std::mutex mutex_;
  TimePoint window_{};
  uint32 lines_ = 0;
  uint32 suppressed_ = 0;
};

}  // namespace kiv::ipc
