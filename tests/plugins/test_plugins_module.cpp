// Plug-ins for the tests of plug-in hosting. Every call is traced under the
// code "test.plugin" as "<kind> <name> <call>[ <argument>]", so a test sees
// the order of calls across all plug-ins. Behaviour comes from the plug-in's
// configuration node: refuse = true makes Initialise return false, throws =
// true makes every later call throw, throws-in-initialise = true makes
// Initialise throw.
//
// Targets: raise-sleep-ms = N makes RaiseAlert sleep N ms; block-on =
// "FIFO" makes RaiseAlert touch "FIFO.entered" and then wait until a writer
// opens the FIFO and closes it (the test's release, with no time limit).
// Monitors: sleep-ms = N makes SetAttribute sleep N ms; crash-on = "PATH"
// makes a SetAttribute of PATH write through a null pointer, overflow-on =
// "PATH" makes it recurse until the stack is gone.
//
// Built twice: as the module "testplugins" (targets, monitors, and the
// agents test-a, test-b, test-c) and, with TEST_BAD_AGENT, as "testbadagent"
// (one agent whose factory returns nothing).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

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
    if (config != nullptr) {
      uint64 ms = 0;
      if (config->GetUInt64("raise-sleep-ms", ms)) sleep_ms_ = ms;
      kivString fifo;
      if (config->GetString("block-on", fifo)) block_on_ = fifo.c_str();
    }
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
    if (sleep_ms_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms_));
    if (!block_on_.empty()) Block();
    return true;
  }

 private:
  // Says that it is blocked, then waits for the test to open the FIFO for
  // writing and close it again.
  void Block() {
    const int marker = ::open((block_on_ + ".entered").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (marker >= 0) ::close(marker);
    const int fd = ::open(block_on_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
    ::close(fd);
  }
  uint64 sleep_ms_ = 0;
  std::string block_on_;

 public:

 private:
  ~Target() override { kivDebug(Code(), "%s %s released", kind_.c_str(), name_.c_str()); }
};

// A real fault, not one the sanitizers of a debug build stop first.
__attribute__((noinline, no_sanitize("undefined", "address"))) void WriteThroughNull() {
  volatile int* nowhere = nullptr;
  *nowhere = 1;
}

// Recursion without end (the flag is never cleared, but the compiler
// cannot know): every frame keeps a buffer, so the stack runs out.
volatile bool g_deeper = true;
__attribute__((noinline, no_sanitize("undefined", "address"))) int Recurse(int depth) {
  volatile char frame[1024];
  frame[depth % sizeof frame] = static_cast<char>(depth);
  if (!g_deeper) return frame[0];
  return Recurse(depth + 1) + frame[(depth + 1) % sizeof frame];
}

class Monitor final : public kivComponent, public IKOVAMonitor, Behaviour {
 public:
  Monitor() {
    x_SetInterface("IKIVInterface", static_cast<IKOVAMonitor*>(this), nullptr);
    x_SetInterface("IKOVAMonitor", static_cast<IKOVAMonitor*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, const char* name, IKIVConfigNode* config) override {
    if (config != nullptr) {
      uint64 ms = 0;
      if (config->GetUInt64("sleep-ms", ms)) sleep_ms_ = ms;
      kivString path;
      if (config->GetString("crash-on", path)) crash_on_ = path.c_str();
      if (config->GetString("overflow-on", path)) overflow_on_ = path.c_str();
    }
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
    if (sleep_ms_ != 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms_));
    if (!crash_on_.empty() && crash_on_ == path) WriteThroughNull();
    if (!overflow_on_.empty() && overflow_on_ == path) Recurse(0);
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
  uint64 sleep_ms_ = 0;
  std::string crash_on_;
  std::string overflow_on_;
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
