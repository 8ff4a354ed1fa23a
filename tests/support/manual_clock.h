// A steady clock that only moves when a test advances it, for timeouts and
// heartbeats that must not depend on how fast a busy machine runs.
#pragma once

#include <atomic>
#include <chrono>

class ManualClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  TimePoint Now() const { return TimePoint(std::chrono::nanoseconds(ns_.load())); }
  void Advance(std::chrono::nanoseconds by) { ns_ += by.count(); }
  // For components that take the clock as a function.
  auto Function() {
    return [this] { return Now(); };
  }

 private:
  std::atomic<long long> ns_{std::chrono::nanoseconds(std::chrono::hours(1)).count()};
};
