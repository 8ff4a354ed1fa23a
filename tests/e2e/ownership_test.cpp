// Real daemons on loopback sharing one root: two middles that each have a
// leaf called web1, a middle forwarding the node of a downlink that is
// connected to the root directly, a downlink writing into another's
// configured root, and alerts that name the daemon that raised them at
// every level of the tree.
#include <algorithm>

#include "tests/e2e/tree_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using std::chrono::seconds;

// Compares whole lines, and only those already received. A negative check therefore means
// something only after the caller has waited for a later event.
bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with position 0 can match only at the start of a line. The prefix may stop in the middle
// of a name, so "mkdir @web1" also covers "mkdir @web1.demo", which makes the negative checks
// below cover a whole subtree.
bool HasPrefix(const Lines& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// Port 0 stands for a daemon that accepts no downlinks over IP, as the leaves do. The text ends in
// a newline so that Uplink() and Downlink() tables can be appended directly.
std::string Settings(uint16 port) {
  return port == 0 ? "[settings]\nip-enabled = false\n"
                   : "[settings]\nip-enabled = true\nip-port = " + std::to_string(port) + "\n";
}

// `name` is only the local label, which shows up as "uplink.NAME" in this daemon's own data;
// `ident` and `password` must match a Downlink() table of the daemon listening on `port`. With
// name "middle" and ident "web1", the root sees "@web1.uplink.middle".
std::string Uplink(const char* name, uint16 port, const char* ident, const char* password) {
  return std::string("[uplinks.") + name + "]\nhostname = \"127.0.0.1\"\nport = " + std::to_string(port) +
         "\nident = \"" + ident + "\"\npassword = \"" + password + "\"\n";
}

// `extra` lands inside the downlink's own table, so it must consist of complete key lines, each
// with its newline.
std::string Downlink(const char* ident, const char* password, const std::string& extra = "") {
  return std::string("[downlinks.") + ident + "]\npassword = \"" + password + "\"\n" + extra;
}

// Reads a viewer connection until an alert with `text` arrives; its
// details as "name=value", or "(none came)" at the deadline.
Lines AlertDetails(kivIpcClient& viewer, const std::string& text, seconds timeout = seconds(60)) {
  // The deadline is fixed once, so a steady stream of other packets can't prolong the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {"(none came)"};
    uint32 number = 0;
    std::span<const uint8> data;
    const kivIpcReceiveStatus status = viewer.Receive(static_cast<int>(left.count()), number, data);
    if (status == kivIpcReceiveStatus::kClosed) return {"(none came)"};
    // A timeout also comes through here and ends at the deadline check above. Packets other than
    // alerts (number 5) are dropped, so the connection can't serve for checking attributes as
    // well.
    if (status != kivIpcReceiveStatus::kPacket || number != 5) continue;
    bexSmartPointer<IKOVAAlert> alert;
    kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert));
    if (!kovaDecodeAlertPacket(data, alert.get())) continue;
    kivString got;
    alert->GetText(got);
    // An alert with another text is consumed and lost. Calls on one connection must therefore ask
    // for alerts in the order in which they arrive.
    if (got.str() != text) continue;
    Lines out;
    // An alert without details gives an empty list, which callers can tell apart from "(none
    // came)".
    for (uint32 i = 0; i < alert->GetDetailCount(); ++i) {
      kivString name;
      bexSmartPointer<IKIVVariant> value;
      if (alert->GetDetail(i, name, &value)) out.push_back(name.str() + "=" + FormatVariant(value.get()));
    }
    return out;
  }
}

bool RaiseAlert(TreeNode& node, const char* text) {
  kivIpcClient source;
  bexSmartPointer<IKOVAAlert> alert;
  if (!source.ConnectUnix(node.socket.c_str()) || !source.Open(kKovaSourceEndpoint) ||
      !kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert))) {
    return false;
  }
  alert->SetText(text);
  alert->SetOrigin("disk.c");
  // The client is local to this function, so the packet is flushed before it goes out of scope.
  // True means sent, not handled: the caller still has to wait for the alert on a viewer.
  return kovaSendRaiseAlert(source, alert.get()) && source.Flush();
}

// The tree of TreeTest (root, middle, leaf) and beside it a second middle
// with a second leaf, each configured by the test.
class OwnershipTreeTest : public TreeTest {
 protected:
  static constexpr const char* kPassword = "tree-pass-5";

  void SetUp() override {
    TreeTest::SetUp();
    // The same layout of paths for the two additional nodes. kovad.conf is left to each test,
    // which writes it with Conf() before Start().
    for (TreeNode* node : {&middle2_, &leaf2_}) {
      node->etc = dir_.MakeDir(node->name + "/etc");
      node->run = dir_.MakeDir(node->name + "/run");
      node->socket = node->run + "/" + kKovaLocalEndpoint + ".sock";
      node->trace_file = dir_.Sub(node->name + "/trace.log");
      WriteFile(node->etc + "/kiv.conf", "[ipc]\n");
    }
    for (TreeNode* node : {&root_, &middle_, &leaf_}) WriteFile(node->etc + "/kiv.conf", "[ipc]\n");
    // Only the second middle needs a port, since leaf2_ just connects outward. A port of 0 would
    // make Settings() turn IP off, hence the check.
    middle2_.port = FreeLoopbackPort();
    ASSERT_NE(middle2_.port, 0);
  }

  void TearDown() override {
    // The leaf stops before the middle it connects to. A node without a process was never started
    // or was killed for good; one started again after that must exit with 0 like the others.
    for (TreeNode* node : {&leaf2_, &middle2_}) {
      if (node->process == nullptr) continue;
      node->process->Signal(SIGTERM);
      EXPECT_EQ(node->process->Wait(), 0) << node->name << ":\n" << node->process->output();
    }
    TreeTest::TearDown();
  }

  static void Conf(TreeNode& node, const std::string& text) { WriteFile(node.etc + "/kovad.conf", text); }

  // Kills a daemon, as a crash would, for good.
  void KillForGood(TreeNode& node) {
    // The output is saved before the process object goes. Resetting the pointer keeps TearDown()
    // from expecting a clean exit of a killed daemon, and Start() can still bring the node back.
    Kill(node);
    node.output += node.process->output();
    node.process.reset();
  }

  TreeNode middle2_{"middle2"};
  TreeNode leaf2_{"leaf2"};
};

// Both leaves log in as web1, so both middles forward a root called @web1. The first to write
// there owns it until its data is removed; the other is refused and counted as a conflict.
TEST_F(OwnershipTreeTest, TwoMiddlesWithALeafOfTheSameNameNeverMixTheirData) {
  // web1 is not a downlink of the root here, so @web1 is reserved for nobody and goes to whichever
  // middle writes first.
  Conf(root_, Settings(root_.port) + Downlink("middle", kPassword) + Downlink("middle2", kPassword));
  Conf(middle_, Settings(middle_.port) + Uplink("root", root_.port, "middle", kPassword) + Downlink("web1", kPassword));
  Conf(middle2_,
       Settings(middle2_.port) + Uplink("root", root_.port, "middle2", kPassword) + Downlink("web1", kPassword));
  Conf(leaf_, Settings(0) + Uplink("middle", middle_.port, "web1", kPassword));
  Conf(leaf2_, Settings(0) + Uplink("middle2", middle2_.port, "web1", kPassword));
  Start(root_);
  Start(middle_);
  Start(leaf_);
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  // The first leaf has to be visible at the root before the second middle starts, or the order of
  // ownership would be left to chance.
  ASSERT_TRUE(Saw(root, "set @web1.uplink.middle online true")) << root_.process->output();
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(leaf_, source));
  ASSERT_TRUE(kovaSendSetAttribute(source, "demo", "from", Value("leaf").get()));
  ASSERT_TRUE(source.Flush());
  ASSERT_TRUE(Saw(root, "set @web1.demo from leaf"));

  // The second middle's web1 reaches the root second: refused there.
  Start(middle2_);
  Start(leaf2_);
  ASSERT_TRUE(Saw(root, "set downlink.middle2 last-conflict @web1")) << ReadWholeFile(root_.trace_file);
  // What the second middle says about its own link to web1 lies under @middle2, so it is accepted
  // although @web1 is refused.
  ASSERT_TRUE(Saw(root, "set @middle2.downlink.web1 online true"));
  kivIpcClient source2;
  ASSERT_TRUE(OpenSource(leaf2_, source2));
  ASSERT_TRUE(kovaSendSetAttribute(source2, "demo", "from", Value("leaf2").get()));
  // Sent after "from" on the same connection, so seeing "end" at the second middle means that
  // "from" has got there too.
  ASSERT_TRUE(kovaSendSetAttribute(source2, "demo", "end", Value("1").get()));
  ASSERT_TRUE(source2.Flush());
  // Once the second middle has it, a mark written there after it reaches
  // the root behind it.
  Viewer middle2;
  ASSERT_TRUE(OpenViewer(middle2_, middle2));
  ASSERT_TRUE(Saw(middle2, "set @web1.demo end 1"));
  kivIpcClient mark;
  ASSERT_TRUE(OpenSource(middle2_, mark));
  ASSERT_TRUE(kovaSendSetAttribute(mark, "mark", "after", Value("1").get()));
  ASSERT_TRUE(mark.Flush());
  // With the mark here, the root has already dealt with the leaf2 writes ahead of it. Without this
  // wait the negative checks below could pass just because those writes were still on their way.
  ASSERT_TRUE(Saw(root, "set @middle2.mark after 1"));
  mark.Close();
  Lines snapshot = Snapshot(root_);
  EXPECT_TRUE(Has(snapshot, "set @web1.demo from leaf"));
  EXPECT_FALSE(HasPrefix(snapshot, "set @web1.demo end"));
  EXPECT_FALSE(HasPrefix(snapshot, "mkdir @web1.uplink.middle2"));
  EXPECT_TRUE(Has(snapshot, "set downlink.middle conflicts 0"));
  // Several writes into @web1 were refused, yet the count is 1: repeated refusals for the same
  // root don't add up.
  EXPECT_TRUE(Has(snapshot, "set downlink.middle2 conflicts 1"));
  EXPECT_TRUE(Has(snapshot, "set downlink.middle2 last-conflict-owner middle"));
  const std::string trace = ReadWholeFile(root_.trace_file);
  EXPECT_NE(trace.find("WARNING: downlink <middle2> may not write into '@web1': downlink <middle> wrote there first"),
            std::string::npos);

  // The refused middle dies: the first leaf's data stays whole.
  KillForGood(middle2_);
  ASSERT_TRUE(root.WaitFor("set downlink.middle2 online false", seconds(60)));
  // This looks at the viewer's whole history, because a snapshot would not show a root that was
  // removed and then created again.
  EXPECT_FALSE(Has(root.lines(), "rmdir @web1"));
  snapshot = Snapshot(root_);
  EXPECT_TRUE(Has(snapshot, "set @web1.demo from leaf"));
  EXPECT_TRUE(Has(snapshot, "set @web1.uplink.middle online true"));
  EXPECT_FALSE(HasPrefix(snapshot, "mkdir @middle2"));

  // The first middle dies too and frees @web1; the second comes back and
  // its web1 is the next to write there.
  KillForGood(middle_);
  ASSERT_TRUE(root.WaitFor("rmdir @web1", seconds(60)));
  Start(middle2_);
  // WaitFor() goes on behind the "rmdir @web1" it has just found, so this value came after the
  // removal. leaf2_ has been running all along and nothing writes the value again: it has to come
  // up through the restarted middle.
  ASSERT_TRUE(root.WaitFor("set @web1.demo from leaf2", seconds(90)));
  EXPECT_TRUE(Saw(root, "set @web1.uplink.middle2 online true"));
  source.Close();
  source2.Close();
}

// Here the configuration decides, not the order of writing: web1 is a downlink of the root, so
// @web1 is closed to the middle from the start.
TEST_F(OwnershipTreeTest, AMiddleForwardingADirectDownlinksRootIsRefusedAndThatRootSurvives) {
  // The root knows web1 itself; the middle has a leaf of that name too.
  Conf(root_, Settings(root_.port) + Downlink("middle", kPassword) + Downlink("web1", kPassword));
  Conf(middle_, Settings(middle_.port) + Uplink("root", root_.port, "middle", kPassword) + Downlink("web1", kPassword));
  Conf(leaf_, Settings(0) + Uplink("middle", middle_.port, "web1", kPassword));
  Conf(leaf2_, Settings(0) + Uplink("root", root_.port, "web1", kPassword));
  Start(root_);
  Start(middle_);
  Start(leaf_);
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  // Refused while web1 is not even connected: its root is reserved.
  ASSERT_TRUE(Saw(root, "set downlink.middle last-conflict @web1")) << ReadWholeFile(root_.trace_file);
  EXPECT_FALSE(HasPrefix(Snapshot(root_), "mkdir @web1"));

  // Despite its name, leaf2_ is the web1 that connects to the root directly.
  Start(leaf2_);
  ASSERT_TRUE(Saw(root, "set @web1.uplink.root online true"));
  KillForGood(middle_);
  ASSERT_TRUE(root.WaitFor("set downlink.middle online false", seconds(60)));
  const Lines snapshot = Snapshot(root_);
  EXPECT_TRUE(Has(snapshot, "set @web1.uplink.root online true"));
  EXPECT_TRUE(Has(snapshot, "set downlink.web1 online true"));
  EXPECT_FALSE(HasPrefix(snapshot, "mkdir @middle"));
  // The uplink labels tell the two web1 daemons apart: leaf_ calls its uplink "middle", leaf2_
  // calls it "root". This container would be data of the forwarded leaf.
  EXPECT_FALSE(HasPrefix(snapshot, "mkdir @web1.uplink.middle"));
  const std::string trace = ReadWholeFile(root_.trace_file);
  EXPECT_NE(trace.find("WARNING: downlink <middle> may not write into '@web1': it is the configured root of "
                       "downlink <web1>"),
            std::string::npos);
}

TEST_F(OwnershipTreeTest, AnAlertNamesTheDaemonThatRaisedItAtEveryLevel) {
  // The root re-prefixes what the second middle forwards.
  Conf(root_, Settings(root_.port) + Downlink("middle", kPassword) +
                  Downlink("middle2", kPassword, "downlink-path = \"region2\"\n"));
  Conf(middle_, Settings(middle_.port) + Uplink("root", root_.port, "middle", kPassword) + Downlink("leaf", kPassword));
  Conf(middle2_,
       Settings(middle2_.port) + Uplink("root", root_.port, "middle2", kPassword) + Downlink("leaf2", kPassword));
  Conf(leaf_, Settings(0) + Uplink("middle", middle_.port, "leaf", kPassword));
  Conf(leaf2_, Settings(0) + Uplink("middle2", middle2_.port, "leaf2", kPassword));
  StartTree();
  Start(middle2_);
  Start(leaf2_);
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  ASSERT_TRUE(Saw(root, "set @leaf.uplink.middle online true"));
  ASSERT_TRUE(Saw(root, "set @region2-leaf2.uplink.middle2 online true"));
  // Plain clients, because Viewer keeps only an alert's text and drops its details. Both are open
  // before the first alert is raised.
  kivIpcClient watch;
  ASSERT_TRUE(watch.ConnectUnix(root_.socket.c_str()) && watch.Open(kKovaViewerEndpoint));
  kivIpcClient watch_middle;
  ASSERT_TRUE(watch_middle.ConnectUnix(middle_.socket.c_str()) && watch_middle.Open(kKovaViewerEndpoint));

  struct Case {
    TreeNode* raised_on;
    const char* text;
    const char* at_root;
  };
  const Case cases[] = {
      {&leaf_, "hot on leaf", "@leaf"},
      {&middle_, "hot on middle", "@middle"},
      {&leaf2_, "hot on leaf2", "@region2-leaf2"},
      {&root_, "hot on root", nullptr},  // a local alert is as it was raised
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RaiseAlert(*c.raised_on, c.text)) << c.text;
    // The whole list is compared, so an alert that crossed two hops, as from leaf_, must carry a
    // single daemon detail. For the root's own alert the list must be empty, and the alert must
    // still arrive.
    const Lines expected = c.at_root == nullptr ? Lines{} : Lines{std::string("daemon=") + c.at_root};
    EXPECT_EQ(AlertDetails(watch, c.text), expected) << c.text;
  }
  // One hop down, the leaf's alert names the leaf as the middle sees it.
  EXPECT_EQ(AlertDetails(watch_middle, "hot on leaf"), Lines{"daemon=@leaf"});
}

// Two downstream daemons spoken by hand on the uplink endpoint.
class ConfiguredRootTest : public KovadTest {
 protected:
  void SetUp() override {
    KovadTest::SetUp();
    WriteFile(etc_ + "/kovad.conf", "[settings]\nip-enabled = false\n" + Downlink("site1", "one") +
                                        Downlink("site2", "two"));
    WriteFile(etc_ + "/kiv.conf", "[trace]\npatterns = \"kova.*\"\n");
  }
  // The steps are taken singly because the credentials have to go between Hello and Activate. The
  // uplink endpoint is reached over the local socket, so IP can stay disabled.
  bool Login(kivIpcClient& client, const char* ident, const char* password) {
    return client.ConnectUnix(socket_.c_str()) && client.Hello(kKovaUplinkEndpoint, 2, 2) &&
           client.Authenticate(1, ident, password) && client.Activate(2);
  }
};

TEST_F(ConfiguredRootTest, ADownlinkCannotWriteOrDeleteAnothersRootNorTakeItWithItWhenItGoes) {
  StartDaemon();
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  kivIpcClient site2;
  ASSERT_TRUE(Login(site2, "site2", "two")) << site2.GetError().Describe().c_str();
  // A path without "@" lands under the sender's own root: "cpu" from site2 becomes "@site2.cpu".
  ASSERT_TRUE(kovaSendSetAttribute(site2, "cpu", "load", Value("0.5").get()));
  ASSERT_TRUE(site2.Flush());
  ASSERT_TRUE(viewer.WaitFor("set @site2.cpu load 0.5"));

  kivIpcClient site1;
  ASSERT_TRUE(Login(site1, "site1", "one")) << site1.GetError().Describe().c_str();
  ASSERT_TRUE(kovaSendSetAttribute(site1, "@site2.cpu", "load", Value("99").get()));
  ASSERT_TRUE(kovaSendDeleteContainer(site1, "@site2"));
  // Also serves as a fence: it follows the two refused packets on the same connection, so once the
  // viewer sees it, both have been handled.
  ASSERT_TRUE(kovaSendSetAttribute(site1, "cpu", "load", Value("0.1").get()));  // the session goes on
  ASSERT_TRUE(site1.Flush());
  ASSERT_TRUE(viewer.WaitFor("set @site1.cpu load 0.1"));
  // One refused write and one refused delete, both aimed at @site2, count as a single conflict.
  EXPECT_TRUE(Has(viewer.lines(), "set downlink.site1 conflicts 1"));
  EXPECT_TRUE(Has(viewer.lines(), "set downlink.site1 last-conflict @site2"));
  EXPECT_FALSE(Has(viewer.lines(), "set @site2.cpu load 99"));
  EXPECT_FALSE(Has(viewer.lines(), "rmdir @site2"));

  site1.Abort();
  ASSERT_TRUE(viewer.WaitFor("set downlink.site1 online false"));
  // Checked without waiting, so the removal of @site1 must be reported before the downlink goes
  // offline.
  EXPECT_TRUE(Has(viewer.lines(), "rmdir @site1"));
  EXPECT_FALSE(Has(viewer.lines(), "rmdir @site2"));
  // site2 is whole and still online.
  Viewer fresh;
  // A new viewer is sent the current state, which shows that the value still exists; the first
  // viewer's lines prove only that it once arrived.
  ASSERT_TRUE(fresh.Open(socket_));
  ASSERT_TRUE(fresh.WaitFor("set @site2.cpu load 0.5"));
  ASSERT_TRUE(Saw(fresh, "set downlink.site2 online true"));
  site2.Close();
  EXPECT_EQ(StopDaemon(), 0);
}

}  // namespace
