// kivIpcReadGate: closing and opening, and the connections waiting for it.
#include <limits>

#include "kiv/ipc/server_core.h"
#include "system/kiv_debug.h"
#include "system/kiv_ipc.h"

void kivIpcReadGate::SetMarks(uint64 high, uint64 low) {
  constexpr uint64 kMax = static_cast<uint64>(std::numeric_limits<int64>::max());
  if (high > kMax) high = kMax;
  if (low >= high) low = high == 0 ? 0 : high - 1;
  high_ = static_cast<int64>(high);
  low_ = static_cast<int64>(low);
}

// A producer saw the level pass the high mark. The level is read again
// after each step, so a consumer that drained everything in the meantime
// cannot leave the gate closed over an empty backlog.
void kivIpcReadGate::x_Close() {
  if (!open_.exchange(false)) return;
  closes_.fetch_add(1, std::memory_order_relaxed);
  const int64 level = level_.load();
  if (level <= low_) {
    x_Open();
    return;
  }
  kivDebug(kiv::ipc::IpcTraceCode(), "Read gate closed: %lld items queued, above the high mark of %lld",
           static_cast<long long>(level), static_cast<long long>(high_));
}

void kivIpcReadGate::x_Open() {
  if (open_.exchange(true)) return;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.swap(waiters_);
  }
  if (!waiting.empty()) {
    kivDebug(kiv::ipc::IpcTraceCode(), "Read gate open: %zu connection(s) resume reading", waiting.size());
  }
  for (auto& resume : waiting) resume();
  if (high_ != 0 && level_.load() > high_) x_Close();
}

bool kivIpcReadGate::WhenOpen(std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_.load()) return false;
  waiters_.push_back(std::move(resume));
  return true;
}
