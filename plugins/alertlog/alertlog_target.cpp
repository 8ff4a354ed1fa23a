// The alert log target.
#include "plugins/alertlog/alertlog_target.h"

#include <exception>
#include <string>

#include "plugins/alertlog/alert_file.h"
#include "plugins/alertlog/alert_json.h"
#include "system/kiv.h"

namespace alertlog {

namespace {

// Write failures are traced one by one up to this many in a row, then once
// per this many, so a full disk does not flood the trace.
constexpr uint64 kFailuresTraced = 10;

// The code is allocated on the first call and reused afterwards.
uint32 TraceCode() {
  static const uint32 code = kivDebugAllocateCode("kova.plugin.alertlog");
  return code;
}

// Writes each alert as one JSON line. Initialise opens the file, RaiseAlert formats and appends,
// and Shutdown closes it; an append after Shutdown would open the file again.
class Target final : public kivComponent, public IKOVATarget {
 public:
  Target() {
    x_SetInterface("IKIVInterface", static_cast<IKOVATarget*>(this), nullptr);
    x_SetInterface("IKOVATarget", static_cast<IKOVATarget*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING

  bool Initialise(IKOVADaemon*, const char* name, IKIVConfigNode* config) override {
    kivDebugSeq seq(TraceCode(), "Initialise", "%s", name);
    name_ = name == nullptr ? "" : name;
    kivString file;
    if (config == nullptr || !config->GetString("file", file) || file.IsEmpty()) {
      kivDebug(TraceCode(), "FAIL alertlog <%s>: 'file' (the log file's path) is missing", name_.c_str());
      return false;
    }
    std::string path = file.str();
    // A relative path is taken from the configuration directory, not the working directory.
    // Reading path[0] relies on the empty check above.
    if (path[0] != '/') path = std::string(kivGetConfigDirectory()) + "/" + path;
    std::string error;
    // Opening now makes a bad path fail at start-up instead of at the first alert.
    if (!file_.Open(path, error)) {
      kivDebug(TraceCode(), "FAIL alertlog <%s>: %s", name_.c_str(), error.c_str());
      return false;
    }
    kivDebug(TraceCode(), "alertlog <%s> writes to %s", name_.c_str(), path.c_str());
    return true;
  }

  bool Shutdown() override {
    file_.Close();
    return true;
  }

  bool RaiseAlert(IKOVAAlert* alert) override {
    if (alert == nullptr) return false;
    std::string error;
    if (file_.Append(AlertLine(alert), error)) {
      // One success ends the run, so the next failure is traced again.
      failures_ = 0;
      return true;
    }
    ++failures_;
    // Failures 1 to 10 in a row are traced, then 1000, 2000 and so on.
    if (failures_ <= kFailuresTraced || failures_ % 1000 == 0) {
      kivDebug(TraceCode(), "ERROR alertlog <%s>: alert lost: %s (%llu in a row)", name_.c_str(), error.c_str(),
               static_cast<unsigned long long>(failures_));
    }
    return false;
  }

 private:
  // Private, so outside code cannot put a Target on the stack or delete it through this type.
  ~Target() override = default;

  std::string name_;
  AlertFile file_;
  uint64 failures_ = 0;
};

}  // namespace

// The cast yields the same base pointer that the constructor registers under both interface names.
IKIVInterface* CreateTarget() { return static_cast<IKOVATarget*>(new Target); }

}  // namespace alertlog
