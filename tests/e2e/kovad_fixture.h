// A real kovad process in a temporary configuration and run directory, and
// client connections to it over its local socket, for end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "system/kiv.h"
#include "system/kiv_ipc_client.h"
#include "system/kova_endpoints.h"
#include "system/template/bexSmartPointer.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "kovacore/packets.h"

inline std::string FormatVariant(IKIVVariant* v) {
  kivString s;
  v->Format(s);
  return s.c_str();
}

// A viewer connection that turns notifications into lines: "mkdir PATH",
// "rmdir PATH", "set PATH NAME VALUE", "unset PATH NAME", "alert TEXT".
class Viewer {
 public:
  bool Open(const std::string& socket) {
    return client_.ConnectUnix(socket.c_str()) && client_.Open(kKovaViewerEndpoint);
  }
  kivIpcClient& client() { return client_; }

  // Reads notifications until `line` has been seen or the deadline passes.
  bool WaitFor(const std::string& line, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Each line is looked at once, however many arrive: a long stream must
    // not cost the reader quadratic time (and its peer its patience).
    size_t i = seen_;
    for (;;) {
      for (; i < lines_.size(); ++i) {
        if (lines_[i] == line) {
          seen_ = i + 1;
          return true;
        }
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOne(static_cast<int>(left.count()))) return false;
    }
  }
  // Reads notifications until `count` lines beginning with `prefix` have
  // arrived or the deadline passes.
  bool WaitForCount(const std::string& prefix, int count,
                    std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int n = 0;
    size_t counted = 0;
    for (;;) {
      for (; counted < lines_.size(); ++counted) n += lines_[counted].rfind(prefix, 0) == 0;
      if (n >= count) return n == count;
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !ReadOne(static_cast<int>(left.count()))) return false;
    }
  }
  // Every line received so far.
  const std::vector<std::string>& lines() const { return lines_; }
  bool closed() const { return closed_; }

  // Reads one notification; false on timeout or a closed connection.
  bool ReadOne(int timeout_ms) {
    uint32 number = 0;
    std::span<const uint8> data;
    const kivIpcReceiveStatus status = client_.Receive(timeout_ms, number, data);
    if (status == kivIpcReceiveStatus::kClosed) closed_ = true;
    if (status != kivIpcReceiveStatus::kPacket) return false;
    kivString path, name;
    switch (number) {
      case 1:
        kovaDecodePathPacket(data, path);
        lines_.push_back(std::string("mkdir ") + path.c_str());
        break;
      case 2:
        kovaDecodePathPacket(data, path);
        lines_.push_back(std::string("rmdir ") + path.c_str());
        break;
      case 3: {
        bexSmartPointer<IKIVVariant> v;
        create_IKIVVariant(&v);
        kovaDecodeSetAttributePacket(data, path, name, v.get());
        lines_.push_back(std::string("set ") + path.c_str() + " " + name.c_str() + " " + FormatVariant(v.get()));
        break;
      }
      case 4:
        kovaDecodePathNamePacket(data, path, name);
        lines_.push_back(std::string("unset ") + path.c_str() + " " + name.c_str());
        break;
      case 5: {
        bexSmartPointer<IKOVAAlert> alert;
        kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert));
        kovaDecodeAlertPacket(data, alert.get());
        kivString text;
        alert->GetText(text);
        lines_.push_back(std::string("alert ") + text.c_str());
        break;
      }
      default:
        lines_.push_back("packet " + std::to_string(number));
    }
    return true;
  }

 private:
  kivIpcClient client_;
  std::vector<std::string> lines_;
  size_t seen_ = 0;
  bool closed_ = false;
};

// Starts kovad with its configuration in `etc` and its local socket in `run`
// (and `extra` arguments), and waits until the socket answers a HELLO.
inline ::testing::AssertionResult StartKovad(std::unique_ptr<Subprocess>& process, const std::string& etc,
                                             const std::string& run, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{std::string(KOVA_BIN_DIR) + "/kovad", "--config-dir", etc, "--run-dir", run};
  argv.insert(argv.end(), extra.begin(), extra.end());
  process = std::make_unique<Subprocess>(argv);
  const std::string socket = run + "/" + kKovaLocalEndpoint + ".sock";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    kivIpcClient probe;
    if (probe.ConnectUnix(socket.c_str()) && probe.Hello(kKovaViewerEndpoint, 2, 2)) {
      return ::testing::AssertionSuccess();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return ::testing::AssertionFailure() << "kovad did not start:\n" << process->output();
    }
    if (process->Wait(std::chrono::milliseconds(20)) != -1) {
      return ::testing::AssertionFailure() << "kovad exited:\n" << process->output();
    }
  }
}

class KovadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivSetDataDirectory(KOVA_DATA_DIR);
    etc_ = dir_.MakeDir("etc");
    run_ = dir_.MakeDir("run");
    socket_ = run_ + "/" + kKovaLocalEndpoint + ".sock";
    // No plug-in modules unless a test asks for them: the build's own would
    // publish the machine's status into every test's cache.
    module_dir_ = dir_.MakeDir("modules");
    WriteFile(etc_ + "/kovad.conf", "[settings]\nip-enabled = false\n");
  }

  // Starts kovad and waits until its local socket accepts connections.
  // Only warnings and failures are traced: the daemon's standard error is a
  // pipe that the test reads only now and then.
  void StartDaemon() { ASSERT_TRUE(StartKovad(daemon_, etc_, run_, {"--module-path", module_dir_})); }

  // Stops kovad with SIGTERM; its exit status (0 for a clean, leak-free stop).
  int StopDaemon() {
    daemon_->Signal(SIGTERM);
    return daemon_->Wait();
  }

  bool OpenSource(kivIpcClient& client) {
    return client.ConnectUnix(socket_.c_str()) && client.Open(kKovaSourceEndpoint);
  }

  static bexSmartPointer<IKIVVariant> Value(const char* text) {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetString(text, -1);
    return v;
  }

  TempDir dir_;
  std::string etc_;
  std::string run_;
  std::string socket_;
  std::string module_dir_;
  std::unique_ptr<Subprocess> daemon_;
};
