// refusal_limiter: how often one source connection is told of writes the
// daemon refused, so that a flood of bad writes cannot flood the source's
// output. A token bucket: the first kBurst refusals are reported one by
// one at once, then one per kRefill; a refusal that finds no token is only
// counted, and the count goes out in one report when the read that brought
// it has been handled (TakeCounted). So a flood costs at most a report per
// read beyond the bucket's, however many bad writes each read holds, and
// every refusal is accounted for (reports plus the counts they carry) by
// the time the source's next round trip is answered. The caller gives the
// time, so a test drives the clock.
//
// Threads: one owner (the source handler, called one operation at a time).
#pragma once

#include <chrono>

#include "system/kiv_types.h"

class refusal_limiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32 kBurst = 16;
  static constexpr Clock::duration kRefill = std::chrono::seconds(1);

  // A refusal at `now`: true when it is to be reported, with `unreported`
  // set to the refusals before it that were not (and the count reset);
  // false when it is only counted.
  bool Admit(Clock::time_point now, uint32& unreported) {
    if (Take(now)) {
      unreported = m_unreported;
      m_unreported = 0;
      return true;
    }
    if (m_unreported < UINT32_MAX) ++m_unreported;
    return false;
  }
  // Refusals counted and not reported yet.
  uint32 Unreported() const { return m_unreported; }
  // Reports the counted refusals, if any (they take no token): true with
  // `unreported` set to the count less the one the report itself stands
  // for (the last one counted), and the count reset.
  bool TakeCounted(uint32& unreported) {
    if (m_unreported == 0) return false;
    unreported = m_unreported - 1;
    m_unreported = 0;
    return true;
  }

 private:
  bool Take(Clock::time_point now) {
    if (!m_started) {
      m_started = true;
      m_refilled = now;
    } else if (m_tokens < kBurst && now > m_refilled) {
      const auto periods = (now - m_refilled) / kRefill;
      if (periods >= kBurst - m_tokens) {
        m_tokens = kBurst;
        m_refilled = now;
      } else {
        m_tokens += static_cast<uint32>(periods);
        m_refilled += periods * kRefill;
      }
    }
    if (m_tokens == 0) return false;
    if (m_tokens == kBurst) m_refilled = now;  // a full bucket starts refilling from its first use
    --m_tokens;
    return true;
  }

  bool m_started = false;
  uint32 m_tokens = kBurst;
  uint32 m_unreported = 0;
  Clock::time_point m_refilled{};
};
