// ConnectionBudget: counts the HTTP connections kova-web holds, in total and
// per peer address, against the caps of HttpLimits. A slot is taken when a
// connection is accepted (before its address is known) and returned when it
// closes; an address is counted once the connection's thread has read it.
//
// Threading: safe from any thread; every call takes one short lock.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "system/kiv_sync.h"

namespace kova_web {

class ConnectionBudget {
 public:
  ConnectionBudget(size_t max_total, size_t max_per_address)
      : max_total_(max_total), max_per_address_(max_per_address) {}
  ConnectionBudget(const ConnectionBudget&) = delete;
  ConnectionBudget& operator=(const ConnectionBudget&) = delete;

  // Takes one of the total slots; false when all are taken.
  bool TakeSlot();
  void ReturnSlot();
  // Counts one more connection from `address`; false when the address
  // already holds its share.
  bool TakeAddress(const std::string& address);
  void ReturnAddress(const std::string& address);

  size_t max_total() const { return max_total_; }
  size_t max_per_address() const { return max_per_address_; }
  size_t open() const;

 private:
  const size_t max_total_;
  const size_t max_per_address_;
  mutable kivFastMutex mutex_;
  size_t open_ KIV_GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, size_t> by_address_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kova_web
