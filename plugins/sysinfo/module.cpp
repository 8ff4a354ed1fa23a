// The module "sysinfo": the machine-status agent.
#include "plugins/sysinfo/sysinfo_agent.h"
#include "system/kiv_module.h"

namespace {

// Registers the module's one component, so that the agent named "sysinfo" is made by CreateAgent;
// the entry count follows the table's size.
const kiv_component_entry kComponents[] = {
    {"sysinfo:agent", "kova-agent", "sysinfo", &sysinfo::CreateAgent},
};

const kiv_module_entry kModule = {KIV_MODULE_ABI_VERSION, "sysinfo", kComponents,
                                  sizeof(kComponents) / sizeof(kComponents[0])};

}  // namespace

KIV_DECLARE_MODULE_ENTRY(kModule)
