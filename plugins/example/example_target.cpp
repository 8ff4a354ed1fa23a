// The smallest complete plug-in module: a target (class "kova-target",
// component name "example") that counts the alerts it receives and publishes
// the count as the attribute "alerts" of the container "example.<name>".
//
// Configure it in kovad.conf:
//   [targets.counter]
//   type = "example"
//
// Threads: Initialise and Shutdown come from the host thread, RaiseAlert
// from a thread the daemon runs for this target; they never overlap, so no
// lock is needed.
#include "system/kiv.h"
#include "system/kiv_module.h"
#include "system/kova_plugin.h"
#include "system/template/bexSmartPointer.h"

namespace {

class ExampleTarget final : public kivComponent, public IKOVATarget {
 public:
  ExampleTarget() {
    x_SetInterface("IKIVInterface", static_cast<IKOVATarget*>(this), nullptr);
    x_SetInterface("IKOVATarget", static_cast<IKOVATarget*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING

  // The daemon, the name and the node are lent for the call: keep what you
  // need with references of your own.
  bool Initialise(IKOVADaemon* daemon, const char* name, IKIVConfigNode* config) override {
    kivString path("example.");
    path.AppendString(name);
    daemon->GetWriteContext(path, &context_);  // the context holds the daemon alive
    context_->set_Unsigned(nullptr, "alerts", 0);
    return true;  // false refuses, and the daemon does not start
  }

  bool Shutdown() override {
    context_.Clear();  // drop the daemon before it goes
    return true;
  }

  // Writes only queue; they reach the cache after this alert's fan-out.
  bool RaiseAlert(IKOVAAlert* alert) override {
    context_->set_Unsigned(nullptr, "alerts", ++count_);
    return true;
  }

 private:
  ~ExampleTarget() override = default;

  bexSmartPointer<IKOVAWriteContext> context_;
  uint64 count_ = 0;
};

IKIVInterface* Create() { return static_cast<IKOVATarget*>(new ExampleTarget); }

// The module's components: id "module:name", the class it is listed under,
// its name there (what `type` says), and the factory.
const kiv_component_entry kComponents[] = {
    {"example:target", "kova-target", "example", &Create},
};

const kiv_module_entry kModule = {KIV_MODULE_ABI_VERSION, "example", kComponents,
                                  sizeof(kComponents) / sizeof(kComponents[0])};

}  // namespace

// The one symbol the module manager looks for.
KIV_DECLARE_MODULE_ENTRY(kModule)
