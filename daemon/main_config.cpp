// kovad: the shared services and the configuration file kovad.conf.
#include "daemon/main.h"

namespace {

constexpr uint32 kDefaultDownlinkNodeLimit = 10000;

}  // namespace

// Makes the shared thread pool, timer pool and I/O manager available, and loads kovad.conf into
// one member for each of its six sections, which steps such as init_downlinks read. load_config
// relies on init_subnode to create a section that is not there, so an incomplete file is filled in
// rather than refused. Each method traces its first failure and returns false.
bool kovad::init_infrastructure() {
  kivDebugSeq seq(m_debug_code, "init_infrastructure");
  if (!kivCheckInitThreadPool()) {
    kivDebug(m_debug_code, "FAILED cannot get shared thread pool!");
    return false;
  }
  if (!kivCheckInitTimerPool()) {
    kivDebug(m_debug_code, "FAILED cannot get shared timer pool");
    return false;
  }
  if (!kivCheckInitIoManager()) {
    kivDebug(m_debug_code, "FAILED cannot get shared I/O manager");
    return false;
  }
  return true;
}

bool kovad::load_config() {
  kivDebugSeq seq(m_debug_code, "load_config");
  m_config.Clear();
  if (!kivOpenSystemConfigFile("kovad.conf", &m_config)) {
    kivDebug(m_debug_code, "FAILED cannot open config file");
    return false;
  }
  struct Node {
    const char* name;
    bexSmartPointer<IKIVConfigNode> kovad::*member;
  };
  static const Node kNodes[] = {
      {"settings", &kovad::m_settings_node}, {"targets", &kovad::m_targets_node},
      {"monitors", &kovad::m_monitors_node}, {"agents", &kovad::m_agents_node},
      {"uplinks", &kovad::m_uplinks_node},   {"downlinks", &kovad::m_downlinks_node},
  };
  for (const Node& node : kNodes) {
    bexSmartPointer<IKIVConfigNode>& member = this->*node.member;
    member.Clear();
    if (!init_subnode(node.name, &member)) return false;
  }
  m_downlink_node_limit = kDefaultDownlinkNodeLimit;
  if (!m_settings_node->GetUInt32("max-downlink-nodes", m_downlink_node_limit)) {
    m_downlink_node_limit = kDefaultDownlinkNodeLimit;
  }
  if (m_downlink_node_limit == 0) {
    kivDebug(m_debug_code, "WARNING: kovad.conf [settings] max-downlink-nodes must be at least 1; using %u",
             kDefaultDownlinkNodeLimit);
    m_downlink_node_limit = kDefaultDownlinkNodeLimit;
  }
  if (m_config->HasChildNode("ipc")) {
    kivDebug(m_debug_code, "WARNING: Deleting legacy <ipc> node");
    m_config->DeleteChildNode("ipc");
    m_config->Commit();
  }
  return true;
}

bool kovad::init_subnode(const char* name, IKIVConfigNode** out) {
  kivDebugSeq seq(m_debug_code, "init_subnode", "name=%s", name);
  // Holds the node for this call only; the caller gets a reference of its own at the end, and on
  // failure nothing is written to *out.
  bexSmartPointer<IKIVConfigNode> node;
  if (!m_config->GetChildNode(name, &node)) {
    kivDebug(m_debug_code, "WARNING: Cannot get <%s> subnode, creating...", name);
    if (!m_config->CreateChildNode(name, &node)) {
      kivDebug(m_debug_code, "FAIL cannot create missing subnode <%s>", name);
      return false;
    }
    if (!m_config->Commit()) {
      kivDebug(m_debug_code, "FAIL cannot commit updated config file");
      return false;
    }
    kivDebug(m_debug_code, "New child node <%s> created OK", name);
  }
  *out = node.AddRef();
  return true;
}
