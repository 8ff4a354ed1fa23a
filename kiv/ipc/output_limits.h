// The rule that bounds a connection's unsent output, the same at both ends
// of a connection (the server's sessions and the client's connections):
// above the hard limit the connection is stalled at once; above the soft
// limit, once nothing of its output has drained for the idle timeout. A
// stalled connection is cut by its owner. Pure functions of their
// arguments: the caller holds its output lock and reads its own clock.
#pragma once

#include <chrono>

#include "system/kiv_types.h"

namespace kiv::ipc {

struct OutputLimits {
  uint64 soft_bytes = 0;
  uint64 hard_bytes = 0;
  std::chrono::steady_clock::duration idle_timeout{};  // zero: the soft limit never stalls
};

inline constexpr const char* kOutputAboveHardLimit = "output above the hard limit";
inline constexpr const char* kOutputAboveSoftLimit =
    "output above the soft limit and nothing drained for the idle timeout";

// Whether `adding` bytes may join the `unsent` ones: null when they may,
// else why not. `since_drain` is how long the output has waited without
// draining (measured from when it started to wait); `soft_applies` is false
// while the output cannot drain yet (frames held back for an answer), when
// only the hard limit holds.
inline const char* RefuseOutput(const OutputLimits& limits, uint64 unsent, uint64 adding,
                                std::chrono::steady_clock::duration since_drain, bool soft_applies = true) {
  const uint64 after = unsent + adding;
  if (after > limits.hard_bytes) return kOutputAboveHardLimit;
  if (unsent != 0 && soft_applies && after > limits.soft_bytes && limits.idle_timeout.count() > 0 &&
      since_drain >= limits.idle_timeout) {
    return kOutputAboveSoftLimit;
  }
  return nullptr;
}

}  // namespace kiv::ipc
