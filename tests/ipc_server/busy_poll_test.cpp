// Busy-polling I/O threads: a thread inside its window serves every frame
// and writes every answer without sleeping, sleeps once the window has
// passed with nothing to do, wakes for the next frame, and stops with the
// server whatever its window says. The window is measured on a clock the
// test holds, so nothing here depends on how fast the machine is.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kiv/ipc/server_core.h"
#include "system/kiv_config.h"
#include "tests/ipc_server/server_fixture.h"

namespace ipctest {
namespace {

std::atomic<int64> g_now{0};
int64 TestNow() { return g_now.load(); }

// The scheduler states of this process's I/O threads: 'R' running or
// runnable, 'S' asleep, ...
std::vector<char> IoThreadStates() {
  std::vector<char> states;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    std::getline(std::ifstream(entry.path() / "comm"), name);
    if (name != "kiv-ipc") continue;
    std::string stat;
    std::getline(std::ifstream(entry.path() / "stat"), stat);
    const size_t end = stat.rfind(')');  // the name may hold spaces
    if (end != std::string::npos && end + 2 < stat.size()) states.push_back(stat[end + 2]);
  }
  return states;
}

std::string StatesText() {
  const std::vector<char> states = IoThreadStates();
  return std::string(states.begin(), states.end());
}

bool AllAsleep(size_t threads) {
  const std::vector<char> states = IoThreadStates();
  if (states.size() != threads) return false;
  for (char s : states) {
    if (s != 'S') return false;
  }
  return true;
}

template <typename Condition>
bool WaitUntil(Condition condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A PING answered: the connection's thread read a frame and wrote a frame.
void ExpectPong(RawPeer& peer, uint64 token) {
  ASSERT_TRUE(peer.Send(Ping(token)));
  RawFrame f;
  ASSERT_TRUE(peer.ReadFrame(f));
  EXPECT_EQ(f.kind, kPong);
  Reader r{f.payload};
  EXPECT_EQ(r.U64(), token);
}

class BusyPollTest : public IpcServerTest {
 protected:
  void SetUp() override {
    IpcServerTest::SetUp();
    g_now = 0;
    kiv::ipc::TEST_SetBusyPollClock(&TestNow);
  }
  void TearDown() override {
    IpcServerTest::TearDown();
    kiv::ipc::TEST_SetBusyPollClock(nullptr);
  }

  static uint32 Polling() { return kiv::ipc::TEST_BusyPollingThreads(); }
  // Moves the clock past any window.
  static void PassWindow() { g_now += 1'000'000'000; }
};

TEST_F(BusyPollTest, ThreadsServeEverythingInTheirWindowThenSleepAndStopWithTheServer) {
  settings_.io_threads = 2;
  settings_.busy_poll_us = 1000;
  TraceCapture traces;
  StartServer();
  // One peer per thread; while the clock stands still, a thread that has
  // run a handler never leaves its window.
  auto first = Connect("unix");
  auto second = Connect("tcp");
  ASSERT_TRUE(first->Handshake("test"));
  ASSERT_TRUE(second->Handshake("test"));
  ASSERT_TRUE(WaitUntil([] { return Polling() == 2; })) << "polling " << Polling() << ", states " << StatesText();

  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(first->Send(Packet(7, "a" + std::to_string(i))));
    ASSERT_TRUE(second->Send(Packet(7, "b" + std::to_string(i))));
  }
  EXPECT_TRUE(recorder_.WaitFor([](const std::vector<std::string>& events) {
    size_t packets = 0;
    for (const auto& e : events) packets += e.find(":packet:7:") != std::string::npos;
    return packets == 100;
  }));
  ExpectPong(*first, 11);
  ExpectPong(*second, 12);
  EXPECT_EQ(Polling(), 2u);

  // The window passes with nothing to do: both threads sleep in the reactor.
  // The clock keeps moving while we wait, since a completion that runs just
  // after a step (the PONG's write) opens a new window from the new time.
  EXPECT_TRUE(WaitUntil([] {
    PassWindow();
    return Polling() == 0 && AllAsleep(2);
  }))
      << "polling " << Polling() << ", states " << StatesText();

  // A frame wakes its thread, which serves it and polls again.
  ExpectPong(*first, 13);
  EXPECT_TRUE(WaitUntil([] { return Polling() >= 1; }));
  EXPECT_EQ(recorder_.Count("0:packet:7:a49"), 1u);

  // The server stops while a thread is inside a window that would never
  // end: the thread leaves as soon as its context has no work.
  StopServer();
  EXPECT_EQ(Polling(), 0u);
  EXPECT_TRUE(IoThreadStates().empty());
  EXPECT_FALSE(traces.Has("IPC threads still busy"));
}

// The kernel throttles a real-time thread that never sleeps, stopping it
// and its connections for the rest of each period; such a thread does not
// poll, and says why.
TEST_F(BusyPollTest, AThreadWithARealTimePolicyDoesNotPoll) {
  long runtime = 0;
  std::ifstream("/proc/sys/kernel/sched_rt_runtime_us") >> runtime;
  if (runtime == -1) GTEST_SKIP() << "real-time throttling is off here";
  int policy = 0;
  sched_param saved{};
  ASSERT_EQ(pthread_getschedparam(pthread_self(), &policy, &saved), 0);
  sched_param fifo{};
  fifo.sched_priority = 1;
  if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &fifo) != 0) {
    GTEST_SKIP() << "no permission for a real-time policy";
  }
  settings_.io_threads = 1;
  settings_.busy_poll_us = 1000;
  TraceCapture traces;
  StartServer();  // its I/O thread inherits the policy
  ASSERT_EQ(pthread_setschedparam(pthread_self(), policy, &saved), 0);
  auto peer = Connect();
  ASSERT_TRUE(peer->Handshake("test"));
  ExpectPong(*peer, 5);
  EXPECT_EQ(Polling(), 0u);
  EXPECT_TRUE(traces.Has("WARNING: kiv.conf [ipc] busy-poll-microseconds is ignored"));
}

// The window comes from kiv.conf; a value out of range, or not a number,
// keeps the default (off) and says so.
TEST_F(BusyPollTest, TheWindowIsReadFromKivConf) {
  const std::string saved_config = kivGetConfigDirectory();
  kivSetConfigDirectory(run_dir_.c_str());
  struct Case {
    const char* line;
    bool polls;
    const char* warning;
  };
  const Case cases[] = {
      {"", false, nullptr},
      {"busy-poll-microseconds = 0", false, nullptr},
      {"busy-poll-microseconds = 50", true, nullptr},
      {"busy-poll-microseconds = 100000", true, nullptr},
      {"busy-poll-microseconds = 100001", false, "busy-poll-microseconds = 100001 is outside 0..100000"},
      {"busy-poll-microseconds = \"fast\"", false, "busy-poll-microseconds"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::ofstream(run_dir_ + "/kiv.conf") << "[ipc]\nio-threads = 1\n" << c.line << "\n";
    TraceCapture traces;
    IKIVIpcServer* server = nullptr;
    ASSERT_TRUE(kivCreateIpcServer("kovad", &server));
    ASSERT_TRUE(server->AttachAcceptor("kovad", &acceptor_));
    ASSERT_TRUE(server->EnableLocalListener(kLocalEndpoint));
    {
      auto peer = Connect("unix");
      ASSERT_TRUE(peer->Handshake("test"));
      ExpectPong(*peer, 1);
      // With a window on the standing clock the thread is in it now, for good.
      EXPECT_EQ(Polling(), c.polls ? 1u : 0u);
    }
    if (c.warning != nullptr) {
      EXPECT_TRUE(traces.Has(std::string("WARNING: ")) && traces.Has(c.warning));
    }
    server->Release();
    EXPECT_EQ(Polling(), 0u);
  }
  kivSetConfigDirectory(saved_config.c_str());
}

}  // namespace
}  // namespace ipctest
