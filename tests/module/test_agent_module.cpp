// A tiny plug-in module for the module manager tests. Built several times
// with different names (TEST_MODULE_NAME, TEST_CID_PREFIX, TEST_MODULE_ABI),
// each giving one agent in class "kova-agent", one unlisted component whose
// factory throws and one whose factory returns null.
#include <stdexcept>

#include "system/kiv_module.h"
#include "system/kova_plugin.h"

#ifndef TEST_MODULE_NAME
#define TEST_MODULE_NAME "testmod"
#endif
#ifndef TEST_CID_PREFIX
#define TEST_CID_PREFIX TEST_MODULE_NAME
#endif
#ifndef TEST_MODULE_ABI
#define TEST_MODULE_ABI KIV_MODULE_ABI_VERSION
#endif

namespace {

class TestAgent final : public kivComponent, public IKOVAAgent {
 public:
  TestAgent() {
    x_SetInterface("IKIVInterface", static_cast<IKOVAAgent*>(this), nullptr);
    x_SetInterface("IKOVAAgent", static_cast<IKOVAAgent*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  // Refuses to run: the tests only check that the object answers.
  bool Initialise(IKOVADaemon*, IKIVConfigNode*) override { return false; }
  bool Activate() override { return true; }
  bool Shutdown() override { return true; }

 private:
  ~TestAgent() override = default;
};

IKIVInterface* CreateAgent() { return static_cast<IKOVAAgent*>(new TestAgent); }
IKIVInterface* CreateThrowing() { throw std::runtime_error("factory failure for the test"); }
IKIVInterface* CreateNothing() { return nullptr; }

const kiv_component_entry kComponents[] = {
    {TEST_CID_PREFIX ":agent", "kova-agent", TEST_CID_PREFIX "-agent", &CreateAgent},
    {TEST_CID_PREFIX ":throws", nullptr, nullptr, &CreateThrowing},
    {TEST_CID_PREFIX ":null", nullptr, nullptr, &CreateNothing},
};

const kiv_module_entry kModule = {TEST_MODULE_ABI, TEST_MODULE_NAME, kComponents,
                                  sizeof(kComponents) / sizeof(kComponents[0])};

}  // namespace

KIV_DECLARE_MODULE_ENTRY(kModule)
