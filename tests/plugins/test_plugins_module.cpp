// Plug-ins for the tests of plug-in hosting. Every call is traced under the
// code "test.plugin" as "<kind> <name> <call>[ <argument>]", so a test sees
// the order of calls across all plug-ins. Behaviour comes from the plug-in's
// configuration node: refuse = true makes Initialise return false, throws =
// true makes every later call throw, throws-in-initialise = true makes
// Initialise throw.
//
// Built twice: as the module "testplugins" (targets, monitors, and the
// agents test-a, test-b, test-c) and, with TEST_BAD_AGENT, as "testbadagent"
// (one agent whose factory returns nothing).
#include <stdexcept>
#include <string>

#include "system/kiv.h"
#include "system/kiv_module.h"
#include "system/kova_plugin.h"
#include "system/template/bexSmartPointer.h"

namespace {

uint32 Code() {
  static const uint32 code = kivDebugAllocateCode("test.plugin");
  return code;
}

// What every test plug-in shares: its name, its settings and the trace.
class Behaviour {
 protected:
  bool Configure(const char* kind, const char* name, IKIVConfigNode* config) {
    kind_ = kind;
    name_ = name;
    bool flag = false;
    refuse_ = config != nullptr && config->GetBool("refuse", flag) && flag;
    const bool throw_now = config != nullptr && config->GetBool("throws-in-initialise", flag) && flag;
    Call("Initialise");
    throws_ = config != nullptr && config->GetBool("throws", flag) && flag;
    if (throw_now) throw std::runtime_error("initialise broke");
    return !refuse_;
  }
  void Call(const char* call, const std::string& argument = "") {
    kivDebug(Code(), "%s %s %s%s%s", kind_.c_str(), name_.c_str(), call, argument.empty() ? "" : " ",
             argument.c_str());
    if (throws_) throw std::runtime_error(std::string(call) + " broke");
  }

  std::string kind_;
  std::string name_;
  bool refuse_ = false;
  bool throws_ = false;
};

class Target final : public kivComponent, public IKOVATarget, Behaviour {
 public:
  Target() {
    x_SetInterface("IKIVInterface", static_cast<IKOVATarget*>(this), nullptr);
    x_SetInterface("IKOVATarget", static_cast<IKOVATarget*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, const char* name, IKIVConfigNode* config) override {
    return Configure("target", name, config);
  }
  bool Shutdown() override {
    Call("Shutdown");
    return true;
  }
  bool RaiseAlert(IKOVAAlert* alert) override {
    kivString text;
    alert->GetText(text);
    Call("RaiseAlert", text.c_str());
    return true;
  }

 private:
  ~Target() override { kivDebug(Code(), "%s %s released", kind_.c_str(), name_.c_str()); }
};

class Monitor final : public kivComponent, public IKOVAMonitor, Behaviour {
 public:
  Monitor() {
    x_SetInterface("IKIVInterface", static_cast<IKOVAMonitor*>(this), nullptr);
    x_SetInterface("IKOVAMonitor", static_cast<IKOVAMonitor*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, const char* name, IKIVConfigNode* config) override {
    return Configure("monitor", name, config);
  }
  bool Activate() override {
    Call("Activate");
    return true;
  }
  bool Shutdown() override {
    Call("Shutdown");
    return true;
  }
  bool SetAttribute(const char* path, const char* name, IKIVVariant*) override {
    Call("SetAttribute", std::string(path) + " " + name);
    return true;
  }
  bool DeleteAttribute(const char* path, const char* name) override {
    Call("DeleteAttribute", std::string(path) + " " + name);
    return true;
  }
  bool CreateContainer(const char* path) override {
    Call("CreateContainer", path);
    return true;
  }
  bool DeleteContainer(const char* path) override {
    Call("DeleteContainer", path);
    return true;
  }

 private:
  ~Monitor() override { kivDebug(Code(), "%s %s released", kind_.c_str(), name_.c_str()); }
};

// An agent gets no name: each component knows its own.
template <const char* kName>
class Agent final : public kivComponent, public IKOVAAgent, Behaviour {
 public:
  Agent() {
    x_SetInterface("IKIVInterface", static_cast<IKOVAAgent*>(this), nullptr);
    x_SetInterface("IKOVAAgent", static_cast<IKOVAAgent*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon* daemon, IKIVConfigNode* config) override {
    if (!Configure("agent", kName, config)) return false;
    // Writes a value, as an agent does, so a test sees that it runs.
    bexSmartPointer<IKOVAWriteContext> context;
    daemon->GetWriteContext("agents", &context);
    context->set_String(kName, "state", "initialised");
    return true;
  }
  bool Activate() override {
    Call("Activate");
    return true;
  }
  bool Shutdown() override {
    Call("Shutdown");
    return true;
  }

 private:
  ~Agent() override { kivDebug(Code(), "%s %s released", kind_.c_str(), name_.c_str()); }
};

IKIVInterface* CreateNothing() { return nullptr; }

#ifndef TEST_BAD_AGENT
constexpr char kA[] = "test-a";
constexpr char kB[] = "test-b";
constexpr char kC[] = "test-c";
IKIVInterface* CreateTarget() { return static_cast<IKOVATarget*>(new Target); }
IKIVInterface* CreateMonitor() { return static_cast<IKOVAMonitor*>(new Monitor); }
template <const char* kName>
IKIVInterface* CreateAgent() {
  return static_cast<IKOVAAgent*>(new Agent<kName>);
}

const kiv_component_entry kComponents[] = {
    {"testplugins:target", "kova-target", "rec", &CreateTarget},
    {"testplugins:target-null", "kova-target", "nullcreate", &CreateNothing},
    {"testplugins:monitor", "kova-monitor", "rec", &CreateMonitor},
    {"testplugins:monitor-null", "kova-monitor", "nullcreate", &CreateNothing},
    // Listed as b, c, a: the daemon sorts them.
    {"testplugins:agent-b", "kova-agent", kB, &CreateAgent<kB>},
    {"testplugins:agent-c", "kova-agent", kC, &CreateAgent<kC>},
    {"testplugins:agent-a", "kova-agent", kA, &CreateAgent<kA>},
};
const kiv_module_entry kModule = {KIV_MODULE_ABI_VERSION, "testplugins", kComponents,
                                  sizeof(kComponents) / sizeof(kComponents[0])};
#else
const kiv_component_entry kComponents[] = {
    {"testbadagent:agent", "kova-agent", "test-bad", &CreateNothing},
};
const kiv_module_entry kModule = {KIV_MODULE_ABI_VERSION, "testbadagent", kComponents,
                                  sizeof(kComponents) / sizeof(kComponents[0])};
#endif

}  // namespace

KIV_DECLARE_MODULE_ENTRY(kModule)
