// Where the kova tool connects: --socket as a socket, a run directory with
// per-endpoint sockets, or a run directory that does not exist (yet).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/kova/tool.h"

namespace kova_tool {
namespace {

class SocketPath : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/kova-tool-options-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Resolve(const std::string& socket, const char* endpoint = "kova-viewer") const {
    GlobalOptions options;
    options.socket = socket;
    return ResolveSocketPath(options, endpoint);
  }
  std::string dir_;
};

TEST_F(SocketPath, FollowsTheRunDirectoryLayout) {
  // A run directory: the daemon's local endpoint socket inside it.
  EXPECT_EQ(Resolve(dir_), dir_ + "/net.kova.kova.sock");
  EXPECT_EQ(Resolve(dir_ + "///"), dir_ + "/net.kova.kova.sock");
  // A per-endpoint socket in it wins for its endpoint only.
  std::ofstream(dir_ + "/kova-viewer.sock").put('x');
  EXPECT_EQ(Resolve(dir_, "kova-viewer"), dir_ + "/kova-viewer.sock");
  EXPECT_EQ(Resolve(dir_, "kova-source"), dir_ + "/net.kova.kova.sock");
  // An existing file is the socket itself, whatever its name.
  EXPECT_EQ(Resolve(dir_ + "/kova-viewer.sock"), dir_ + "/kova-viewer.sock");
  // Missing: a *.sock path is a socket, anything else a run directory, so
  // the error names the socket that was expected.
  EXPECT_EQ(Resolve(dir_ + "/gone.sock"), dir_ + "/gone.sock");
  EXPECT_EQ(Resolve(dir_ + "/gone"), dir_ + "/gone/net.kova.kova.sock");
  EXPECT_EQ(Resolve(""), "/run/kova/net.kova.kova.sock");
}

TEST(Timeout, SecondsBecomeMilliseconds) {
  GlobalOptions options;
  const std::pair<double, uint32> cases[] = {{10, 10000}, {0.0015, 2}, {0, 0}, {1e12, 4000000000u}};
  for (const auto& [seconds, ms] : cases) {
    options.timeout_seconds = seconds;
    EXPECT_EQ(TimeoutMs(options), ms) << seconds;
  }
}

}  // namespace
}  // namespace kova_tool
