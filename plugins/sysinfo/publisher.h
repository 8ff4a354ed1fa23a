// Publisher: writes a sample through a write context, only the values that
// changed since the last sample it wrote, and deletes the containers of file
// systems and interfaces that are gone.
//
// Not thread-safe: used by the agent's timer callback only.
#pragma once

#include <map>
#include <set>
#include <string>

#include "plugins/sysinfo/sampler.h"
#include "system/kova_daemon.h"

namespace sysinfo {

class Publisher {
 public:
  // Writes the changes of `sample` to `context` (lent for the call); the
  // number of attributes written.
  size_t Publish(const std::vector<Entry>& sample, IKOVAWriteContext* context);

 private:
  std::map<std::pair<std::string, std::string>, Value> last_;
  std::set<std::string> dynamic_;  // the children of fs and net written last time
};

}  // namespace sysinfo
