// History: the recent samples of one numeric attribute, a ring that grows up
// to its capacity while a shared sample budget lasts and then overwrites its
// oldest sample. Samples closer together than the resolution replace the
// newest one instead of adding, so a value that changes a thousand times a
// second still covers minutes. Not thread-safe: the mirror's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kova_web {

struct HistorySample {
  int64_t time_us = 0;  // microseconds since 1970 UTC
  double value = 0;
};

// Limits every ring of one mirror shares.
struct HistoryLimits {
  size_t samples_per_attribute = 120;
  int64_t resolution_us = 1000000;       // at most one sample per second
  size_t total_samples = 8u * 1000u * 1000u;  // all rings together
};

class History {
 public:
  // Adds a sample at `time_us` (times are expected not to go backwards; a
  // sample older than the newest replaces it). `total` is the mirror's count
  // of samples held by every ring, updated here.
  void Add(int64_t time_us, double value, const HistoryLimits& limits, size_t& total);
  // The samples newer than `since_us`, oldest first.
  std::vector<HistorySample> Since(int64_t since_us) const;
  size_t size() const { return samples_.size(); }

 private:
  std::vector<HistorySample> samples_;
  size_t oldest_ = 0;  // index of the oldest sample once the ring is full
};

}  // namespace kova_web
