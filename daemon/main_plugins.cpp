// kovad: hosting the plug-ins. Targets and monitors are chosen by the
// configuration (one child node of `targets` or `monitors` each, whose `type`
// names the component); agents are every component of the class
// "kova-agent", each configured by the child of `agents` named like it.
//
// Everything here runs on the host thread during start-up and shutdown, when
// no fan-out runs. Every call into a plug-in is guarded: an exception is
// traced as an ERROR naming the plug-in, and the daemon goes on as if the call
// had returned false.
#include <exception>

#include "daemon/main.h"

// The values that tell the target and the monitor forms of one algorithm
// apart.
struct kovad::plugin_kind {
  const char* kind;       // "target" / "monitor", in trace lines
  const char* node_name;  // "targets" / "monitors"
  bexSmartPointer<IKIVConfigNode> kovad::*node;
  const char* class_name;
  const char* interface_name;
  uint32 missing_type_code;
  uint32 unknown_type_code;
  uint32 create_failed_code;
};

namespace {

// The trace of an exception that left a plug-in: "ERROR target <log> threw
// in RaiseAlert: text". The first few are traced one by one; a plug-in that
// keeps throwing is then traced once per this many failures.
constexpr uint64 kFailuresTracedEach = 10;
constexpr uint64 kFailureTraceInterval = 10000;

// Calls `call`; when it throws, calls `report` inside the handler (where
// listener_threw can look at the exception) and returns false.
template <typename Call, typename Report>
bool Guarded(Call&& call, Report&& report) noexcept {
  try {
    return call();
  } catch (...) {
    report();
    return false;
  }
}

}  // namespace

void kovad::listener_threw(const char* kind, const char* name, uint64& failures, const char* operation) noexcept {
  const uint64 count = ++failures;
  if (count > kFailuresTracedEach && count % kFailureTraceInterval != 0) return;
  try {
    const char* what = "an exception that is not a std::exception";
    std::string text;
    try {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
      what = text.c_str();
    } catch (...) {
    }
    if (count < kFailuresTracedEach) {
      kivDebug(m_debug_code, "ERROR %s <%s> threw in %s: %s", kind, name, operation, what);
    } else {
      kivDebug(m_debug_code, "ERROR %s <%s> threw in %s: %s (%llu failures so far; traced once per %llu from now on)",
               kind, name, operation, what, static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(kFailureTraceInterval));
    }
  } catch (...) {
    // Tracing itself failed (out of memory): nothing more can be said.
  }
}

void kovad::listener_threw(const char* kind, std::vector<__listener_info>& info, uint32 index,
                           const char* operation) noexcept {
  if (index < info.size()) {
    listener_threw(kind, info[index].name.c_str(), info[index].failures, operation);
  } else {
    uint64 failures = 0;
    listener_threw(kind, "?", failures, operation);
  }
}

namespace {

// Lifecycle calls come once each: their failures are always traced, however
// often the plug-in's notifications failed.
const char* NameOf(const std::vector<kovad::__listener_info>& info, uint32 index) {
  return index < info.size() ? info[index].name.c_str() : "?";
}

}  // namespace

// ---------------------------------------------------------------------------
// Targets and monitors

template <typename T>
bool kovad::init_listeners(const plugin_kind& kind, bexInterfaceArray<T>& list, std::vector<__listener_info>& info) {
  IKIVConfigNode* node = (this->*kind.node).get();
  kivStringArray names;
  if (node == nullptr || !node->GetChildNames(names)) {
    kivDebug(m_debug_code, "FAIL cannot enumerate child nodes of <%s>", kind.node_name);
    return false;
  }
  names.Sort(true);
  const uint32 n = names.GetCount();
  if (n == 0) {
    kivDebug(m_debug_code, "WARNING: There are no %ss defined in the config file!", kind.kind);
    return true;
  }
  bexSmartPointer<IKIVModuleManager> manager;
  kivGetModuleManager(&manager);
  for (uint32 i = 0; i < n; ++i) {
    const char* name = names[i];
    kivDebug(m_debug_code, "Initialising %s %u of %u - <%s>", kind.kind, i + 1, n, name);
    bexSmartPointer<IKIVConfigNode> child;
    if (!node->GetChildNode(name, &child)) {
      kivDebug(m_debug_code, "FAIL cannot open enumerated child node <%s>", name);
      return false;
    }
    kivString type;
    if (!child->GetString("type", type) || type.IsEmpty()) {
      kivDebug(m_debug_code, "FAIL 'type' attribute missing in %s <%s>", kind.kind, name);
      kivSetLastError(1, "kovad", kind.missing_type_code, name, "type");
      return false;
    }
    kivString cid;
    if (!manager->LookupComponent(kind.class_name, type, cid)) {
      kivDebug(m_debug_code, "FAIL %s type '%s' not recognised", kind.kind, type.c_str());
      kivSetLastError(1, "kovad", kind.unknown_type_code, name, type);
      return false;
    }
    bexSmartPointer<T> plugin;
    if (!manager->CreateComponent(cid, kind.interface_name, reinterpret_cast<void**>(&plugin))) {
      bexSmartPointer<IKIVErrorMessage> cause;
      kivGetLastError(&cause);
      kivDebug(m_debug_code, "FAILED to create KOVA %s component", kind.kind);
      bexSmartPointer<IKIVErrorBuilder> error;
      create_IKIVErrorBuilder(&error);
      error->SetError(cause.IsAttached() ? cause->GetErrorClass() : 3, "kovad", kind.create_failed_code);
      error->AddArgument(type);
      error->AddArgument(name);
      error->SetCause(cause.get());
      error->Commit();
      return false;
    }
    uint64 failures = 0;
    const bool ready = Guarded([&] { return plugin->Initialise(static_cast<IKOVADaemon*>(this), name, child.get()); },
                               [&] { listener_threw(kind.kind, name, failures, "Initialise"); });
    if (!ready) {
      kivDebug(m_debug_code, "FAILED initialising %s", kind.kind);
      return false;
    }
    list.Append(plugin.get());
    info.push_back({name, failures});
  }
  kivDebug(m_debug_code, "SUCCESS init_%ss()", kind.kind);
  return true;
}

template <typename T>
void kovad::kill_listeners(const char* kind, bexInterfaceArray<T>& list, std::vector<__listener_info>& info) {
  const uint32 n = list.GetCount();
  for (uint32 i = 0; i < n; ++i) {
    kivDebug(m_debug_code, "Shutting down %s %u of %u", kind, i + 1, n);
    uint64 once = 0;
    Guarded([&] { return list[i]->Shutdown(); }, [&] { listener_threw(kind, NameOf(info, i), once, "Shutdown"); });
  }
  list.Empty();
  info.clear();
}

bool kovad::init_targets() {
  kivDebugSeq seq(m_debug_code, "init_targets");
  static const plugin_kind kTargets = {"target", "targets", &kovad::m_targets_node, "kova-target", "IKOVATarget", 1, 2, 3};
  return init_listeners(kTargets, m_targets, m_target_info);
}

bool kovad::init_monitors() {
  kivDebugSeq seq(m_debug_code, "init_monitors");
  static const plugin_kind kMonitors = {"monitor",      "monitors", &kovad::m_monitors_node, "kova-monitor",
                                        "IKOVAMonitor", 21,         23,                      22};
  return init_listeners(kMonitors, m_monitors, m_monitor_info);
}

void kovad::activate_monitors() {
  kivDebugSeq seq(m_debug_code, "activate_monitors");
  const uint32 n = m_monitors.GetCount();
  for (uint32 i = 0; i < n; ++i) {
    kivDebug(m_debug_code, "Activating monitor %u of %u", i + 1, n);
    uint64 once = 0;
    Guarded([&] { return m_monitors[i]->Activate(); },
            [&] { listener_threw("monitor", NameOf(m_monitor_info, i), once, "Activate"); });
  }
}

void kovad::kill_monitors() {
  kivDebugSeq seq(m_debug_code, "kill_monitors");
  kill_listeners("monitor", m_monitors, m_monitor_info);
}

void kovad::kill_targets() {
  kivDebugSeq seq(m_debug_code, "kill_targets");
  kill_listeners("target", m_targets, m_target_info);
}

// ---------------------------------------------------------------------------
// Agents

bool kovad::init_agents() {
  kivDebugSeq seq(m_debug_code, "init_agents");
  bexSmartPointer<IKIVModuleManager> manager;
  kivGetModuleManager(&manager);
  bexSmartPointer<IKIVClass> cls;
  if (!manager.IsAttached() || !manager->GetClass("kova-agent", &cls)) {
    kivDebug(m_debug_code, "FAILED getting KOVA agents PCA class");
    return false;
  }
  kivStringArray klist;
  cls->GetComponentNames(klist);
  klist.Sort(true);
  const uint32 n = klist.GetCount();
  kivDebug(m_debug_code, "Found %u defined agents in PCA class... processing...", n);
  for (uint32 ix = 0; ix < n; ++ix) {
    const char* name = klist[ix];
    kivDebug(m_debug_code, "Processing agent %u of %u - '%s'", ix + 1, n, name);
    bexSmartPointer<IKIVConfigNode> node;
    if (!m_agents_node->GetChildNode(name, &node)) {
      kivDebug(m_debug_code, "WARNING: No configuration node for agent '%s'", name);
      if (!m_agents_node->CreateChildNode(name, &node)) {
        kivDebug(m_debug_code, "FAILED creating agent node <%s>", name);
        return false;
      }
      m_agents_node->Commit();
    }
    // A name the class listed always has an id; should it not, creating by
    // the id left from an earlier agent would start that agent a second
    // time with this one's node.
    kivString cid;
    if (!cls->LookupComponent(name, cid)) {
      kivDebug(m_debug_code, "WARNING: No component id for agent '%s', skipping", name);
      continue;
    }
    kivDebug(m_debug_code, "Creating agent '%s'", name);
    bexSmartPointer<IKOVAAgent> agent;
    if (!manager->CreateComponent(cid, "IKOVAAgent", reinterpret_cast<void**>(&agent))) {
      bexSmartPointer<IKIVErrorMessage> cause;
      kivGetLastError(&cause);
      kivDebug(m_debug_code, "FAILED creating agent component");
      bexSmartPointer<IKIVErrorBuilder> error;
      create_IKIVErrorBuilder(&error);
      error->SetError(cause.IsAttached() ? cause->GetErrorClass() : 3, "kovad", 4);
      error->AddArgument(name);
      error->SetCause(cause.get());
      error->Commit();
      return false;
    }
    kivDebug(m_debug_code, "Initialising agent");
    uint64 failures = 0;
    const bool ready = Guarded([&] { return agent->Initialise(static_cast<IKOVADaemon*>(this), node.get()); },
                               [&] { listener_threw("agent", name, failures, "Initialise"); });
    if (!ready) {
      kivDebug(m_debug_code, "Agent refused initialisation, skipping");
      continue;
    }
    kivDebug(m_debug_code, "Agent initialised successfully");
    m_agents.Append(agent.get());
    m_agent_info.push_back({name, failures});
  }
  kivDebug(m_debug_code, "Initialised %u agents", m_agents.GetCount());
  return true;
}

void kovad::activate_agents() {
  kivDebugSeq seq(m_debug_code, "activate_agents");
  const uint32 n = m_agents.GetCount();
  for (uint32 i = 0; i < n; ++i) {
    kivDebug(m_debug_code, "Activating agent %u of %u", i + 1, n);
    uint64 once = 0;
    Guarded([&] { return m_agents[i]->Activate(); },
            [&] { listener_threw("agent", NameOf(m_agent_info, i), once, "Activate"); });
  }
}

void kovad::kill_agents() {
  kivDebugSeq seq(m_debug_code, "kill_agents");
  kill_listeners("agent", m_agents, m_agent_info);
}
