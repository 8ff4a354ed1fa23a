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
// Addresses remembered by the back-off; past this, the stalest go first.
constexpr size_t kMaxBackoffEntries = 4096;

// Applies a descriptor share to one configured cap. Since a cap of 0 means unlimited, it has to
// become the room itself instead of winning as the smaller number. With room 480, caps of 0 and
// 1000 both become 480 and 100 stays 100. The clamp keeps a 64-bit room from being truncated by
// the cast.
uint32 Lowered(uint32 cap, uint64 room) {
  if (room == 0) return cap;
  if (cap == 0 || cap > room) return static_cast<uint32>(std::min<uint64>(room, UINT32_MAX));
  return cap;
}

}  // namespace

// ---- PeerBudget ---------------------------------------------------------------

PeerBudget::Caps PeerBudget::CapsFor(const IpcSettings& s, uint64 descriptor_limit) {
  // Only the two per-transport totals are lowered below; the per-address and pending caps stay as
  // configured. With a limit of 1024, half is (1024 - 64) / 2 = 480. A limit of 128 or less,
  // including 0 for unknown, leaves every cap untouched, and that test also keeps the unsigned
  // subtraction from wrapping.
  Caps caps{s.max_connections, s.max_connections_per_address, s.max_local_connections, s.max_pending_connections};
  if (descriptor_limit > kReservedDescriptors * 2) {
    // Each transport gets at most half of what is left, so one cannot take
    // the descriptors the other needs.
    const uint64 half = (descriptor_limit - kReservedDescriptors) / 2;
    caps.tcp = Lowered(caps.tcp, half);
    caps.local = Lowered(caps.local, half);
  }
  return caps;
}

// Tests every cap before raising any count, so a refusal leaves the totals as they were and must
// not be followed by Leave. Each admitted connection needs exactly one Leave, with the same
// transport and address.
bool PeerBudget::Admit(bool local, const std::string& address, std::string& why) {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts& counts = local ? local_ : tcp_;
  const uint32 cap = local ? caps_.local : caps_.tcp;
  if (cap != 0 && counts.open >= cap) {
    why = std::to_string(counts.open) + (local ? " local connections are open (max-local-connections)"
                                               : " TCP connections are open (max-connections)");
    return false;
  }
  if (caps_.pending != 0 && counts.pending >= caps_.pending) {
    why = std::to_string(counts.pending) + (local ? " local" : " TCP") +
          " connections are not yet activated (max-pending-connections)";
    return false;
  }
  if (!local) {
    // Creates the entry at 0 for a new address. A refusal here needs an existing count of at least
    // 1, so no zero entry is left behind.
    uint32& from = per_address_[address];
    if (caps_.per_address != 0 && from >= caps_.per_address) {
      why = std::to_string(from) + " connections from " + address + " are open (max-connections-per-address)";
      return false;
    }
    ++from;
  }
  ++counts.open;
  ++counts.pending;
  return true;
}

// Call once per admitted connection; its later Leave must then pass pending as false, or the
// pending count drops twice.
void PeerBudget::Activated(bool local) {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts& counts = local ? local_ : tcp_;
  if (counts.pending > 0) --counts.pending;
}

void PeerBudget::Leave(bool local, const std::string& address, bool pending) {
  std::lock_guard<std::mutex> lock(mutex_);
  Counts& counts = local ? local_ : tcp_;
  // The counts are unsigned, so the guards stop an unmatched call from wrapping them to a huge
  // number that would fill the cap.
  if (counts.open > 0) --counts.open;
  if (pending && counts.pending > 0) --counts.pending;
  if (local) return;
  auto it = per_address_.find(address);
  // Dropping the entry at zero keeps the map no larger than the set of addresses with open
  // connections.
  if (it != per_address_.end() && --it->second == 0) per_address_.erase(it);
}

// ---- LoginBackoff -------------------------------------------------------------

LoginBackoff::Duration LoginBackoff::DelayFor(uint32 failures) const {
  if (failures == 0) return Duration(0);
  Duration delay = initial_;
  // Doubles once per failure after the first. With 1 s initial and 60 s maximum the waits run 1,
  // 2, 4, 8, 16, 32, 60. Stopping once the maximum is reached keeps a large failure count from
  // overflowing the duration.
  for (uint32 i = 1; i < failures && delay < max_; ++i) delay *= 2;
  return std::min(delay, max_);
}

// A failure is forgotten per quiet period of twice the longest wait, so
// waiting out a delay and failing again never lowers the next one.
bool LoginBackoff::Decay(Entry& e, TimePoint now) const {
  const Duration period = max_ * 2;
  // A time at or before the last failure would give a negative quotient, which the unsigned cast
  // would turn into a huge number of quiet periods.
  if (period.count() <= 0 || now <= e.last_failure) return e.failures == 0;
  const auto quiet = static_cast<uint64>((now - e.last_failure) / period);
  if (quiet == 0) return e.failures == 0;
  if (quiet >= e.failures) {
    e.failures = 0;
  } else {
    e.failures -= static_cast<uint32>(quiet);
    // Moves on by whole periods only, so the remainder still counts. With a 60 s maximum the
    // period is 120 s: 5 failures after 250 s become 3, and 10 s are already credited towards the
    // next.
    e.last_failure += period * static_cast<int64>(quiet);
  }
  return e.failures == 0;
}

// Forgets what has decayed; when still full, the stalest quarter goes in
// one pass, so a flood from many addresses costs little per failure.
void LoginBackoff::PruneLocked(TimePoint now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A decayed entry stays while its wait is still running, because erasing it would let the
    // address in early.
    if (Decay(it->second, now) && it->second.next_allowed <= now) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  if (entries_.size() < kMaxBackoffEntries) return;
  std::vector<TimePoint> times;
  times.reserve(entries_.size());
  for (const auto& entry : entries_) times.push_back(entry.second.last_failure);
  auto cut = times.begin() + static_cast<std::ptrdiff_t>(times.size() / 4);
  // Finds the quarter mark without a full sort. With 4096 entries the cut is index 1024, so at
  // most 1024 are strictly older and get erased; entries equal to the cut stay.
  std::nth_element(times.begin(), cut, times.end());
  const TimePoint oldest_kept = *cut;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.last_failure < oldest_kept) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

LoginBackoff::Duration LoginBackoff::Admit(const std::string& address, TimePoint now) {
  if (initial_.count() <= 0) return Duration(0);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) return Duration(0);
  Entry& e = it->second;
  // Rounded up because zero means the login may go ahead: 0.4 ms left is reported as 1 ms.
  if (now < e.next_allowed) return std::chrono::ceil<Duration>(e.next_allowed - now);
  if (Decay(e, now)) {
    entries_.erase(it);
    return Duration(0);
  }
  // Reserves the next slot before the outcome is known. With 3 failures and a 1 s initial wait, a
  // second attempt right after this one is told to wait 4 s.
  e.next_allowed = now + DelayFor(e.failures);
  return Duration(0);
}

void LoginBackoff::Failed(const std::string& address, TimePoint now) {
  if (initial_.count() <= 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(address);
  if (it == entries_.end()) {
    // Pruning comes before the insertion, so the new entry cannot be swept out before it is filled
    // in below.
    if (entries_.size() >= kMaxBackoffEntries) PruneLocked(now);
    it = entries_.emplace(address, Entry{}).first;
  } else {
    // Old failures are forgotten before the new one is added, since setting last_failure below
    // restarts the quiet time.
    Decay(it->second, now);
  }
  Entry& e = it->second;
  ++e.failures;
  e.last_failure = now;
  // The later of the two times wins, so a failure never shortens a wait that Admit has already
  // set.
  e.next_allowed = std::max(e.next_allowed, now + DelayFor(e.failures));
}

void LoginBackoff::Succeeded(const std::string& address) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(address);
}

size_t LoginBackoff::TEST_Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

// ---- TraceThrottle ------------------------------------------------------------

void TraceThrottle::Trace(uint32 code, TimePoint now, const char* format, ...) {
  uint32 suppressed = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The window is fixed, not sliding: it starts with the first call that comes a second or more
    // after the previous start.
    if (now - window_ >= std::chrono::seconds(1)) {
      window_ = now;
      lines_ = 0;
    }
    if (lines_ >= per_second_) {
      ++suppressed_;
      return;
    }
    ++lines_;
    // The count is taken and cleared under the lock, so one caller alone reports it. At 10 lines a
    // second, 15 calls in one window trace 10, and the first line of the next window reports 5.
    // The tracing itself runs after the lock is released.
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
