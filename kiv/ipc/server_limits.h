// What the IPC server keeps about its peers as a whole, to hold up under
// many or hostile ones:
//   PeerBudget    caps connections in total, per address and not yet
//                 activated (shared fairly between addresses), with a
//                 separate budget for the local socket;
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
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "system/kiv_sync.h"
#include "system/kiv_types.h"

namespace kiv::ipc {

struct IpcSettings;

// A connection that the budget counts as not yet activated and may cut to
// make room for another. Implemented by the server's connections; CutPending
// may be called on any thread, never under the budget's lock, and must only
// hand the cut to the connection's own strand.
class PendingPeer {
 public:
  virtual void CutPending(const std::string& why) = 0;

 protected:
  ~PendingPeer() = default;
};

// Connections not yet activated are the cheap ones to open and hold, so
// their budget is shared: each address may hold a small share of it, and
// when the whole is spent a newcomer is admitted in place of the oldest
// pending connection of the address that holds the most. A few addresses
// can therefore never keep the others out. The local socket has budgets of
// its own (its peers all share one address) and is never cut for a newcomer.
class KIV_API PeerBudget {
 public:
  struct Caps {
    uint32 tcp = 0;                  // TCP connections at once; 0: no cap
    uint32 per_address = 0;          // TCP connections from one address
    uint32 local = 0;                // local-socket connections
    uint32 pending = 0;              // not yet activated, per transport
    uint32 pending_per_address = 0;  // not yet activated from one TCP address
  };

  // What Admit decided. Admitted: `ticket` names the connection in later
  // calls, and when `cut` is set the newcomer took its place: the caller
  // cuts it (outside any lock of its own), giving `cut_why`. Refused: `why`
  // says which cap was reached.
  struct Admission {
    bool admitted = false;
    uint64 ticket = 0;
    std::string why;
    std::shared_ptr<PendingPeer> cut;
    std::string cut_why;
  };

  explicit PeerBudget(const Caps& caps) : caps_(caps) {}
  PeerBudget(const PeerBudget&) = delete;
  PeerBudget& operator=(const PeerBudget&) = delete;
  // The caps of `settings`, each lowered so that TCP and local connections
  // together leave descriptors free under `descriptor_limit` (0: unknown).
  static Caps CapsFor(const IpcSettings& settings, uint64 descriptor_limit);
  const Caps& caps() const { return caps_; }

  // Counts a new connection from `address` (ignored for the local socket)
  // as open and pending.
  Admission Admit(bool local, const std::string& address) KIV_EXCLUDES(mutex_);
  // Names the connection behind `ticket`, so that it can be cut for a
  // newcomer; until then (or once it is gone) its place is taken without a
  // cut.
  void Bind(bool local, const std::string& address, uint64 ticket, std::weak_ptr<PendingPeer> peer)
      KIV_EXCLUDES(mutex_);
  // The connection was activated: no longer pending (nothing when it was
  // cut meanwhile).
  void Activated(bool local, const std::string& address, uint64 ticket) KIV_EXCLUDES(mutex_);
  // The connection closed.
  void Leave(bool local, const std::string& address, uint64 ticket) KIV_EXCLUDES(mutex_);

  // Pending connections counted over TCP, and from `address`.
  uint32 TEST_PendingTcp() KIV_EXCLUDES(mutex_);
  uint32 TEST_PendingFrom(const std::string& address) KIV_EXCLUDES(mutex_);

 private:
  struct Pending {
    uint64 ticket = 0;
    std::weak_ptr<PendingPeer> peer;
  };
  // One TCP address, or the local socket.
  struct Address {
    uint32 open = 0;
    std::deque<Pending> pending;  // oldest first
  };
  struct Counts {
    uint32 open = 0;
    uint32 pending = 0;
  };
  Address* FindLocked(bool local, const std::string& address) KIV_REQUIRES(mutex_);
  // Takes the ticket out of the address's pending ones; false when it was
  // not there (activated already, or cut).
  bool ForgetPendingLocked(bool local, Address& record, uint64 ticket) KIV_REQUIRES(mutex_);
  // Makes room in the spent TCP pending budget: the oldest pending
  // connection of the address holding the most goes (ties: the one waiting
  // longest). Fills `admission` with what the caller must cut; false when
  // no TCP connection is pending at all.
  bool CutForNewcomerLocked(const std::string& newcomer, Admission& admission) KIV_REQUIRES(mutex_);

  const Caps caps_;
  kivFastMutex mutex_;
  Counts tcp_ KIV_GUARDED_BY(mutex_);
  Counts local_counts_ KIV_GUARDED_BY(mutex_);
  Address local_ KIV_GUARDED_BY(mutex_);
  std::unordered_map<std::string, Address> per_address_ KIV_GUARDED_BY(mutex_);
  uint64 next_ticket_ KIV_GUARDED_BY(mutex_) = 1;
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

// KnownLogins remembers which idents logged in from which address, so that
// their next logins get a lane of their own in the login-check pool: a flood
// of strangers' logins then cannot keep a peer that has logged in before
// out. Bounded: the oldest pair is forgotten when the table is full.
class KIV_API KnownLogins {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr size_t kMaxEntries = 4096;

  KnownLogins() = default;
  KnownLogins(const KnownLogins&) = delete;
  KnownLogins& operator=(const KnownLogins&) = delete;

  bool Known(std::string_view address, std::string_view ident) KIV_EXCLUDES(mutex_);
  void Add(std::string_view address, std::string_view ident, TimePoint now) KIV_EXCLUDES(mutex_);
  size_t TEST_Size() KIV_EXCLUDES(mutex_);

 private:
  static std::string Key(std::string_view address, std::string_view ident);

  kivFastMutex mutex_;
  std::unordered_map<std::string, TimePoint> last_login_ KIV_GUARDED_BY(mutex_);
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
