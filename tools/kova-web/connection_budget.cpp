// ConnectionBudget: the counts behind kova-web's connection caps.
#include "tools/kova-web/connection_budget.h"

namespace kova_web {

bool ConnectionBudget::TakeSlot() {
  kivAutoLockFastMutex lock(mutex_);
  if (open_ >= max_total_) return false;
  ++open_;
  return true;
}

void ConnectionBudget::ReturnSlot() {
  kivAutoLockFastMutex lock(mutex_);
  // At zero the unsigned count would wrap to a huge value and every later TakeSlot would fail.
  if (open_ > 0) --open_;
}

bool ConnectionBudget::TakeAddress(const std::string& address) {
  kivAutoLockFastMutex lock(mutex_);
  size_t& count = by_address_[address];
  if (count >= max_per_address_) {
    // A zero count is refused only under a cap of 0; the entry that the lookup just inserted must
    // not stay behind.
    if (count == 0) by_address_.erase(address);
    return false;
  }
  ++count;
  return true;
}

void ConnectionBudget::ReturnAddress(const std::string& address) {
  kivAutoLockFastMutex lock(mutex_);
  auto it = by_address_.find(address);
  if (it == by_address_.end()) return;
  // Erasing at zero keeps the map to addresses that still hold a connection.
  if (--it->second == 0) by_address_.erase(it);
}

size_t ConnectionBudget::open() const {
  kivAutoLockFastMutex lock(mutex_);
  return open_;
}

}  // namespace kova_web
