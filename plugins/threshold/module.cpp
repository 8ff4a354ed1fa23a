// The module "threshold": the threshold monitor.
#include "plugins/threshold/threshold_monitor.h"
#include "system/kiv_module.h"

namespace {

const kiv_component_entry kComponents[] = {
    {"threshold:monitor", "kova-monitor", "threshold", &threshold::CreateMonitor},
};

// The component count is taken from the array itself, so an entry added to kComponents is
// registered without changing a number here.
const kiv_module_entry kModule = {KIV_MODULE_ABI_VERSION, "threshold", kComponents,
                                  sizeof(kComponents) / sizeof(kComponents[0])};

}  // namespace

KIV_DECLARE_MODULE_ENTRY(kModule)
