// A tree of real daemons, leaf -> middle -> root, on loopback: changes and
// alerts travel to the root at their translated paths; a middle daemon that
// dies or hangs takes everything it brought with it, and brings it all back
// when it returns; the leaf reconnects by itself; the same over TLS with a
// CA made for the test. No password shows up in any trace or in the cache.
#include <algorithm>

#include "tests/e2e/tree_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using std::chrono::seconds;

bool Has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST_F(TreeTest, ChangesAndAlertsTravelToTheRoot) {
  Configure();
  StartTree();
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  ASSERT_TRUE(root.WaitFor("set @middle.downlink.leaf online true", seconds(60))) << root_.process->output();

  kivIpcClient source;
  ASSERT_TRUE(OpenSource(leaf_, source));
  ASSERT_TRUE(kovaSendSetAttribute(source, "demo.box", "colour", Value("blue").get()));
  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText("hot on the leaf");
  alert->SetOrigin("demo.box");
  ASSERT_TRUE(kovaSendRaiseAlert(source, alert.get()));
  ASSERT_TRUE(kovaSendDeleteAttribute(source, "demo.box", "colour"));
  ASSERT_TRUE(source.Flush());
  EXPECT_TRUE(root.WaitFor("set @leaf.demo.box colour blue"));
  EXPECT_TRUE(root.WaitFor("alert hot on the leaf"));
  EXPECT_TRUE(root.WaitFor("unset @leaf.demo.box colour"));

  // Every level publishes its links; they reach the root too.
  const Lines snapshot = Snapshot(root_);
  EXPECT_TRUE(Has(snapshot, "set downlink.middle online true"));
  EXPECT_TRUE(Has(snapshot, "set @middle.uplink.root online true"));
  EXPECT_TRUE(Has(snapshot, "set @leaf.uplink.middle online true"));
  source.Close();
  root.client().Close();
  ExpectNoSecretAnywhere();
}

TEST_F(TreeTest, AKilledMiddleLeavesNothingAndARestartBringsEverythingBack) {
  Configure();
  StartTree();
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(leaf_, source));
  for (int i = 0; i < 50; ++i) {
    kovaSendSetAttribute(source, "fleet.h" + std::to_string(i), "up", Value("yes").get());
  }
  ASSERT_TRUE(source.Flush());
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  ASSERT_TRUE(root.WaitFor("set @leaf.fleet.h49 up yes", seconds(60)));
  Viewer leaf;
  ASSERT_TRUE(OpenViewer(leaf_, leaf));
  ASSERT_TRUE(leaf.WaitFor("set uplink.middle online true"));

  Kill(middle_);
  ASSERT_TRUE(root.WaitFor("set downlink.middle online false", seconds(60)));
  EXPECT_TRUE(Has(root.lines(), "rmdir @middle"));
  EXPECT_TRUE(Has(root.lines(), "rmdir @leaf"));
  EXPECT_EQ(DownlinkPaths(Snapshot(root_)), Lines{});
  ASSERT_TRUE(leaf.WaitFor("set uplink.middle online false", seconds(60)));

  Start(middle_);
  // The leaf's connector comes back by itself, and the root gets it all.
  ASSERT_TRUE(leaf.WaitFor("set uplink.middle online true", seconds(60)));
  Viewer again;
  ASSERT_TRUE(OpenViewer(root_, again));
  ASSERT_TRUE(again.WaitFor("set @leaf.fleet.h49 up yes", seconds(60)));
  const Lines snapshot = Snapshot(root_);
  for (int i = 0; i < 50; ++i) EXPECT_TRUE(Has(snapshot, "set @leaf.fleet.h" + std::to_string(i) + " up yes")) << i;
  EXPECT_TRUE(Has(snapshot, "set downlink.middle online true"));
  source.Close();
  ExpectNoSecretAnywhere();
}

TEST_F(TreeTest, AHungMiddleIsDroppedWithinTheIdleTimeoutAndComesBack) {
  // A short heartbeat on the root, so that it notices a silent peer soon;
  // generous enough for sanitizer builds on a busy machine.
  Configure("127.0.0.1", "heartbeat-seconds = 2\nidle-timeout-seconds = 4\n");
  StartTree();
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(leaf_, source));
  ASSERT_TRUE(kovaSendSetAttribute(source, "demo", "x", Value("1").get()));
  ASSERT_TRUE(source.Flush());
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  ASSERT_TRUE(root.WaitFor("set @leaf.demo x 1", seconds(60)));

  const auto stopped = std::chrono::steady_clock::now();
  middle_.process->Signal(SIGSTOP);
  ASSERT_TRUE(root.WaitFor("set downlink.middle online false", seconds(60)));
  const auto detected = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped);
  std::printf("hung middle detected after %lld ms (idle timeout 4 s)\n", static_cast<long long>(detected.count()));
  EXPECT_LT(detected, seconds(20));
  EXPECT_EQ(DownlinkPaths(Snapshot(root_)), Lines{});

  middle_.process->Signal(SIGCONT);
  // The session is registered (and reported online) before its data arrives.
  ASSERT_TRUE(root.WaitFor("set downlink.middle online true", seconds(60)));
  EXPECT_TRUE(root.WaitFor("set @leaf.demo x 1", seconds(60)));
  source.Close();
}

TEST_F(TreeTest, TheLeafReconnectsByItselfAfterTheMiddleDroppedIt) {
  // A short heartbeat on the middle, so that it drops a leaf that went
  // silent; the leaf's connector must find out and come back on its own.
  Configure("127.0.0.1", "", "heartbeat-seconds = 2\nidle-timeout-seconds = 4\n");
  StartTree();
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(leaf_, source));
  ASSERT_TRUE(kovaSendSetAttribute(source, "demo", "x", Value("1").get()));
  ASSERT_TRUE(source.Flush());
  Viewer middle;
  ASSERT_TRUE(OpenViewer(middle_, middle));
  ASSERT_TRUE(Saw(middle, "set downlink.leaf online true"));
  ASSERT_TRUE(Saw(middle, "set @leaf.demo x 1"));
  ASSERT_TRUE(middle.WaitFor("set @leaf.demo x 1"));  // later waits look past it

  leaf_.process->Signal(SIGSTOP);
  ASSERT_TRUE(middle.WaitFor("set downlink.leaf online false", seconds(60)));
  EXPECT_TRUE(Has(middle.lines(), "rmdir @leaf"));
  leaf_.process->Signal(SIGCONT);
  EXPECT_TRUE(middle.WaitFor("set downlink.leaf online true", seconds(60)));
  EXPECT_TRUE(middle.WaitFor("set @leaf.demo x 1", seconds(60)));
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  EXPECT_TRUE(root.WaitFor("set @leaf.demo x 1", seconds(60)));
  source.Close();
}

// A CA and a certificate for localhost signed by it, made with the openssl
// command line as an administrator would (doc/federation.md).
bool MakeCertificates(const std::string& dir) {
  const std::string script =
      "set -e; cd '" + dir +
      "'; "
      "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -keyout ca.key -out ca.crt -subj '/CN=kova test CA' "
      "2>/dev/null; "
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=localhost' 2>/dev/null; "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -extfile ext.cnf "
      "-out server.crt 2>/dev/null; chmod 600 ca.key server.key";
  return std::system(script.c_str()) == 0;
}

TEST_F(TreeTest, TheTreeWorksOverTlsWithAGeneratedCa) {
  const std::string tls = dir_.MakeDir("tls");
  ASSERT_TRUE(MakeCertificates(tls));
  const std::string server = "tls-certificate = \"" + tls + "/server.crt\"\ntls-private-key = \"" + tls +
                             "/server.key\"\n";
  Configure("localhost", server, server, "tls = true\ntls-ca = \"" + tls + "/ca.crt\"\n");
  StartTree();
  kivIpcClient source;
  ASSERT_TRUE(OpenSource(leaf_, source));
  ASSERT_TRUE(kovaSendSetAttribute(source, "demo", "over", Value("tls").get()));
  ASSERT_TRUE(source.Flush());
  Viewer root;
  ASSERT_TRUE(OpenViewer(root_, root));
  ASSERT_TRUE(root.WaitFor("set @leaf.demo over tls", seconds(60))) << middle_.process->output();
  source.Close();
  root.client().Close();
  ExpectNoSecretAnywhere();
}

}  // namespace
