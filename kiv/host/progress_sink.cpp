// The host's progress sink.
#include "kiv/host/progress_sink.h"

#include <systemd/sd-daemon.h>

#include <string>

#include "system/kiv_debug.h"

namespace kiv {

namespace {

class ProgressSink final : public kivComponent, public IKIVProgressSink {
 public:
  ProgressSink() : trace_(kivDebugAllocateCode("kiv.host")) {
    x_SetInterface("IKIVInterface", static_cast<IKIVProgressSink*>(this), nullptr);
    x_SetInterface("IKIVProgressSink", static_cast<IKIVProgressSink*>(this), nullptr);
  }

  KIV_COMPONENT_FORWARDING

  void ReportProgress(const char* text) override {
    const std::string line = OneLine(text);
    kivDebug(trace_, "Progress: %s", line.c_str());
    // Queued like trace lines: a standard error that nobody reads never
    // holds up a start or a stop.
    kivDebugWriteLine(6, line.c_str());
    ::sd_notifyf(0, "STATUS=%s", line.c_str());
  }

 private:
  ~ProgressSink() override = default;
  const uint32 trace_;
};

}  // namespace

std::string OneLine(const char* text) {
  std::string line = text == nullptr ? std::string() : std::string(text);
  for (char& c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) c = ' ';
  }
  return line;
}

IKIVProgressSink* NewProgressSink() { return new ProgressSink; }

}  // namespace kiv
