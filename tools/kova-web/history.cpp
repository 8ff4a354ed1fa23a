// The ring of recent samples of one attribute.
#include "tools/kova-web/history.h"

namespace kova_web {

void History::Add(int64_t time_us, double value, const HistoryLimits& limits, size_t& total) {
  if (!samples_.empty()) {
    const size_t newest = (oldest_ + samples_.size() - 1) % samples_.size();
    HistorySample& last = samples_[newest];
    if (time_us - last.time_us < limits.resolution_us) {
      last.value = value;
      if (time_us > last.time_us) last.time_us = time_us;
      return;
    }
  }
  // A ring always holds at least one sample, so every attribute shows its
  // latest value even once the shared budget is spent.
  const bool can_grow = samples_.size() < limits.samples_per_attribute &&
                        (samples_.empty() || total < limits.total_samples);
  if (can_grow) {
    if (oldest_ == 0) {
      samples_.push_back({time_us, value});
    } else {
      samples_.insert(samples_.begin() + static_cast<std::ptrdiff_t>(oldest_), {time_us, value});
      ++oldest_;
    }
    ++total;
    return;
  }
  if (samples_.empty()) return;  // a capacity of 0
  samples_[oldest_] = {time_us, value};
  oldest_ = (oldest_ + 1) % samples_.size();
}

std::vector<HistorySample> History::Since(int64_t since_us) const {
  std::vector<HistorySample> out;
  out.reserve(samples_.size());
  for (size_t i = 0; i < samples_.size(); ++i) {
    const HistorySample& s = samples_[(oldest_ + i) % samples_.size()];
    if (s.time_us > since_us) out.push_back(s);
  }
  return out;
}

}  // namespace kova_web
