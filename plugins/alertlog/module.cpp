// The module "alertlog": the alert log target.
#include "plugins/alertlog/alertlog_target.h"
#include "system/kiv_module.h"

namespace {

// Registers the module's one component, so that a target whose type is "alertlog" is made by
// CreateTarget; the entry count follows the table's size.
const kiv_component_entry kComponents[] = {
    {"alertlog:target", "kova-target", "alertlog", &alertlog::CreateTarget},
};

const kiv_module_entry kModule = {KIV_MODULE_ABI_VERSION, "alertlog", kComponents,
                                  sizeof(kComponents) / sizeof(kComponents[0])};

}  // namespace

KIV_DECLARE_MODULE_ENTRY(kModule)
