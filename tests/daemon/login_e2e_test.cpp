// Downlink logins against a real kovad over loopback TCP: a downstream
// daemon that keeps failing its login never holds back a good one behind the
// same address, and an unknown ident, a wrong password and a downlink
// without a password get the same answer after the same work (the times are
// printed, not asserted: they depend on the machine), while the daemon's
// trace still tells the operator which it was.
#include <algorithm>

#include "tests/e2e/tree_fixture.h"

namespace {

using namespace std::chrono_literals;

class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivSetDataDirectory(KOVA_DATA_DIR);
    port_ = FreeLoopbackPort();
    ASSERT_NE(port_, 0);
  }

  void TearDown() override {
    for (std::unique_ptr<Subprocess>* process : {&leaves_[0], &leaves_[1], &root_}) {
      if (*process == nullptr) continue;
      (*process)->Signal(SIGTERM);
      // A clean stop is 0; a sanitizer's report or a leak makes it fail.
      EXPECT_EQ((*process)->Wait(), 0) << (*process)->output();
    }
  }

  // The upstream daemon, listening on loopback, with `downlinks` in its
  // kovad.conf and `ipc` in its kiv.conf [ipc]; every trace line goes to a
  // file the test reads.
  void StartRoot(const std::string& downlinks, const std::string& ipc) {
    const std::string etc = dir_.MakeDir("root/etc");
    const std::string run = dir_.MakeDir("root/run");
    root_socket_ = run + "/" + kKovaLocalEndpoint + ".sock";
    root_trace_ = dir_.Sub("root/trace.log");
    WriteFile(etc + "/kovad.conf",
              "[settings]\nip-enabled = true\nip-port = " + std::to_string(port_) + "\n" + downlinks);
    WriteFile(etc + "/kiv.conf", "[ipc]\nlisten-address = \"127.0.0.1\"\n" + ipc);
    ASSERT_TRUE(StartKovad(root_, etc, run, {"--trace", "kova.*,kiv.ipc", "--trace-file", root_trace_}));
  }

  // A downstream daemon whose uplink logs into the root as `ident`.
  void StartLeaf(int slot, const std::string& ident, const std::string& password) {
    const std::string etc = dir_.MakeDir(ident + "/etc");
    const std::string run = dir_.MakeDir(ident + "/run");
    WriteFile(etc + "/kovad.conf", "[settings]\nip-enabled = false\n[uplinks.root]\nhostname = \"127.0.0.1\"\nport = " +
                                       std::to_string(port_) + "\nident = \"" + ident + "\"\npassword = \"" +
                                       password + "\"\n");
    ASSERT_TRUE(StartKovad(leaves_[slot], etc, run));
  }

  // Waits until the root's trace holds `text`; false at the deadline.
  bool RootTraced(const std::string& text, std::chrono::seconds timeout = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (ReadWholeFile(root_trace_).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(20ms);  // polling a file, with a deadline
    }
    return true;
  }

  TempDir dir_;
  uint16 port_ = 0;
  std::string root_socket_;
  std::string root_trace_;
  std::unique_ptr<Subprocess> root_;
  std::unique_ptr<Subprocess> leaves_[2];
};

TEST_F(LoginTest, ADownlinkFailingItsLoginNeverHoldsBackAGoodOneBehindTheSameAddress) {
  const std::string hash = kovacore::HashPassword("good-secret-5", kovacore::kPasswordHashMinIterations);
  const std::string other = kovacore::HashPassword("broken-secret-6", kovacore::kPasswordHashMinIterations);
  // The broken ident's next attempts are refused untried for ten minutes.
  StartRoot("[downlinks.good]\npassword = \"" + hash + "\"\n[downlinks.broken]\npassword = \"" + other + "\"\n",
            "login-backoff-seconds = 600\nlogin-backoff-max-seconds = 600\n");
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(root_socket_));

  StartLeaf(0, "broken", "not-the-password");
  // Its next attempt is refused at once: the ident has failed from 127.0.0.1.
  ASSERT_TRUE(RootTraced("FAIL Downlink <broken> password does not match"));
  ASSERT_TRUE(RootTraced("for ident 'broken' refused for")) << ReadWholeFile(root_trace_);

  StartLeaf(1, "good", "good-secret-5");
  EXPECT_TRUE(Saw(viewer, "set downlink.good online true", 60s)) << ReadWholeFile(root_trace_);
  const std::string trace = ReadWholeFile(root_trace_);
  EXPECT_EQ(trace.find("for ident 'good' refused"), std::string::npos);
  EXPECT_NE(trace.find("SUCCESS downlink <good> authenticated"), std::string::npos);
  EXPECT_EQ(trace.find("SUCCESS downlink <broken>"), std::string::npos);
  viewer.client().Close();
}

struct Attempt {
  kivIpcError error;
  double ms = 0;
};

// One AUTH over a fresh connection, timed from sending it to the answer.
Attempt TryLogin(uint16 port, const char* ident, const char* password) {
  Attempt out;
  kivIpcClient client;
  if (!client.ConnectTcp("127.0.0.1", port) || !client.Hello(kKovaUplinkEndpoint, 2, 2)) {
    ADD_FAILURE() << "no HELLO: " << client.GetError().Describe().c_str();
    return out;
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Authenticate(1, ident, password)) << ident;
  out.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  out.error = client.GetError();
  return out;
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", ms);
  return text;
}

std::string Median(std::vector<double> times) {
  std::sort(times.begin(), times.end());
  return Ms(times[times.size() / 2]);
}

// The answer a peer sees, with the ident it presented taken out.
std::string AnswerOf(const kivIpcError& e, const std::string& ident) {
  std::string text = e.text.c_str();
  for (size_t at = text.find(ident); !ident.empty() && at != std::string::npos; at = text.find(ident, at)) {
    text.replace(at, ident.size(), "IDENT");
  }
  std::string answer = std::to_string(e.error_class) + " " + e.module.c_str() + " " + std::to_string(e.code) +
                       " \"" + text + "\" args";
  for (const kivString& arg : e.arguments) answer += std::string(" ") + (arg.c_str() == ident ? "IDENT" : arg.c_str());
  return answer;
}

TEST_F(LoginTest, UnknownIdentWrongPasswordAndNoPasswordGetOneAnswerAfterTheSameWork) {
  struct Setup {
    const char* name;
    std::string stored;  // the password of the configured downlink "leaf"
  };
  const Setup setups[] = {
      {"hashed (600000 iterations)", kovacore::HashPassword("leaf-secret-3", kovacore::kPasswordHashDefaultIterations)},
      {"in clear", "leaf-secret-3"},
  };
  for (const Setup& setup : setups) {
    SCOPED_TRACE(setup.name);
    // Back-off off: the times are the daemon's own work.
    StartRoot("[downlinks.leaf]\npassword = \"" + setup.stored + "\"\n[downlinks.empty]\nroot-path = \"e\"\n",
              "login-backoff-seconds = 0\n");
    struct Kind {
      const char* what;
      const char* ident;
      const char* trace;
      std::vector<double> times;
      std::string answer;
    };
    Kind kinds[] = {
        {"unknown ident", "nobody", "FAIL downlink ID 'nobody' not found", {}, {}},
        {"wrong password", "leaf", "FAIL Downlink <leaf> password does not match", {}, {}},
        {"no password configured", "empty", "FAIL Downlink <empty> does not include password in config", {}, {}},
    };
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
      for (Kind& kind : kinds) {  // interleaved, so a busy moment hits all alike
        const Attempt attempt = TryLogin(port_, kind.ident, "leaf-secret-4");
        kind.times.push_back(attempt.ms);
        const std::string answer = AnswerOf(attempt.error, kind.ident);
        if (kind.answer.empty()) kind.answer = answer;
        EXPECT_EQ(answer, kind.answer) << kind.what;
      }
    }
    for (const Kind& kind : kinds) {
      EXPECT_EQ(kind.answer, kinds[1].answer) << kind.what << " is answered unlike a wrong password";
      std::string line = std::string(setup.name) + ", " + kind.what + ": median " + Median(kind.times) + " ms (";
      for (const double& t : kind.times) line += Ms(t) + (&t == &kind.times.back() ? "" : ", ");
      std::printf("%s)\n", line.c_str());
      EXPECT_TRUE(RootTraced(kind.trace, 10s)) << kind.trace;
    }
    std::printf("answer: %s\n", kinds[1].answer.c_str());
    EXPECT_NE(kinds[1].answer.find("kovad 19"), std::string::npos) << kinds[1].answer;
    root_->Signal(SIGTERM);
    EXPECT_EQ(root_->Wait(), 0) << root_->output();
    root_.reset();
    std::filesystem::remove_all(dir_.Sub("root"));
    port_ = FreeLoopbackPort();
  }
}

}  // namespace
