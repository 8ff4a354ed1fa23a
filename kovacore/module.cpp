// The kovacore module record: the core components, registered as a built-in
// module when the program starts.
#include "kovacore/components.h"
#include "system/kiv_module.h"

namespace {

const kiv_component_entry kComponents[] = {
#define KOVACORE_COMPONENT(cid, factory) {cid, nullptr, nullptr, factory},
    KOVACORE_COMPONENTS(KOVACORE_COMPONENT)
#undef KOVACORE_COMPONENT
};

const kiv_module_entry kModule = {KIV_MODULE_ABI_VERSION, "kovacore", kComponents,
                                  sizeof(kComponents) / sizeof(kComponents[0])};

const kivBuiltinModule g_register(&kModule);

}  // namespace
