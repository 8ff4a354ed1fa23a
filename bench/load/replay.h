// The replay measurement: how long a new viewer takes to receive a cache of
// N attributes. Runs on the calling thread.
#pragma once

#include <cstdint>
#include <string>

#include "bench/load/flow.h"

namespace kova_load {

struct ReplayResult {
  bool ok = false;
  std::string error;
  double fill_s = 0;           // N sets written and seen by a viewer
  double replay_s = 0;         // a new viewer: connect to the end of its replay
  uint64_t notifications = 0;  // what the new viewer received before the end
};

// Writes `attributes` attributes under "replay.<tag>" (1000 per container),
// then connects a new viewer and times its replay; the end of the replay is
// found by a marker attribute written after the viewer registered. The
// attributes are deleted again at the end.
ReplayResult RunReplay(const Endpoint& endpoint, uint64_t attributes, const std::string& tag, double timeout_s);

}  // namespace kova_load
