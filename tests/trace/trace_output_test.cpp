// The trace writer: lines that find a stalled destination's queue full are
// dropped and counted, the count is written once output moves again, and
// every line that is written arrives whole and in order.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "system/kiv_debug.h"

namespace {

// A pipe standing in for a trace destination that nobody reads until the
// test says so.
class StalledPipe {
 public:
  StalledPipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    path_ = "/proc/self/fd/" + std::to_string(fds_[1]);
  }
  ~StalledPipe() {
    if (reader_.joinable()) reader_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  const std::string& path() const { return path_; }

  // Reads everything from now on until a line containing `last` arrives.
  void StartReading(std::string last) {
    reader_ = std::thread([this, last] {
      char buf[65536];
      for (;;) {
        struct pollfd p {fds_[0], POLLIN, 0};
        if (::poll(&p, 1, 30000) <= 0) return;
        const ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n <= 0) return;
        text_.append(buf, static_cast<size_t>(n));
        if (text_.find(last) != std::string::npos) return;
      }
    });
  }
  std::string Finish() {
    reader_.join();
    return text_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::string path_;
  std::thread reader_;
  std::string text_;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(TraceOutput, LinesThatFindTheQueueFullAreDroppedCountedAndReported) {
  kivDebugSetStderr(false);
  StalledPipe pipe;
  ASSERT_TRUE(kivDebugSetFile(pipe.path().c_str()));
  const uint32 code = kivDebugAllocateCode("test.flood");
  const uint64 dropped_before = kivDebugDroppedLines();

  // Far more than the pipe and the queue hold together; the tracing thread
  // never waits for the pipe.
  constexpr int kLines = 40000;
  const std::string padding(80, 'p');
  for (int i = 0; i < kLines; ++i) kivDebug(code, "WARNING: flood %d %s", i, padding.c_str());
  const uint64 dropped = kivDebugDroppedLines() - dropped_before;
  EXPECT_GT(dropped, 0u);
  EXPECT_FALSE(kivDebugFlush(0));

  pipe.StartReading("end of flood");
  ASSERT_TRUE(kivDebugFlush(30000));
  kivDebug(code, "WARNING: end of flood");
  const std::string text = pipe.Finish();
  kivDebugSetFile(nullptr);
  kivDebugSetStderr(true);

  int written = 0;
  int last = -1;
  uint64 reported = 0;
  for (const auto& line : Lines(text)) {
    const size_t at = line.find("test.flood: WARNING: flood ");
    if (at != std::string::npos) {
      std::istringstream fields(line.substr(at + 27));
      int i = -1;
      std::string pad;
      fields >> i >> pad;
      EXPECT_GT(i, last) << "out of order: " << line;
      EXPECT_EQ(pad, padding) << "cut or mixed: " << line;
      last = i;
      ++written;
      continue;
    }
    const size_t d = line.find("kiv: WARNING: ");
    if (d != std::string::npos && line.find(" trace lines dropped") != std::string::npos) {
      EXPECT_EQ(reported, 0u) << "one report for one stall: " << line;
      reported = std::stoull(line.substr(d + 14));
    }
  }
  EXPECT_EQ(reported, dropped);
  EXPECT_EQ(static_cast<uint64>(written) + reported, static_cast<uint64>(kLines));
  EXPECT_EQ(written > 0 ? 0 : 1, 0) << "the lines queued before the stall are kept";
}

}  // namespace
