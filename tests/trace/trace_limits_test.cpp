// Bounded trace text: peer text cut with its length noted, a formatted line
// cut at the longest text a line carries, and the per-source line limiter
// driven by the test's own clock.
#include <gtest/gtest.h>

#include <string>

#include "system/kiv_debug.h"
#include "tests/support/trace_capture.h"

namespace {

TEST(TraceCut, PeerTextIsCutWithItsLengthNoted) {
  const std::string longer(300, 'a');
  const std::string utf8 = std::string(255, 'b') + "\xc3\xa9" + "tail";  // é straddles the limit
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  } cases[] = {
      {"endpoint", 256, "endpoint"},
      {"", 256, ""},
      {longer, 256, std::string(256, 'a') + "...(300 bytes)"},
      {longer, 300, longer},
      {utf8, 256, std::string(255, 'b') + "...(261 bytes)"},
      {std::string(5000, 'c'), 100000, std::string(kivDebugCut::kMaxLimit, 'c') + "...(5000 bytes)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kivDebugCut(c.text.data(), c.text.size(), c.limit).c_str(), c.expected) << c.text.substr(0, 20);
  }
  EXPECT_STREQ(kivDebugCut(nullptr).c_str(), "");
  EXPECT_STREQ(kivDebugCut("short").c_str(), "short");
  const std::string with_nul("ab\0cd", 5);
  EXPECT_STREQ(kivDebugCut(with_nul.data(), with_nul.size()).c_str(), "ab");
}

TEST(TraceCut, EveryLineIsCutAtTheLongestTextALineCarries) {
  TraceCapture trace;
  const uint32 code = kivDebugAllocateCode("test.cut");
  const std::string huge(15 * 1024 * 1024, 'x');
  kivDebug(code, "ERROR endpoint '%s' refused", huge.c_str());
  kivDebugSeq seq(code, "Open", "%s", huge.c_str());
  const auto lines = trace.lines();
  ASSERT_EQ(lines.size(), 2u);
  const std::string expected_end = "...(" + std::to_string(huge.size() + 25) + " bytes)";
  EXPECT_EQ(lines[0].substr(0, 16), "ERROR endpoint '");
  EXPECT_EQ(lines[0].size(), kKivDebugMaxTextBytes + expected_end.size());
  EXPECT_EQ(lines[0].substr(lines[0].size() - expected_end.size()), expected_end);
  EXPECT_LE(lines[1].size(), 2 * kKivDebugMaxTextBytes);
  EXPECT_NE(lines[1].find("bytes)"), std::string::npos);
}

constexpr uint64 kSecond = 1000000000ull;

TEST(TraceLimiter, LetsABurstThroughThenSummarisesWhatItHeldBack) {
  TraceCapture trace;
  const uint32 code = kivDebugAllocateCode("test.limit");
  {
    kivDebugLimiter limiter(3, 1);
    int allowed = 0;
    for (int i = 0; i < 10; ++i) allowed += limiter.Allow(code, 5 * kSecond + i);
    EXPECT_EQ(allowed, 3);
    EXPECT_EQ(limiter.Suppressed(), 7u);
    EXPECT_TRUE(trace.lines().empty());

    // Still inside the window: held back too.
    EXPECT_FALSE(limiter.Allow(code, 6 * kSecond - 1));
    // A new window: the summary first, then the line.
    EXPECT_TRUE(limiter.Allow(code, 6 * kSecond));
    EXPECT_EQ(trace.lines(), std::vector<std::string>{"WARNING: 8 similar lines suppressed"});
    EXPECT_EQ(limiter.Suppressed(), 0u);
    EXPECT_TRUE(limiter.Allow(code, 6 * kSecond + 1));
    EXPECT_TRUE(limiter.Allow(code, 6 * kSecond + 2));
    EXPECT_FALSE(limiter.Allow(code, 6 * kSecond + 3));
  }
  // What was held back when the source went away is summarised too.
  EXPECT_EQ(trace.Count("WARNING: 1 similar lines suppressed"), 1u);
}

TEST(TraceLimiter, DebugCountsOnlyLinesThatWouldBeWritten) {
  TraceCapture trace("");  // no code traced: only outcome lines are written
  const uint32 code = kivDebugAllocateCode("test.limit-debug");
  kivDebugLimiter limiter(2, 3600);
  for (int i = 0; i < 5; ++i) limiter.Debug(code, "Packet %d decoded", i);
  for (int i = 0; i < 5; ++i) limiter.Debug(code, "ERROR Packet %d not recognised", i);
  EXPECT_EQ(trace.lines(), (std::vector<std::string>{"ERROR Packet 0 not recognised", "ERROR Packet 1 not recognised"}));
  EXPECT_EQ(limiter.Suppressed(), 3u);
}

}  // namespace
