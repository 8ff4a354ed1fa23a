// kovad: hosting the plug-ins. Targets and monitors are chosen by the
// configuration (one child node of `targets` or `monitors` each, whose `type`
// names the component); agents are every component of the class
// "kova-agent", each configured by the child of `agents` named like it.
//
// Everything here runs on the host thread during start-up and shutdown, when
// no fan-out runs. Every call into a plug-in is a plugin_call: marked for
// the crash report, watched for slowness, and guarded: an exception is
// traced as an ERROR naming the plug-in, and the daemon goes on as if the
// call had returned false. A plug-in that does not start is named with its
// component and module file in an ERROR (targets, monitors: start-up
// stops) or a WARNING (agents: the daemon goes on without it).
#include <exception>
#include <string>
#include <utility>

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

// Plug-in settings of kovad.conf [settings] and their defaults.
constexpr uint32 kDefaultTargetQueueLimit = 1024;
constexpr uint32 kDefaultSlowCallThresholdMs = 100;
constexpr uint32 kDefaultTargetDrainTimeoutMs = 5000;

// The text of the thread's last error, or "no reason given".
std::string DescribeCause(IKIVErrorMessage* cause) {
  if (cause == nullptr) return "no reason given";
  kivString text;
  cause->Describe(text);
  return text.IsEmpty() ? std::string("no reason given") : std::string(text.c_str());
}

}  // namespace

void kovad::listener_threw(const char* kind, const char* name, uint64& failures, const char* operation) noexcept {
  try {
    const std::string label = std::string(kind) + " <" + name + ">";
    trace_listener_threw(m_debug_code, label.c_str(), failures, operation);
  } catch (...) {
    trace_listener_threw(m_debug_code, kind, failures, operation);
  }
}

namespace {

// A [settings] value, or `fallback` when it is absent or not a uint32 (the
// configuration store has traced why).
uint32 ReadSetting(IKIVConfigNode* settings, const char* key, uint32 fallback) {
  uint32 value = fallback;
  if (settings == nullptr || !settings->GetUInt32(key, value)) return fallback;
  return value;
}

}  // namespace

void kovad::read_plugin_settings() {
  IKIVConfigNode* settings = m_settings_node.get();
  m_target_queue_limit = ReadSetting(settings, "target-queue-limit", kDefaultTargetQueueLimit);
  if (m_target_queue_limit == 0) {
    kivDebug(m_debug_code, "WARNING: kovad.conf [settings] target-queue-limit must be at least 1; using %u",
             kDefaultTargetQueueLimit);
    m_target_queue_limit = kDefaultTargetQueueLimit;
  }
  m_slow_call_threshold =
      std::chrono::milliseconds(ReadSetting(settings, "slow-call-threshold-ms", kDefaultSlowCallThresholdMs));
  m_target_drain_timeout =
      std::chrono::milliseconds(ReadSetting(settings, "target-drain-timeout-ms", kDefaultTargetDrainTimeoutMs));
}

std::shared_ptr<plugin_info> kovad::new_plugin_info(const char* kind, const char* name, const char* cid) {
  try {
    kivString module_file;
    bexSmartPointer<IKIVModuleManager> manager;
    if (kivGetModuleManager(&manager)) manager->GetComponentModule(cid, module_file);
    auto info = std::make_shared<plugin_info>(kind, name, cid, module_file.c_str());
    m_plugin_identities.push_back(info);
    return info;
  } catch (const std::exception& e) {
    kivDebug(m_debug_code, "ERROR %s <%s> (component %s): %s", kind, name, cid, e.what());
    return nullptr;
  }
}

template <typename Call>
bool kovad::host_call(plugin_list& info, uint32 index, const char* operation, Call&& call) {
  if (index < info.size() && info[index]) {
    return plugin_call(m_debug_code, *info[index], operation, std::forward<Call>(call));
  }
  plugin_info unknown("plug-in", "?", "", "");
  return plugin_call(m_debug_code, unknown, operation, std::forward<Call>(call));
}

// ---------------------------------------------------------------------------
// Targets and monitors

template <typename T>
bool kovad::init_listeners(const plugin_kind& kind, bexInterfaceArray<T>& list, plugin_list& info) {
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
    std::shared_ptr<plugin_info> identity = new_plugin_info(kind.kind, name, cid);
    if (!identity) return false;
    bexSmartPointer<T> plugin;
    if (!manager->CreateComponent(cid, kind.interface_name, reinterpret_cast<void**>(&plugin))) {
      bexSmartPointer<IKIVErrorMessage> cause;
      kivGetLastError(&cause);
      kivDebug(m_debug_code, "FAILED to create KOVA %s component", kind.kind);
      kivDebug(m_debug_code, "ERROR %s could not be created: %s; the daemon does not start", identity->label.c_str(),
               DescribeCause(cause.get()).c_str());
      bexSmartPointer<IKIVErrorBuilder> error;
      create_IKIVErrorBuilder(&error);
      error->SetError(cause.IsAttached() ? cause->GetErrorClass() : 3, "kovad", kind.create_failed_code);
      error->AddArgument(type);
      error->AddArgument(name);
      error->SetCause(cause.get());
      error->Commit();
      return false;
    }
    const bool ready = plugin_call(m_debug_code, *identity, "Initialise", [&] {
      return plugin->Initialise(static_cast<IKOVADaemon*>(this), name, child.get());
    });
    if (!ready) {
      kivDebug(m_debug_code, "FAILED initialising %s", kind.kind);
      kivDebug(m_debug_code, "ERROR %s: Initialise %s; the daemon does not start", identity->label.c_str(),
               identity->failures != 0 ? "threw" : "returned false");
      return false;
    }
    list.Append(plugin.get());
    info.push_back(std::move(identity));
  }
  kivDebug(m_debug_code, "SUCCESS init_%ss()", kind.kind);
  return true;
}

template <typename T>
void kovad::kill_listeners(const char* kind, bexInterfaceArray<T>& list, plugin_list& info) {
  const uint32 n = list.GetCount();
  for (uint32 i = 0; i < n; ++i) {
    kivDebug(m_debug_code, "Shutting down %s %u of %u", kind, i + 1, n);
    if (i < info.size() && info[i] == nullptr) continue;  // left to its own thread, see drain_target_queues
    // Lifecycle calls come once each: their failures are always traced,
    // however often the plug-in's notifications failed.
    if (i < info.size()) info[i]->failures = 0;
    host_call(info, i, "Shutdown", [&] { return list[i]->Shutdown(); });
  }
  list.Empty();
  info.clear();
}

bool kovad::init_targets() {
  kivDebugSeq seq(m_debug_code, "init_targets");
  // Every plug-in call from here on is watched, the host thread's and the
  // worker's.
  read_plugin_settings();
  m_watchdog.Start(m_slow_call_threshold);
  m_watchdog.Watch(&t_kivCall);
  static const plugin_kind kTargets = {"target", "targets", &kovad::m_targets_node, "kova-target", "IKOVATarget", 1, 2, 3};
  return init_listeners(kTargets, m_targets, m_target_info) && start_target_queues();
}

bool kovad::start_target_queues() {
  m_target_queues.resize(m_targets.GetCount());
  for (uint32 i = 0; i < m_targets.GetCount(); ++i) {
    if (m_target_queues[i]) continue;
    try {
      m_target_queues[i] =
          std::make_unique<target_queue>(m_targets[i], m_target_info[i], m_target_queue_limit, m_debug_code);
    } catch (const std::exception& e) {
      kivDebug(m_debug_code, "ERROR %s: no memory for its alert queue: %s", m_target_info[i]->label.c_str(), e.what());
      m_target_queues.resize(i);
      return false;
    }
    if (!m_target_queues[i]->Start(&m_watchdog)) {
      m_target_queues.resize(i);
      return false;
    }
  }
  return true;
}

void kovad::drain_target_queues() {
  const auto deadline = target_queue::clock_t::now() + m_target_drain_timeout;
  // Every queue is closed before any is waited for, so they drain together
  // within the one deadline.
  for (auto& queue : m_target_queues) {
    if (queue) queue->Close();
  }
  for (uint32 i = 0; i < m_target_queues.size(); ++i) {
    if (m_target_queues[i] && !m_target_queues[i]->Drain(deadline) && i < m_target_info.size()) {
      m_target_info[i].reset();  // its thread keeps it; kill_listeners skips it
    }
  }
  m_target_queues.clear();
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
    host_call(m_monitor_info, i, "Activate", [&] { return m_monitors[i]->Activate(); });
  }
}

void kovad::kill_monitors() {
  kivDebugSeq seq(m_debug_code, "kill_monitors");
  kill_listeners("monitor", m_monitors, m_monitor_info);
}

void kovad::kill_targets() {
  kivDebugSeq seq(m_debug_code, "kill_targets");
  drain_target_queues();
  kill_listeners("target", m_targets, m_target_info);
  // The last plug-in calls are over.
  m_watchdog.Unwatch(&t_kivCall);
  m_watchdog.Stop();
  m_plugin_identities.clear();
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
    std::shared_ptr<plugin_info> identity = new_plugin_info("agent", name, cid);
    if (!identity) return false;
    bexSmartPointer<IKOVAAgent> agent;
    if (!manager->CreateComponent(cid, "IKOVAAgent", reinterpret_cast<void**>(&agent))) {
      bexSmartPointer<IKIVErrorMessage> cause;
      kivGetLastError(&cause);
      kivDebug(m_debug_code, "FAILED creating agent component");
      kivDebug(m_debug_code, "ERROR %s could not be created: %s; the daemon does not start", identity->label.c_str(),
               DescribeCause(cause.get()).c_str());
      bexSmartPointer<IKIVErrorBuilder> error;
      create_IKIVErrorBuilder(&error);
      error->SetError(cause.IsAttached() ? cause->GetErrorClass() : 3, "kovad", 4);
      error->AddArgument(name);
      error->SetCause(cause.get());
      error->Commit();
      return false;
    }
    kivDebug(m_debug_code, "Initialising agent");
    const bool ready = plugin_call(m_debug_code, *identity, "Initialise",
                                   [&] { return agent->Initialise(static_cast<IKOVADaemon*>(this), node.get()); });
    if (!ready) {
      kivDebug(m_debug_code, "Agent refused initialisation, skipping");
      kivDebug(m_debug_code, "WARNING: %s: Initialise %s; the agent does not run", identity->label.c_str(),
               identity->failures != 0 ? "threw" : "returned false");
      continue;
    }
    kivDebug(m_debug_code, "Agent initialised successfully");
    m_agents.Append(agent.get());
    m_agent_info.push_back(std::move(identity));
  }
  kivDebug(m_debug_code, "Initialised %u agents", m_agents.GetCount());
  return true;
}

void kovad::activate_agents() {
  kivDebugSeq seq(m_debug_code, "activate_agents");
  const uint32 n = m_agents.GetCount();
  for (uint32 i = 0; i < n; ++i) {
    kivDebug(m_debug_code, "Activating agent %u of %u", i + 1, n);
    host_call(m_agent_info, i, "Activate", [&] { return m_agents[i]->Activate(); });
  }
}

void kovad::kill_agents() {
  kivDebugSeq seq(m_debug_code, "kill_agents");
  kill_listeners("agent", m_agents, m_agent_info);
}
