// PeerBudget, LoginBackoff and TraceThrottle.
#include "kiv/ipc/server_limits.h"

#include <algorithm>
#include <vector>

#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_debug.h"

namespace kiv::ipc {
namespace {

// Descriptors kept free for everything that is not a connection: listeners,
// configuration and trace files, plug-ins.
constexpr uint64 kReservedDescriptors = 64;

// A cap of 0 means no cap, so it is replaced by the room itself; a room of 0 sets no bound and
// leaves the cap alone. With room 480, caps 0 and 1000 both become 480 and 100 stays 100.
uint32 Lowered(uint32 cap, uint64 room) {
  if (room == 0) return cap;
  if (cap == 0 || cap > room) return static_cast<uint32>(std::min<uint64>(room, UINT32_MAX));
  return cap;
}

}  // namespace

// ---- PeerBudget ---------------------------------------------------------------

PeerBudget::Caps PeerBudget::CapsFor(const IpcSettings& s, uint64 descriptor_limit) {
  Caps caps{s.max_connections, s.max_connections_per_address, s.max_local_connections, s.max_pending_connections,
            s.max_pending_per_address};
  // A limit of 128 or less, the unknown 0 included, leaves the configured caps as they are; this
  // also keeps the subtraction below from wrapping. A limit of 1024 gives each transport (1024 -
  // 64) / 2 = 480.
  if (descriptor_limit > kReservedDescriptors * 2) {
    // Each transport gets at most half of what is left, so one cannot take
    // the descriptors the other needs.
    const uint64 half = (descriptor_limit - kReservedDescriptors) / 2;
    caps.tcp = Lowered(caps.tcp, half);
    caps.local = Lowered(caps.local, half);
  }
  // The pending and per-address caps need no lowering: Admit checks the transport's total first,
  // so they cannot let more in than that.
  return caps;
}

// Runs every check that can refuse before it counts anything, so a refused connection leaves no
// trace in the budget and needs no Leave. The total is checked first, then the address's own caps,
// then the shared pending budget.
PeerBudget::Admission PeerBudget::Admit(bool local, const std::string& address) {
  Admission admission;
  kivAutoLockFastMutex lock(mutex_);
  Counts& counts = local ? local_counts_ : tcp_;
  const uint32 cap = local ? caps_.local : caps_.tcp;
  if (cap != 0 && counts.open >= cap) {
    admission.why = std::to_string(counts.open) + (local ? " local connections are open (max-local-connections)"
                                                         : " TCP connections are open (max-connections)");
    return admission;
  }
  Address* record = &local_;
  if (!local) {
    // Looked up with find, not operator[], so that a refused address does not gain an empty record
    // that no Leave would erase.
    auto it = per_address_.find(address);
    const uint32 open = it == per_address_.end() ? 0 : it->second.open;
    const size_t pending = it == per_address_.end() ? 0 : it->second.pending.size();
    if (caps_.per_address != 0 && open >= caps_.per_address) {
      admission.why =
          std::to_string(open) + " connections from " + address + " are open (max-connections-per-address)";
      return admission;
    }
    if (caps_.pending_per_address != 0 && pending >= caps_.pending_per_address) {
      admission.why = std::to_string(pending) + " connections from " + address +
                      " are not yet activated (max-pending-per-address)";
      return admission;
    }
  }
  // Last of the checks because the TCP branch changes state: a pending connection must not lose
  // its place to a newcomer that another cap then refuses.
  if (caps_.pending != 0 && counts.pending >= caps_.pending) {
    if (local) {
      admission.why = std::to_string(counts.pending) + " local connections are not yet activated "
                      "(max-pending-connections)";
      return admission;
    }
    if (!CutForNewcomerLocked(address, admission)) {
      admission.why = std::to_string(counts.pending) + " TCP connections are not yet activated "
                      "(max-pending-connections)";
      return admission;
    }
  }
  if (!local) record = &per_address_[address];
  ++record->open;
  admission.ticket = next_ticket_++;
  // Tickets only grow and are appended under the lock, so the front of the deque is the oldest.
  // The peer stays empty until Bind fills it in.
  record->pending.push_back(Pending{admission.ticket, {}});
  ++counts.open;
  ++counts.pending;
  admission.admitted = true;
  return admission;
}

// Visits every address that has a record, so its cost grows with the number of addresses
// connected; Admit gets here only when the pending budget is spent.
bool PeerBudget::CutForNewcomerLocked(const std::string& newcomer, Admission& admission) {
  Address* holder = nullptr;
  const std::string* holder_name = nullptr;
  for (auto& entry : per_address_) {
    Address& a = entry.second;
    if (a.pending.empty()) continue;
    // Ties go to the lower front ticket: if one address holds tickets 3 and 9 and another 5 and 7,
    // both hold two and ticket 3 is cut.
    if (holder == nullptr || a.pending.size() > holder->pending.size() ||
        (a.pending.size() == holder->pending.size() && a.pending.front().ticket < holder->pending.front().ticket)) {
      holder = &a;
      holder_name = &entry.first;
    }
  }
  if (holder == nullptr) return false;
  admission.cut = holder->pending.front().peer.lock();
  // Composed before the pop, so both numbers still include the connection being cut.
  admission.cut_why = std::to_string(tcp_.pending) + " TCP connections are not yet activated " +
                      "(max-pending-connections), " + std::to_string(holder->pending.size()) + " of them from " +
                      *holder_name + ", the most of any address: its oldest is cut to admit one from " + newcomer;
  // Only the pending place is given up. The cut connection still counts as open until its Leave,
  // and as its ticket is gone by then, pending is not lowered twice.
  holder->pending.pop_front();
  --tcp_.pending;
  return true;
}

void PeerBudget::Bind(bool local, const std::string& address, uint64 ticket, std::weak_ptr<PendingPeer> peer) {
  kivAutoLockFastMutex lock(mutex_);
  Address* record = FindLocked(local, address);
  if (record == nullptr) return;
  // A ticket that is no longer pending matches nothing here, and the peer is dropped.
  for (Pending& p : record->pending) {
    if (p.ticket == ticket) {
      p.peer = std::move(peer);
      return;
    }
  }
}

// Never creates a record. The pointer is good only under the lock and until the address is erased;
// inserting other addresses does not move it.
PeerBudget::Address* PeerBudget::FindLocked(bool local, const std::string& address) {
  if (local) return &local_;
  auto it = per_address_.find(address);
  return it == per_address_.end() ? nullptr : &it->second;
}

// Keeps the address's deque and the transport's pending count in step: the count drops only when
// the ticket was really found, so calling it again for the same ticket changes nothing.
bool PeerBudget::ForgetPendingLocked(bool local, Address& record, uint64 ticket) {
  for (auto it = record.pending.begin(); it != record.pending.end(); ++it) {
    if (it->ticket != ticket) continue;
    record.pending.erase(it);
    Counts& counts = local ? local_counts_ : tcp_;
    if (counts.pending > 0) --counts.pending;
    return true;
  }
  return false;
}

void PeerBudget::Activated(bool local, const std::string& address, uint64 ticket) {
  kivAutoLockFastMutex lock(mutex_);
  // The connection stays in the open counts, which only Leave lowers.
  if (Address* record = FindLocked(local, address)) ForgetPendingLocked(local, *record, ticket);
}

// To be called once per admitted connection, activated or not: the open counts are not tied to the
// ticket, so a second call would take away another connection's place.
void PeerBudget::Leave(bool local, const std::string& address, uint64 ticket) {
  kivAutoLockFastMutex lock(mutex_);
  Counts& counts = local ? local_counts_ : tcp_;
  if (counts.open > 0) --counts.open;
  Address* record = FindLocked(local, address);
  if (record == nullptr) return;
  // Has to come before the erase below, which destroys the record.
  ForgetPendingLocked(local, *record, ticket);
  if (record->open > 0) --record->open;
  // Dropping the record with its last connection keeps the map no larger than the number of open
  // TCP connections.
  if (!local && record->open == 0) per_address_.erase(address);
}

uint32 PeerBudget::TEST_PendingTcp() {
  kivAutoLockFastMutex lock(mutex_);
  return tcp_.pending;
}

uint32 PeerBudget::TEST_PendingFrom(const std::string& address) {
  kivAutoLockFastMutex lock(mutex_);
  auto it = per_address_.find(address);
  return it == per_address_.end() ? 0 : static_cast<uint32>(it->second.pending.size());
}

// ---- LoginBackoff -------------------------------------------------------------

namespace {

// Every lookup and insert of an ident goes through this, so an overlong ident finds the record it
// was stored under.
std::string IdentKey(std::string_view ident) {
  return std::string(ident.substr(0, LoginBackoff::kMaxIdentBytes));
}

LoginBackoff::Duration Until(LoginBackoff::TimePoint then, LoginBackoff::TimePoint now) {
  if (now >= then) return LoginBackoff::Duration(0);
  // Rounded up, because callers read zero as "try now": 0.2 ms left must give 1 ms, not 0.
  return std::chrono::ceil<LoginBackoff::Duration>(then - now);
}

}  // namespace

// With an initial wait of 100 ms and a maximum of 1000 ms, failures 1 to 5 give 100, 200, 400, 800
// and 1000 ms. The loop ends once the maximum is reached, so a large count neither overflows nor
// takes long.
LoginBackoff::Duration LoginBackoff::DelayFor(uint32 failures) const {
  if (failures == 0) return Duration(0);
  Duration delay = initial_;
  for (uint32 i = 1; i < failures && delay < max_; ++i) delay *= 2;
  return std::min(delay, max_);
}

// A failure is forgotten per quiet period of twice the longest wait, so
// waiting out a delay and failing again never lowers the next one.
bool LoginBackoff::Decay(Entry& e, TimePoint now) const {
  const Duration period = max_ * 2;
  // Keeps a zero period out of the division, and a time before the last failure from turning into
  // a huge unsigned count.
  if (period.count() <= 0 || now <= e.last_failure) return e.failures == 0;
  const auto quiet = static_cast<uint64>((now - e.last_failure) / period);
  if (quiet == 0) return e.failures == 0;
  if (quiet >= e.failures) {
    e.failures = 0;
  } else {
    e.failures -= static_cast<uint32>(quiet);
    // Moves on by whole periods only, so no quiet time is counted twice and the remainder is kept.
    // With a period of 2 s, 3 failures and 5 s of quiet, one failure is left and 1 s already
    // counts towards forgetting it.
    e.last_failure += period * static_cast<int64>(quiet);
  }
  return e.failures == 0;
}

// Keeps entries_ equal to the records in all addresses. The iterator is dead afterwards, so loops
// step past it first; an address left empty is the caller's to remove.
void LoginBackoff::EraseLocked(Address& address, std::unordered_map<std::string, Entry>::iterator it) {
  address.idents.erase(it);
  --entries_;
}

// The whole address waits only for the idents failing past the bound, so a
// few broken peers behind one address never slow the others.
LoginBackoff::Duration LoginBackoff::AddressDelayLocked(Address& address, TimePoint now) {
  size_t failing = 0;
  for (auto it = address.idents.begin(); it != address.idents.end();) {
    const bool forgotten = Decay(it->second, now);
    // A record without failures can still hold a wait, since an attempt admitted late in the quiet
    // period sets next_allowed anew; it is kept until that passes.
    if (forgotten && it->second.next_allowed <= now) {
      auto gone = it++;
      EraseLocked(address, gone);
      continue;
    }
    if (!forgotten) ++failing;
    ++it;
  }
  if (failing <= kAddressBound) return Duration(0);
  // The idents past the bound act as the failure count: 9 failing idents wait like one failure, 10
  // like two.
  return DelayFor(static_cast<uint32>(failing - kAddressBound));
}

// Forgets what has decayed; when still full, the stalest quarter goes in
// one pass, so a flood from many addresses costs little per failure.
void LoginBackoff::PruneLocked(TimePoint now) {
  for (auto it = addresses_.begin(); it != addresses_.end();) {
    // Called for its clean-up alone; the delay it returns is not needed here.
    AddressDelayLocked(it->second, now);
    if (it->second.idents.empty()) {
      it = addresses_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_ < kMaxEntries) return;
  std::vector<TimePoint> times;
  times.reserve(entries_);
  for (const auto& address : addresses_) {
    for (const auto& entry : address.second.idents) times.push_back(entry.second.last_failure);
  }
  // With 4096 records the cut is index 1024. nth_element puts the right time there without sorting
  // the rest.
  auto cut = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 4);
  std::nth_element(times.begin(), cut, times.end());
  const TimePoint oldest_kept = *cut;
  for (auto a = addresses_.begin(); a != addresses_.end();) {
    Address& address = a->second;
    for (auto it = address.idents.begin(); it != address.idents.end();) {
      if (it->second.last_failure < oldest_kept) {
        auto gone = it++;
        EraseLocked(address, gone);
      } else {
        ++it;
      }
    }
    if (address.idents.empty()) {
      a = addresses_.erase(a);
    } else {
      ++a;
    }
  }
}

LoginBackoff::Duration LoginBackoff::Admit(std::string_view address, std::string_view ident, TimePoint now) {
  if (initial_.count() <= 0) return Duration(0);
  kivAutoLockFastMutex lock(mutex_);
  auto a = addresses_.find(std::string(address));
  // Nothing has failed from this address, so the attempt is admitted and no record is made; only
  // Failed creates them.
  if (a == addresses_.end()) return Duration(0);
  Address& record = a->second;
  // Must run before the ident is looked up: it may erase records, and it brings the failure counts
  // used below up to date.
  const Duration address_delay = AddressDelayLocked(record, now);
  if (record.idents.empty()) {  // all forgotten: nothing holds the address back
    addresses_.erase(a);
    return Duration(0);
  }
  auto it = record.idents.find(IdentKey(ident));
  Duration wait = Until(record.next_allowed, now);
  if (it != record.idents.end()) wait = std::max(wait, Until(it->second.next_allowed, now));
  // A refused attempt returns before any hold is extended, so asking too early does not lengthen
  // the wait.
  if (wait.count() > 0) return wait;

  // Admitted: the attempt in progress holds back the next ones as a
  // failure would.
  if (address_delay.count() > 0) record.next_allowed = now + address_delay;
  if (it != record.idents.end()) it->second.next_allowed = now + DelayFor(it->second.failures);
  return Duration(0);
}

void LoginBackoff::Failed(std::string_view address, std::string_view ident, TimePoint now) {
  if (initial_.count() <= 0) return;
  kivAutoLockFastMutex lock(mutex_);
  std::string address_key(address);
  std::string ident_key = IdentKey(ident);
  auto a = addresses_.find(address_key);
  const bool known = a != addresses_.end() && a->second.idents.count(ident_key) != 0;
  // Only a failure that adds a record can overfill the table; one for a known pair skips the
  // costly prune.
  if (!known && entries_ >= kMaxEntries) {
    PruneLocked(now);
    // The prune may have erased this address, so the old iterator cannot be used.
    a = addresses_.find(address_key);
  }
  if (a == addresses_.end()) a = addresses_.emplace(std::move(address_key), Address{}).first;
  Address& record = a->second;
  auto it = record.idents.find(ident_key);
  if (it == record.idents.end()) {
    if (record.idents.size() >= kMaxIdentsPerAddress) {
      // This address is held back as a whole already; its stalest record
      // makes room.
      auto stalest = std::min_element(record.idents.begin(), record.idents.end(), [](const auto& x, const auto& y) {
        return x.second.last_failure < y.second.last_failure;
      });
      EraseLocked(record, stalest);
    }
    it = record.idents.emplace(std::move(ident_key), Entry{}).first;
    ++entries_;
  } else {
    // Quiet time is taken off before the new failure is added; otherwise setting last_failure to
    // now would lose it.
    Decay(it->second, now);
  }
  Entry& e = it->second;
  ++e.failures;
  e.last_failure = now;
  // The later of the two times wins, so a failure reported late never shortens a hold already
  // given.
  e.next_allowed = std::max(e.next_allowed, now + DelayFor(e.failures));
  // Runs after the failure is counted, so this ident can be the one that takes the address past
  // the bound.
  const Duration address_delay = AddressDelayLocked(record, now);
  if (address_delay.count() > 0) record.next_allowed = std::max(record.next_allowed, now + address_delay);
}

void LoginBackoff::Succeeded(std::string_view address, std::string_view ident) {
  kivAutoLockFastMutex lock(mutex_);
  auto a = addresses_.find(std::string(address));
  if (a == addresses_.end()) return;
  auto it = a->second.idents.find(IdentKey(ident));
  // The address's own hold stays while other idents have records and goes with the last of them.
  if (it != a->second.idents.end()) EraseLocked(a->second, it);
  if (a->second.idents.empty()) addresses_.erase(a);
}

size_t LoginBackoff::TEST_Size() {
  kivAutoLockFastMutex lock(mutex_);
  return entries_;
}

// ---- KnownLogins ---------------------------------------------------------------

std::string KnownLogins::Key(std::string_view address, std::string_view ident) {
  std::string key(address);
  // The zero byte keeps the two parts apart: without it, "ab" with "c" and "a" with "bc" would
  // share a key.
  key += '\0';
  key.append(ident.substr(0, LoginBackoff::kMaxIdentBytes));
  return key;
}

bool KnownLogins::Known(std::string_view address, std::string_view ident) {
  const std::string key = Key(address, ident);
  kivAutoLockFastMutex lock(mutex_);
  return last_login_.count(key) != 0;
}

void KnownLogins::Add(std::string_view address, std::string_view ident, TimePoint now) {
  std::string key = Key(address, ident);
  kivAutoLockFastMutex lock(mutex_);
  auto it = last_login_.find(key);
  if (it != last_login_.end()) {
    // Renewing the time keeps a pair that logs in often from becoming the oldest, which is evicted
    // first.
    it->second = now;
    return;
  }
  if (last_login_.size() >= kMaxEntries) {
    // Logins succeed rarely, so a walk to find the oldest is cheap enough.
    auto oldest = last_login_.begin();
    for (auto e = last_login_.begin(); e != last_login_.end(); ++e) {
      if (e->second < oldest->second) oldest = e;
    }
    // Evicting before the insert keeps the table within kMaxEntries.
    last_login_.erase(oldest);
  }
  last_login_.emplace(std::move(key), now);
}

size_t KnownLogins::TEST_Size() {
  kivAutoLockFastMutex lock(mutex_);
  return last_login_.size();
}

// ---- TraceThrottle ------------------------------------------------------------

void TraceThrottle::Trace(uint32 code, TimePoint now, const char* format, ...) {
  uint32 suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A window opens with the first line that comes a second or more after the last one opened,
    // not on fixed second boundaries.
    if (now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      lines_ = 0;
    }
    if (lines_ >= per_second_) {
      ++suppressed_;
      return;
    }
    ++lines_;
    // Read and cleared in one locked step, so only one thread reports each count. The notice is
    // not counted in lines_: at 5 lines a second, a window can trace 5 lines and one notice.
    suppressed = suppressed_;
    suppressed_ = 0;
  }
  if (suppressed > 0) kivDebug(code, "WARNING: ... %u similar lines suppressed", suppressed);
  va_list args;
  va_start(args, format);
  kivDebugV(code, format, args);
  va_end(args);
}

}  // namespace kiv::ipc
