// Fleet.
#include "tests/fleet/fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "kovacore/packets.h"
#include "system/kiv.h"
#include "system/kova_alert.h"
#include "system/kova_endpoints.h"
#include "system/template/bexSmartPointer.h"

namespace kova_fleet {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Builds and judges a tree of daemons. The constructor lays out nodes, ports and folders; Start
// writes the configurations, launches the processes and fills one model per leaf; MaintainSources
// then tries to connect a client to each live leaf and publish its model there. ChangeSome alters
// model and daemon together, so the models are the reference that Check holds against a snapshot
// of the root. TakeSnapshot reads a daemon through a new viewer until its own marker comes back.
// One index ties nodes_ and sources_ together: root 0, then the middles, then the leaves. StopAll
// discards the sources with their models.
constexpr const char* kMarkerPrefix = "fleet-marker-";
constexpr const char* kDataContainer = "app";

// Both ends of a link derive the password from the child's ident, so the parent's downlink section
// and the child's uplink section agree without any shared table.
std::string Password(const std::string& ident) { return "fleet-pw-" + ident; }

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string AttributeName(int i) { return "v" + std::to_string(i); }

// Callers keep the result in a local variable for the length of the send, because the send
// functions get only the raw pointer from get().
bexSmartPointer<IKIVVariant> Unsigned(uint64_t value) {
  bexSmartPointer<IKIVVariant> v;
  create_IKIVVariant(&v);
  v->SetUnsigned(value);
  return v;
}

// "@leaf-17.app" -> 17 for the prefix "@leaf-"; -1 when the path is not
// under such a node.
int NodeNumber(const std::string& path, const std::string& prefix) {
  // rfind with position 0 matches only at the very start, so the prefix deeper inside a path does
  // not count.
  if (path.rfind(prefix, 0) != 0) return -1;
  // A path without a dot is the node itself: "@leaf-17" gives 17 just as "@leaf-17.app" does.
  size_t end = path.find('.', prefix.size());
  const std::string digits = path.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  // stoi would throw on an empty string and would read "1x" as 1; both are turned into -1 here.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

}  // namespace

// With 16 reachable leaves of 20 attributes and leaf 3 absent, this reads "expected 320, missing
// 20, wrong 0, stale 0, status wrong 0 (leaf-3 absent)".
std::string CheckResult::Describe() const {
  if (!ok) return "no snapshot of the root" + (why.empty() ? std::string() : ": " + why);
  std::ostringstream out;
  out << "expected " << expected << ", missing " << missing << ", wrong " << wrong << ", stale " << stale
      << ", status wrong " << status_wrong;
  if (!culprits.empty()) {
    out << " (";
    for (size_t i = 0; i < culprits.size(); ++i) out << (i ? ", " : "") << culprits[i];
    out << ")";
  }
  return out.str();
}

namespace {

// True when a listening socket could take `port` on loopback right now.
bool CanBind(uint16_t port) {
  // The probe socket is closed again at once, so the answer holds only for this moment and
  // reserves nothing; PickFreePort remembers what it gave out for that reason.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A port the kernel picks for a listener on port 0: from the ephemeral range.
uint16_t EphemeralPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Stays 0 when bind or getsockname fails. WriteConfig reads port 0 as "no TCP listener".
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

}  // namespace

// A fleet binds its listening ports again after every kill and restart,
// for the whole run. A port from the kernel's ephemeral range can be taken
// meanwhile by any outgoing connection on the machine (the fleet's own
// leaves make hundreds), and the restarted daemon then cannot listen; so
// ports are drawn below that range, each once per process.
uint16_t PickFreePort() {
  // Keeps two nodes of one fleet from drawing the same port: the constructor picks all ports
  // before any daemon has bound one, so CanBind alone would accept a repeat.
  static std::set<uint16_t> handed_out;
  static std::mt19937 rng(std::random_device{}());
  constexpr int kFirst = 20000;
  int ephemeral_low = 32768;
  int ephemeral_high = 60999;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  // A failed read can leave zero in the variable, so the default is put back before it is used as
  // the upper bound.
  if (!(range >> ephemeral_low >> ephemeral_high)) ephemeral_low = 32768;
  // At least 1000 candidates are required, otherwise the draw is skipped. With a low end of 32768
  // the draw covers 20000 to 32767, which is 12768 ports.
  if (ephemeral_low - kFirst >= 1000) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      const auto port = static_cast<uint16_t>(kFirst + static_cast<int>(rng() % (ephemeral_low - kFirst)));
      if (handed_out.count(port) != 0 || !CanBind(port)) continue;
      handed_out.insert(port);
      return port;
    }
  }
  return EphemeralPort();  // no room below the ephemeral range
}

// Fails with `why` set when a connection, the marker or the deadline fails. The containers
// gathered until then stay in the result, so a caller must look at `ok` before reading them.
CacheSnapshot TakeSnapshot(const std::string& socket, milliseconds timeout) {
  CacheSnapshot snap;
  kivIpcClient viewer;
  if (!viewer.ConnectUnix(socket.c_str()) || !viewer.Open(kKovaViewerEndpoint)) {
    snap.why = std::string("viewer: ") + viewer.GetError().Describe().c_str();
    return snap;
  }
  // The replay of a new viewer is queued while it is activated; a marker
  // written afterwards through a source arrives after the whole replay.
  static uint64_t counter = 0;
  // The process id and the counter make the name unique among concurrent processes and repeated
  // calls, so a marker left by an earlier snapshot cannot end this one too soon.
  const std::string marker = kMarkerPrefix + std::to_string(::getpid()) + "-" + std::to_string(++counter);
  kivIpcClient source;
  if (!source.ConnectUnix(socket.c_str()) || !source.Open(kKovaSourceEndpoint)) {
    snap.why = std::string("source: ") + source.GetError().Describe().c_str();
    return snap;
  }
  bexSmartPointer<IKIVVariant> done = Unsigned(1);
  if (!kovaSendDropContainer(source, marker) || !kovaSendSetAttribute(source, marker, "done", done.get()) ||
      !source.Flush()) {
    snap.why = std::string("marker: ") + source.GetError().Describe().c_str();
    return snap;
  }
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Worked out anew in each round, so a steady stream of packets cannot stretch the timeout.
    // Less than one millisecond left rounds down to 0 and ends the wait.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      snap.why = "the marker did not come back in time (" + std::to_string(snap.containers.size()) +
                 " containers seen; source " + (source.IsConnected() ? "connected" : "closed: ") +
                 source.GetError().Describe().c_str() + "; viewer " + viewer.GetError().Describe().c_str() + ")";
      std::fprintf(stderr, "snapshot of %s failed: %s\n", socket.c_str(), snap.why.c_str());
      return snap;
    }
    uint32 number = 0;
    std::span<const uint8> data;
    const kivIpcReceiveStatus status = viewer.Receive(static_cast<int>(left), number, data);
    if (status == kivIpcReceiveStatus::kClosed) {
      snap.why = std::string("viewer closed: ") + viewer.GetError().Describe().c_str();
      return snap;
    }
    // Without a packet the loop goes back to the deadline test, which decides whether to wait
    // again.
    if (status != kivIpcReceiveStatus::kPacket) continue;
    kivString path, name;
    switch (number) {
      case 1:  // CreateContainer
        // Indexing alone adds an empty container, and keeps the attributes of one that is already
        // there.
        if (kovaDecodePathPacket(data, path)) snap.containers[path.c_str()];
        break;
      case 2: {  // DeleteContainer: the container and its subtree
        if (!kovaDecodePathPacket(data, path)) break;
        const std::string p = path.c_str();
        auto it = snap.containers.lower_bound(p);
        while (it != snap.containers.end() &&
               (it->first == p || (it->first.size() > p.size() && it->first.compare(0, p.size(), p) == 0 &&
                                   it->first[p.size()] == '.'))) {
          it = snap.containers.erase(it);
        }
        break;
      }
      case 3: {  // SetAttribute
        bexSmartPointer<IKIVVariant> v;
        create_IKIVVariant(&v);
        if (!kovaDecodeSetAttributePacket(data, path, name, v.get())) break;
        // Everything replayed before the marker has been applied by now. The marker's own
        // container is erased so that the caller sees only the daemon's data.
        if (marker == path.c_str() && std::string(name.c_str()) == "done") {
          snap.containers.erase(marker);
          snap.ok = true;
          return snap;
        }
        kivString text;
        v->Format(text);
        // Values are kept as text; Check and CheckLeaf compare them with std::to_string of the
        // model's number.
        snap.containers[path.c_str()][name.c_str()] = text.c_str();
        break;
      }
      case 4:  // DeleteAttribute
        if (kovaDecodePathNamePacket(data, path, name)) {
          // Looked up with find, since indexing would bring an empty container into being for a
          // path the snapshot does not hold.
          auto it = snap.containers.find(path.c_str());
          if (it != snap.containers.end()) it->second.erase(name.c_str());
        }
        break;
      default:
        break;
    }
  }
}

// The order in which nodes are added fixes their indices, and Check computes indices from idents
// by the same layout: root 0, middles from 1, leaves from 1 + middles.
Fleet::Fleet(FleetOptions options) : options_(std::move(options)) {
  Node& root = nodes_.emplace_back();
  root.role = Role::kRoot;
  root.ident = "root";
  for (int m = 0; m < options_.middles; ++m) {
    Node& mid = nodes_.emplace_back();
    mid.role = Role::kMiddle;
    mid.ident = "mid-" + std::to_string(m);
    mid.parent = 0;
  }
  for (int l = 0; l < options_.leaves; ++l) {
    Node& leaf = nodes_.emplace_back();
    leaf.role = Role::kLeaf;
    leaf.ident = "leaf-" + std::to_string(l);
    // Leaves are dealt out in turn. With 3 middles, leaf-7 has index 11 and parent 1 + 7 % 3 = 2,
    // which is mid-1.
    leaf.parent = 1 + (options_.middles > 0 ? l % options_.middles : 0);
  }
  for (auto& node : nodes_) {
    node.dir = options_.work_dir + "/" + node.ident;
    node.socket = node.dir + "/run/" + kKovaLocalEndpoint + ".sock";
    // Ports are drawn here, before any configuration is written, because a child's uplink section
    // needs its parent's port. They stay fixed for the node's life, so children find a restarted
    // parent again.
    if (node.role != Role::kLeaf) node.port = PickFreePort();
  }
}

Fleet::~Fleet() {
  // The clients go first, so their connections are closed from this side before the daemons are
  // killed.
  sources_.clear();
  for (auto& node : nodes_) node.process.Kill();
}

std::vector<int> Fleet::Indices(Role role) const {
  std::vector<int> out;
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].role == role) out.push_back(static_cast<int>(i));
  }
  return out;
}

bool Fleet::WriteConfig(int index) {
  const Node& node = nodes_[index];
  // Existing folders are accepted; any other failure throws instead of setting error_.
  std::filesystem::create_directories(node.dir + "/etc");
  std::filesystem::create_directories(node.dir + "/run");
  std::filesystem::create_directories(node.dir + "/modules");
  std::ostringstream conf;
  conf << "[settings]\n";
  if (node.port != 0) {
    conf << "ip-enabled = true\nip-port = " << node.port << "\n";
  } else {
    conf << "ip-enabled = false\n";
  }
  // The extra lines must come before the next section header to count as [settings]; the newline
  // that follows ends a last line without one.
  conf << options_.settings;
  conf << "\n[targets]\n[monitors]\n[agents]\n[uplinks]\n";
  if (node.parent >= 0) {
    const Node& up = nodes_[node.parent];
    conf << "\n[uplinks.up]\nhostname = \"127.0.0.1\"\nport = " << up.port << "\nident = \"" << node.ident
         << "\"\npassword = \"" << Password(node.ident) << "\"\n";
  }
  conf << "\n[downlinks]\n";
  for (const Node& child : nodes_) {
    // Nodes are compared by address because only the reference is at hand here. A leaf has no
    // children and gets an empty [downlinks] section.
    if (child.parent >= 0 && &nodes_[child.parent] == &node) {
      conf << "\n[downlinks." << child.ident << "]\npassword = \"" << Password(child.ident) << "\"\n";
    }
  }
  std::ostringstream kiv;
  kiv << "[ipc]\nheartbeat-seconds = " << options_.heartbeat_seconds
      << "\nidle-timeout-seconds = " << options_.idle_timeout_seconds << "\n";
  if (!WriteText(node.dir + "/etc/kovad.conf", conf.str()) || !WriteText(node.dir + "/etc/kiv.conf", kiv.str())) {
    error_ = "cannot write the configuration of " + node.ident;
    return false;
  }
  // The configuration holds passwords: private to its owner.
  std::filesystem::permissions(node.dir + "/etc/kovad.conf", std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write);
  return true;
}

std::vector<std::string> Fleet::Argv(int index) const {
  const Node& node = nodes_[index];
  // No plug-in modules: the fleet compares exactly what its sources wrote.
  std::vector<std::string> argv{options_.bin_dir + "/kovad", "--config-dir", node.dir + "/etc",
                                "--run-dir",                 node.dir + "/run",   "--module-path",
                                node.dir + "/modules"};
  if (node.role == Role::kRoot && !options_.root_trace.empty()) {
    argv.insert(argv.end(), {"--trace", options_.root_trace, "--trace-file", node.dir + "/trace.log"});
  }
  return argv;
}

// Probes the local socket until it answers a hello. The deadline is tested only between probes, so
// the last one can run past it.
bool Fleet::WaitReady(int index, milliseconds timeout) {
  Node& node = nodes_[index];
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    kivIpcClientOptions quick;
    // A short limit per probe lets the loop return to the exit test and the deadline when a daemon
    // accepts but does not answer.
    quick.timeout_ms = 2000;
    kivIpcClient probe(quick);
    if (probe.ConnectUnix(node.socket.c_str()) && probe.Hello(kKovaViewerEndpoint, 2, 2)) return true;
    // A daemon that died, for instance over its configuration, is reported at once instead of
    // after the full timeout.
    if (node.process.Exited()) {
      error_ = node.ident + " exited with status " + std::to_string(node.process.exit_status()) + " (see " +
               node.dir + "/kovad.log)";
      return false;
    }
    std::this_thread::sleep_for(milliseconds(20));
  }
  error_ = node.ident + " did not accept connections in time (see " + node.dir + "/kovad.log)";
  return false;
}

// On failure the daemons already started keep running until StopAll or the destructor. Success
// means that each daemon answered, not that each source is connected: MaintainSources retries
// those on later calls.
bool Fleet::Start() {
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!WriteConfig(static_cast<int>(i))) return false;
  }
  // Upstream first, so that most children find their parent at their first
  // attempt; the rest is their connectors' own work.
  for (size_t i = 0; i < nodes_.size(); ++i) {
    Node& node = nodes_[i];
    if (!node.process.Start(Argv(static_cast<int>(i)), node.dir + "/kovad.log")) {
      error_ = "cannot start " + node.ident;
      return false;
    }
  }
  for (size_t i = 0; i < nodes_.size(); ++i) {
    if (!WaitReady(static_cast<int>(i), std::chrono::seconds(60))) return false;
  }
  for (int leaf : Indices(Role::kLeaf)) {
    sources_[leaf].model.assign(static_cast<size_t>(options_.attributes), 0);
    // First values differ from leaf to leaf, so data shown under the wrong leaf is noticed: with
    // up to 1000 attributes, leaf index 4 and attribute 7 give 4007, and index 5 gives 5007.
    for (int a = 0; a < options_.attributes; ++a) sources_[leaf].model[a] = static_cast<uint64_t>(leaf) * 1000 + a;
  }
  MaintainSources();
  return true;
}

// Reverse index order stops leaves, then middles, then the root. The timeout applies to each
// daemon in turn, so the total can be many times as long. Daemons that are already down are not
// counted.
int Fleet::StopAll(milliseconds timeout) {
  sources_.clear();
  int bad = 0;
  for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
    if (it->process.running() && it->process.Terminate(timeout) != 0) ++bad;
  }
  return bad;
}

bool Fleet::Restart(int index) {
  Node& node = nodes_[index];
  node.process.Kill();
  node.stopped = false;
  // Only the connection is dropped; the model stays and is published again below. The role test
  // keeps indexing from adding a source for the root or a middle, which MaintainSources would then
  // try to serve.
  if (node.role == Role::kLeaf) sources_[index].client.reset();
  if (!node.process.Start(Argv(index), node.dir + "/kovad.log")) {
    error_ = "cannot start " + node.ident;
    return false;
  }
  if (!WaitReady(index, std::chrono::seconds(60))) return false;
  MaintainSources();
  return true;
}

void Fleet::Stop(int index) {
  nodes_[index].process.Stop();
  // The process still counts as running while suspended; this flag is what makes live() false, so
  // Check expects nothing from the nodes behind it.
  nodes_[index].stopped = true;
}

void Fleet::Continue(int index) {
  nodes_[index].process.Continue();
  nodes_[index].stopped = false;
}

// Needs a connected client in the source. It stops at the first failed send; MaintainSources then
// drops the client, so the next call sends the whole model again.
bool Fleet::Publish(int leaf) {
  Source& source = sources_[leaf];
  kivIpcClient& client = *source.client;
  if (!kovaSendCreateContainer(client, kDataContainer)) return false;
  for (int a = 0; a < options_.attributes; ++a) {
    bexSmartPointer<IKIVVariant> v = Unsigned(source.model[a]);
    if (!kovaSendSetAttribute(client, kDataContainer, AttributeName(a), v.get())) return false;
  }
  return client.Flush();
}

void Fleet::MaintainSources() {
  for (auto& [leaf, source] : sources_) {
    Node& node = nodes_[leaf];
    if (source.client && source.client->IsConnected()) {
      uint32 number = 0;
      std::span<const uint8> data;
      // Drains what has arrived without waiting. The drain can also discover that the peer has
      // closed, hence the second IsConnected test.
      while (source.client->Receive(0, number, data) == kivIpcReceiveStatus::kPacket) {
      }
      if (source.client->IsConnected()) continue;
    }
    source.client.reset();
    if (!node.live()) continue;
    auto client = std::make_unique<kivIpcClient>();
    // A failed connection is no error here: the source stays without a client and the next call
    // tries again.
    if (!client->ConnectUnix(node.socket.c_str()) || !client->Open(kKovaSourceEndpoint)) continue;
    source.client = std::move(client);
    if (!Publish(leaf)) source.client.reset();
  }
}

int Fleet::ChangeSome(int count, std::mt19937_64& rng) {
  std::vector<int> ready;
  for (auto& [leaf, source] : sources_) {
    // Filled in index order, so the same generator state picks the same leaf as long as the same
    // leaves are ready.
    if (source.client && source.client->IsConnected() && nodes_[leaf].live()) ready.push_back(leaf);
  }
  if (ready.empty() || options_.attributes == 0) return 0;
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    const int leaf = ready[rng() % ready.size()];
    const int a = static_cast<int>(rng() % static_cast<uint64_t>(options_.attributes));
    Source& source = sources_[leaf];
    // The growing generation makes each new value differ from the last one, and the low 20 bits
    // hold the attribute: generation 1 and attribute 5 give 1048581. The model changes before the
    // send, so a value whose send fails still goes out when the source is published again.
    source.model[a] = (generation_++ << 20) | static_cast<uint64_t>(a);
    bexSmartPointer<IKIVVariant> v = Unsigned(source.model[a]);
    if (kovaSendSetAttribute(*source.client, kDataContainer, AttributeName(a), v.get())) ++sent;
  }
  return sent;
}

void Fleet::SyncSources() {
  for (auto& [leaf, source] : sources_) {
    if (source.client && source.client->IsConnected()) source.client->Flush();
  }
  // A snapshot of each leaf would prove the writes were taken; the marker
  // of the root's own snapshot already waits behind everything queued at
  // the root, and the leaves' queues are short, so a flush is enough here.
}

// The walk includes the leaf and the root themselves: index 11 in the example of the constructor
// visits 11, 2 and 0. Check also calls it for middles.
bool Fleet::Reachable(int leaf) const {
  for (int i = leaf; i >= 0; i = nodes_[i].parent) {
    if (!nodes_[i].live()) return false;
  }
  return true;
}

void Fleet::Blame(CheckResult& result, const std::string& what) {
  if (result.culprits.size() < 6) result.culprits.push_back(what);
}

CheckResult Fleet::Check() {
  CheckResult result;
  // With the root down or suspended, the result keeps ok false and an empty `why`.
  if (!root().live()) return result;
  const CacheSnapshot snap = TakeSnapshot(root().socket, std::chrono::seconds(30));
  if (!snap.ok) {
    result.why = snap.why;
    return result;
  }
  // From here ok means only that the comparison took place; converged() also needs the counts to
  // be zero.
  result.ok = true;
  // Points into snap.containers, which is const and outlives the map, so nothing is copied.
  std::map<int, const std::map<std::string, std::string>*> data;
  for (const auto& [path, attributes] : snap.containers) {
    // Searched for anywhere in the path, because a marker written at a leaf can show at the root
    // behind that leaf's prefix.
    if (path.find(kMarkerPrefix) != std::string::npos) continue;
    const int leaf_number = NodeNumber(path, "@leaf-");
    const int mid_number = NodeNumber(path, "@mid-");
    if (leaf_number >= 0) {
      const int index = 1 + options_.middles + leaf_number;
      if (index >= static_cast<int>(nodes_.size()) || !Reachable(index)) {
        // The container itself counts as one entry: a leftover with 20 attributes adds 21.
        result.stale += 1 + attributes.size();
        Blame(result, path + " stale");
        continue;
      }
      if (path == "@leaf-" + std::to_string(leaf_number) + "." + kDataContainer) data[index] = &attributes;
    } else if (mid_number >= 0) {
      const int index = 1 + mid_number;
      if (index >= static_cast<int>(nodes_.size()) || !Reachable(index)) {
        result.stale += 1 + attributes.size();
        Blame(result, path + " stale");
      }
    }
  }
  for (const auto& [leaf, source] : sources_) {
    // An unreachable leaf is expected to have vanished from the root; whatever is left of it was
    // counted as stale above.
    if (!Reachable(leaf)) continue;
    result.expected += source.model.size();
    // Lets the leaf be named once below, however many of its attributes are off.
    const size_t bad_before = result.missing + result.wrong;
    auto it = data.find(leaf);
    for (int a = 0; a < options_.attributes; ++a) {
      // Without the leaf's container, each of its attributes counts as missing.
      if (it == data.end()) {
        ++result.missing;
        continue;
      }
      auto value = it->second->find(AttributeName(a));
      if (value == it->second->end()) {
        ++result.missing;
      } else if (value->second != std::to_string(source.model[a])) {
        ++result.wrong;
      }
    }
    // More attributes than the model has are leftovers: 22 at the root against 20 in the model add
    // 2.
    if (it != data.end() && it->second->size() > source.model.size()) {
      result.stale += it->second->size() - source.model.size();
    }
    if (result.missing + result.wrong != bad_before) {
      Blame(result, nodes_[leaf].ident + (it == data.end() ? " absent" : " differs"));
    }
  }
  for (int mid : Indices(Role::kMiddle)) {
    auto it = snap.containers.find("downlink." + nodes_[mid].ident);
    // A suspended middle must show as offline too, which the root can notice only after its idle
    // timeout, so this count may lag behind a Stop.
    const std::string want = nodes_[mid].live() ? "true" : "false";
    if (it == snap.containers.end()) {
      ++result.status_wrong;
      continue;
    }
    auto online = it->second.find("online");
    if (online == it->second.end() || online->second != want) {
      ++result.status_wrong;
      Blame(result, "downlink." + nodes_[mid].ident + " not " + want);
    }
  }
  return result;
}

milliseconds Fleet::WaitConverged(milliseconds deadline, CheckResult* last, CheckResult* first) {
  const auto start = Clock::now();
  const auto end = start + deadline;
  CheckResult result;
  for (;;) {
    // Comes before each check, since a restarted leaf has no data to show until its source has
    // published again.
    MaintainSources();
    result = Check();
    // Overwritten until one result has a snapshot, so `first` ends up with the first real
    // comparison. The caller must pass it in with ok false.
    if (first != nullptr && !first->ok) *first = result;
    // Tested after the check, so even a zero deadline gets one comparison, and a slow snapshot can
    // carry the wait beyond the deadline.
    if (result.converged() || Clock::now() >= end) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  if (last) *last = result;
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  return result.converged() ? took : -took;
}

// Takes the index of a leaf whose model Start has filled. The leaf's own cache holds the container
// under its plain name, without the "@leaf-" prefix seen at the root.
long Fleet::CheckLeaf(int leaf) {
  const CacheSnapshot snap = TakeSnapshot(nodes_[leaf].socket, std::chrono::seconds(30));
  if (!snap.ok) return -1;
  const Source& source = sources_[leaf];
  auto it = snap.containers.find(kDataContainer);
  long differ = 0;
  for (int a = 0; a < options_.attributes; ++a) {
    // A missing container makes the whole model differ, so 20 attributes give 20.
    if (it == snap.containers.end()) {
      ++differ;
      continue;
    }
    auto value = it->second.find(AttributeName(a));
    if (value == it->second.end() || value->second != std::to_string(source.model[a])) ++differ;
  }
  return differ;
}

}  // namespace kova_fleet
