// A tree of three real daemons on loopback — leaf -> middle -> root — each
// in its own configuration and run directory, with TCP ports chosen free at
// run time, full tracing into a file per daemon, and helpers to look at a
// daemon's cache and to search every trace for secrets.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "kovacore/packets.h"
#include "kovacore/password_hash.h"
#include "tests/e2e/kovad_fixture.h"
#include "tests/support/addresses.h"

inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Reads until `line` is among everything `viewer` has received, in any
// order (a replay's order is the cache's); false at the deadline.
inline bool Saw(Viewer& viewer, const std::string& line, std::chrono::seconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto& lines = viewer.lines();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || (!viewer.ReadOne(static_cast<int>(left.count())) && viewer.closed())) return false;
  }
}

struct TreeNode {
  explicit TreeNode(std::string n) : name(std::move(n)) {}
  std::string name;
  std::string etc;
  std::string run;
  std::string socket;
  std::string trace_file;
  uint16 port = 0;  // TCP listener; 0: none
  std::unique_ptr<Subprocess> process;
  std::string output;  // what earlier runs of the process wrote
};

class TreeTest : public ::testing::Test {
 protected:
  static constexpr const char* kMiddleSecret = "middle-secret-71";
  static constexpr const char* kLeafSecret = "leaf-secret-93";

  void SetUp() override {
    kivSetDataDirectory(KOVA_DATA_DIR);
    for (TreeNode* node : {&root_, &middle_, &leaf_}) {
      node->etc = dir_.MakeDir(node->name + "/etc");
      node->run = dir_.MakeDir(node->name + "/run");
      node->socket = node->run + "/" + kKovaLocalEndpoint + ".sock";
      node->trace_file = dir_.Sub(node->name + "/trace.log");
    }
    root_.port = FreeLoopbackPort();
    middle_.port = FreeLoopbackPort();
    ASSERT_NE(root_.port, 0);
    ASSERT_NE(middle_.port, 0);
  }

  void TearDown() override {
    for (TreeNode* node : {&leaf_, &middle_, &root_}) {
      if (node->process != nullptr) {
        node->process->Signal(SIGCONT);
        node->process->Signal(SIGTERM);
        // A clean stop is 0; a sanitizer's report or a leak makes it fail.
        EXPECT_EQ(node->process->Wait(), 0) << node->name << ":\n" << node->process->output();
      }
    }
  }

  // kovad.conf and kiv.conf of the three daemons. The root knows the middle
  // by a hashed password, the middle knows the leaf by one in clear.
  // `ipc_extra` goes into every [ipc] table, `client` into [ipc-client].
  void Configure(const std::string& host = "127.0.0.1", const std::string& root_ipc = "",
                 const std::string& middle_ipc = "", const std::string& client = "") {
    const std::string hash = kovacore::HashPassword(kMiddleSecret, kovacore::kPasswordHashMinIterations);
    WriteFile(root_.etc + "/kovad.conf", "[settings]\nip-enabled = true\nip-port = " + std::to_string(root_.port) +
                                             "\n[downlinks.middle]\npassword = \"" + hash + "\"\n");
    WriteFile(middle_.etc + "/kovad.conf",
              "[settings]\nip-enabled = true\nip-port = " + std::to_string(middle_.port) +
                  "\n[uplinks.root]\nhostname = \"" + host + "\"\nport = " + std::to_string(root_.port) +
                  "\nident = \"middle\"\npassword = \"" + kMiddleSecret + "\"\n[downlinks.leaf]\npassword = \"" +
                  kLeafSecret + "\"\n");
    WriteFile(leaf_.etc + "/kovad.conf", "[settings]\nip-enabled = false\n[uplinks.middle]\nhostname = \"" + host +
                                             "\"\nport = " + std::to_string(middle_.port) +
                                             "\nident = \"leaf\"\npassword = \"" + kLeafSecret + "\"\n");
    WriteFile(root_.etc + "/kiv.conf", "[ipc]\n" + root_ipc);
    WriteFile(middle_.etc + "/kiv.conf", "[ipc]\n" + middle_ipc + "[ipc-client]\n" + client);
    WriteFile(leaf_.etc + "/kiv.conf", "[ipc-client]\n" + client);
  }

  void Start(TreeNode& node) {
    if (node.process != nullptr) node.output += node.process->output();
    ASSERT_TRUE(StartKovad(node.process, node.etc, node.run, {"--trace", "kova.*", "--trace-file", node.trace_file}));
  }

  void StartTree() {
    Start(root_);
    Start(middle_);
    Start(leaf_);
  }

  // Kills a daemon at once, as a crash would.
  void Kill(TreeNode& node) {
    node.process->Signal(SIGKILL);
    node.process->Wait();
  }

  static bool OpenViewer(TreeNode& node, Viewer& viewer) { return viewer.Open(node.socket); }

  // The whole cache of a daemon as a new viewer's replay: a source writes a
  // marker after the viewer attached (it is deleted when the source goes),
  // and everything before the marker is the cache.
  std::vector<std::string> Snapshot(TreeNode& node) {
    Viewer viewer;
    kivIpcClient source;
    if (!viewer.Open(node.socket) || !source.ConnectUnix(node.socket.c_str()) ||
        !source.Open(kKovaSourceEndpoint)) {
      ADD_FAILURE() << "cannot connect to " << node.name;
      return {};
    }
    const std::string marker = "zz-snapshot-" + std::to_string(++snapshots_);
    kovaSendDropContainer(source, marker);
    kovaSendSetAttribute(source, marker, "end", Value("1").get());
    source.Flush();
    EXPECT_TRUE(viewer.WaitFor("set " + marker + " end 1")) << node.name;
    std::vector<std::string> lines;
    for (const std::string& line : viewer.lines()) {
      if (line.find(marker) != std::string::npos) break;
      lines.push_back(line);
    }
    source.Close();
    viewer.client().Close();
    return lines;
  }

  // Paths of a snapshot that lie under a top-level "@" node.
  static std::vector<std::string> DownlinkPaths(const std::vector<std::string>& snapshot) {
    std::vector<std::string> out;
    for (const std::string& line : snapshot) {
      const size_t at = line.find(' ');
      if (at != std::string::npos && line.compare(at + 1, 1, "@") == 0) out.push_back(line);
    }
    return out;
  }

  // A source connection to a daemon.
  static bool OpenSource(TreeNode& node, kivIpcClient& source) {
    return source.ConnectUnix(node.socket.c_str()) && source.Open(kKovaSourceEndpoint);
  }

  static bexSmartPointer<IKIVVariant> Value(const char* text) {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetString(text, -1);
    return v;
  }

  // No secret in any trace file, any daemon output, or the root's cache.
  void ExpectNoSecretAnywhere() {
    const std::vector<std::string> cache = Snapshot(root_);
    ASSERT_FALSE(cache.empty());
    for (TreeNode* node : {&root_, &middle_, &leaf_}) {
      const std::string text = ReadWholeFile(node->trace_file) + node->output +
                               (node->process != nullptr ? node->process->output() : std::string());
      EXPECT_FALSE(text.empty()) << node->name;
      for (const char* secret : {kMiddleSecret, kLeafSecret}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << node->name << " traced " << secret;
        for (const std::string& line : cache) EXPECT_EQ(line.find(secret), std::string::npos) << line;
      }
    }
  }

  TempDir dir_;
  TreeNode root_{"root"};
  TreeNode middle_{"middle"};
  TreeNode leaf_{"leaf"};
  int snapshots_ = 0;
};
