// A daemon program for the host tests. Its object reports progress, writes
// one "call: ..." line on standard error for each host call, and is steered
// by environment variables (the command line belongs to the host):
//   KOVA_TEST_FAIL_INIT=1      Initialise returns false
//   KOVA_TEST_NULL_FACTORY=1   the factory returns null
//   KOVA_TEST_HOLD_SHUTDOWN=1  Shutdown waits for a line on standard input
//   KOVA_TEST_THROW_RUN=1      RunDaemon throws
//   KOVA_TEST_CRASH_RUN=abort  RunDaemon aborts inside a marked call of a
//                              component; =bus raises SIGBUS outside any call
//   KOVA_TEST_CREATE=CID       Initialise creates component CID (an agent)
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include "system/kiv_crash.h"
#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "system/kiv_module.h"
#include "system/kova_plugin.h"

namespace {

bool EnvSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// Through the host's own line queue, so the calls and the progress texts
// reach standard error in the order they happened.
void Say(const std::string& text) { kivDebugWriteLine(6, text.c_str()); }

class TestDaemon final : public kivComponent, public IKIVDaemonProcess {
 public:
  TestDaemon() {
    x_SetInterface("IKIVInterface", static_cast<IKIVDaemonProcess*>(this), nullptr);
    x_SetInterface("IKIVDaemonProcess", static_cast<IKIVDaemonProcess*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING

  int getver_IKIVDaemonProcess() override { return 1; }
  void GetDaemonInfo(kiv_daemon_info& info) override {
    Say("call: GetDaemonInfo");
    info.name = "kova-test-daemon";
    info.display_name = "Test daemon";
  }
  bool Initialise(kivStringArray& args, IKIVProgressSink* sink) override {
    Say("call: Initialise args=" + std::to_string(args.GetCount()));
    sink->ReportProgress("Step one");
    if (const char* cid = std::getenv("KOVA_TEST_CREATE")) {
      void* agent = nullptr;
      if (kivCreateComponent(cid, "IKOVAAgent", &agent)) {
        Say(std::string("created ") + cid);
        static_cast<IKIVInterface*>(agent)->Release();
      } else {
        Say(std::string("cannot create ") + cid);
      }
    }
    sink->ReportProgress("Step two\nwith a line break");
    if (EnvSet("KOVA_TEST_FAIL_INIT")) {
      kivSetLastError(1, "kovatest", 7, "step two");
      return false;
    }
    sink->ReportProgress("Step three");
    return true;
  }
  void RunDaemon() override {
    Say("call: RunDaemon");
    if (EnvSet("KOVA_TEST_THROW_RUN")) throw std::runtime_error("worker failure for the test");
    if (const char* crash = std::getenv("KOVA_TEST_CRASH_RUN")) {
      static const kivCallSite site = {"/modules/test.so", "test:component", "the test component"};
      if (std::strcmp(crash, "abort") == 0) {
        kivCallScope mark(&site, "Work");
        std::abort();
      }
      ::raise(SIGBUS);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    stopped_cv_.wait(lock, [this] { return stop_; });
    Say("call: RunDaemon returns");
  }
  void SignalStop() override {
    Say("call: SignalStop");
    ++stop_calls_;
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    stopped_cv_.notify_all();
  }
  void Shutdown(IKIVProgressSink* sink) override {
    Say("call: Shutdown");
    sink->ReportProgress("Shutting down");
    if (EnvSet("KOVA_TEST_HOLD_SHUTDOWN")) {
      Say("call: Shutdown waiting");
      char c;
      while (::read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
      }
    }
  }

 private:
  ~TestDaemon() override { Say("call: destroyed, SignalStop calls: " + std::to_string(stop_calls_.load())); }

  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stop_ = false;
  std::atomic<int> stop_calls_{0};
};

IKIVDaemonProcess* CreateTestDaemon() {
  if (EnvSet("KOVA_TEST_NULL_FACTORY")) return nullptr;
  return new TestDaemon;
}

}  // namespace

int main(int argc, char** argv) {
  kivStringArray args;
  args.SetFromArgVec(argc, argv);
  return kivDaemonProcess("kova-test-daemon", &CreateTestDaemon, args, 0);
}
