// Back-pressure on sources through a real kovad: sources writing at once
// are never held back while the work queue is far below its limit, and
// every write arrives.
#include <sched.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/e2e/kovad_fixture.h"

namespace {

class BackPressureTest : public KovadTest {
 protected:
  std::string ReadTrace() {
    std::ifstream in(trace_file_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string trace_file_;
};

// Fewer writes in all than the queue's default limit: whatever the worker
// does, the queue can never hold enough to close the read gate, so a source
// that is paused was paused on a level that did not match the queue.
TEST_F(BackPressureTest, ConcurrentSourcesBelowTheLimitAreNeverPausedAndLoseNothing) {
  trace_file_ = dir_.path() + "/trace.log";
  // The daemon runs on one CPU, so its I/O threads and its worker take turns
  // at every wake-up and each order of their load reports comes up often.
  cpu_set_t all;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(all), &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof(one), &one), 0);
  const ::testing::AssertionResult started = StartKovad(
      daemon_, etc_, run_, {"--module-path", module_dir_, "--trace", "kiv.ipc", "--trace-file", trace_file_});
  ASSERT_EQ(::sched_setaffinity(0, sizeof(all), &all), 0);
  ASSERT_TRUE(started);
  Viewer viewer;
  ASSERT_TRUE(viewer.Open(socket_));
  constexpr int kSources = 6;
  constexpr int kBursts = 3000;
  constexpr int kBurst = 2;
  std::atomic<int> failed{0};
  std::vector<std::thread> sources;
  for (int s = 0; s < kSources; ++s) {
    sources.emplace_back([&, s] {
      kivIpcClient source;
      if (!OpenSource(source)) return void(++failed);
      const bexSmartPointer<IKIVVariant> value = Value("x");
      for (int b = 0; b < kBursts; ++b) {
        for (int i = 0; i < kBurst; ++i) {
          if (!kovaSendSetAttribute(source, "w" + std::to_string(s), "a" + std::to_string(b * kBurst + i),
                                    value.get())) {
            return void(++failed);
          }
        }
        // Each burst goes out on its own, so the daemon's I/O threads queue
        // small batches at the same time as the worker drains them.
        if (!source.Flush()) return void(++failed);
      }
    });
  }
  for (auto& t : sources) t.join();
  ASSERT_EQ(failed.load(), 0);
  EXPECT_TRUE(viewer.WaitForCount("set w", kSources * kBursts * kBurst, std::chrono::seconds(60)))
      << "writes were lost or held back";
  EXPECT_EQ(StopDaemon(), 0);
  const std::string trace = ReadTrace();
  ASSERT_NE(trace.find("active at API level"), std::string::npos) << "the IPC layer was not traced";
  EXPECT_EQ(trace.find("paused until the work queue drains"), std::string::npos)
      << "a source was paused with the queue far below its limit";
  EXPECT_EQ(trace.find("Read gate closed"), std::string::npos);
}

}  // namespace
