// The machine-status agent.
#include "plugins/sysinfo/sysinfo_agent.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

#include "plugins/sysinfo/publisher.h"
#include "plugins/sysinfo/sampler.h"
#include "system/kiv.h"
#include "system/kiv_services.h"
#include "system/template/bexSmartPointer.h"

namespace sysinfo {

namespace {

// Ties sampling and publishing to the life of a plug-in. Initialise checks the configuration,
// takes a write context for the container and creates the sampler; Activate then starts a timer
// whose ticks take a sample and publish its changes. Activate needs a successful Initialise first,
// as ticks use the context and the sampler without checking them. Shutdown stops the timer before
// it drops the context.
constexpr uint32 kDefaultIntervalSeconds = 5;
constexpr uint32 kMaxIntervalSeconds = 86400;

uint32 TraceCode() {
  // A function-local static, so the code is allocated once, on first use.
  static const uint32 code = kivDebugAllocateCode("kova.plugin.sysinfo");
  return code;
}

class Agent final : public kivComponent, public IKOVAAgent {
 public:
  Agent() {
    x_SetInterface("IKIVInterface", static_cast<IKOVAAgent*>(this), nullptr);
    x_SetInterface("IKOVAAgent", static_cast<IKOVAAgent*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING

  bool Initialise(IKOVADaemon* daemon, IKIVConfigNode* config) override {
    kivDebugSeq seq(TraceCode(), "Initialise");
    bool enabled = true;
    // A missing node or key keeps the default, while a key with an unusable value refuses to
    // start; the settings below follow the same pattern.
    if (config != nullptr && config->HasValue("enabled") && !config->GetBool("enabled", enabled)) {
      kivDebug(TraceCode(), "FAIL sysinfo: 'enabled' must be true or false");
      return false;
    }
    if (!enabled) {
      kivDebug(TraceCode(), "sysinfo is disabled by its configuration");
      return false;
    }
    uint32 interval = kDefaultIntervalSeconds;
    if (config != nullptr && config->HasValue("interval-seconds") &&
        (!config->GetUInt32("interval-seconds", interval) || interval == 0 || interval > kMaxIntervalSeconds)) {
      kivDebug(TraceCode(), "FAIL sysinfo: 'interval-seconds' must be a whole number from 1 to %u",
               kMaxIntervalSeconds);
      return false;
    }
    kivString container("sys");
    kivString proc_root("/proc");
    if (config != nullptr && config->HasValue("container") &&
        (!config->GetString("container", container) || container.IsEmpty())) {
      kivDebug(TraceCode(), "FAIL sysinfo: 'container' must be a non-empty string");
      return false;
    }
    if (config != nullptr && config->HasValue("proc-root") &&
        (!config->GetString("proc-root", proc_root) || proc_root.IsEmpty())) {
      kivDebug(TraceCode(), "FAIL sysinfo: 'proc-root' must be a non-empty string");
      return false;
    }
    daemon->GetWriteContext(container, &context_);
    if (!context_.IsAttached()) return false;
    // The upper limit on the interval keeps this within 32 bits: 86400 * 1000 = 86,400,000.
    interval_ms_ = interval * 1000;
    sampler_ = std::make_unique<Sampler>(proc_root.str());
    kivDebug(TraceCode(), "sysinfo publishes under <%s> every %u s", container.c_str(), interval);
    return true;
  }

  bool Activate() override {
    kivDebugSeq seq(TraceCode(), "Activate");
    // Refuses without a context, and also while a timer runs, since overwriting its id would leave
    // it impossible to cancel.
    if (!context_.IsAttached() || timer_ != 0) return false;
    // The callback holds a plain pointer to this object and no reference, so the timer must be
    // cancelled before the object goes; the destructor does so too.
    timer_ = kivStartTimer(0, interval_ms_, [this] { Tick(); });
    if (timer_ == 0) {
      kivDebug(TraceCode(), "ERROR sysinfo: the timer pool is not running");
      return false;
    }
    return true;
  }

  bool Shutdown() override {
    kivDebugSeq seq(TraceCode(), "Shutdown");
    // Must come before the context is cleared, because a tick in progress still writes through it.
    Stop();
    context_.Clear();
    return true;
  }

 private:
  ~Agent() override { Stop(); }

  void Stop() {
    if (timer_ != 0) kivCancelTimer(timer_);
    // The zero marks that no timer runs, so a second Stop, such as the destructor's after
    // Shutdown, does nothing.
    timer_ = 0;
  }

  // One sample, on the timer thread.
  void Tick() {
    // Exceptions end here instead of leaving the timer callback; a failed sample is logged and the
    // timer is not cancelled.
    try {
      // A steady clock keeps the network rates right when the wall clock is changed.
      const double now =
          std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
      const std::vector<sysinfo::Entry> sample = sampler_->Sample(now);
      const size_t written = publisher_.Publish(sample, context_.get());
      kivDebug(TraceCode(), "sample: %zu values, %zu changed", sample.size(), written);
    } catch (const std::exception& e) {
      kivDebug(TraceCode(), "ERROR sysinfo sample failed: %s", e.what());
    }
  }

  bexSmartPointer<IKOVAWriteContext> context_;
  std::unique_ptr<Sampler> sampler_;
  Publisher publisher_;
  uint32 interval_ms_ = kDefaultIntervalSeconds * 1000;
  uint64 timer_ = 0;
};

}  // namespace

IKIVInterface* CreateAgent() { return static_cast<IKOVAAgent*>(new Agent); }

}  // namespace sysinfo
