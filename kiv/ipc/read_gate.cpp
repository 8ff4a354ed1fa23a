// kivIpcReadGate: closing and opening, and the connections waiting for it.
#include "system/kiv_ipc.h"

void kivIpcReadGate::SetMarks(uint64 high, uint64 low) {
  high_ = high;
  low_ = low < high ? low : (high == 0 ? 0 : high - 1);
}

// A producer saw the level pass the high mark. The level is read again
// after each step, so a consumer that drained everything in the meantime
// cannot leave the gate closed over an empty backlog.
void kivIpcReadGate::x_Close() {
  if (!open_.exchange(false, std::memory_order_acq_rel)) return;
  closes_.fetch_add(1, std::memory_order_relaxed);
  if (level_.load(std::memory_order_relaxed) <= low_) x_Open();
}

void kivIpcReadGate::x_Open() {
  if (open_.exchange(true, std::memory_order_acq_rel)) return;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting.swap(waiters_);
  }
  for (auto& resume : waiting) resume();
  if (high_ != 0 && level_.load(std::memory_order_relaxed) > high_) x_Close();
}

bool kivIpcReadGate::WhenOpen(std::function<void()> resume) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (open_.load(std::memory_order_acquire)) return false;
  waiters_.push_back(std::move(resume));
  return true;
}
