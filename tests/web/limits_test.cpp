// The pieces behind kova-web's limits on clients: the connection counts and
// the request budget of a connection's stream (over a socket pair, so no
// timing is involved).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tools/kova-web/connection_budget.h"
#include "tools/kova-web/deadline_stream.h"

namespace kova_web {
namespace {

TEST(ConnectionBudget, CapsTheTotalAndEachAddress) {
  ConnectionBudget budget(3, 2);
  EXPECT_TRUE(budget.TakeSlot());
  EXPECT_TRUE(budget.TakeSlot());
  EXPECT_TRUE(budget.TakeSlot());
  EXPECT_FALSE(budget.TakeSlot());
  EXPECT_EQ(budget.open(), 3u);
  budget.ReturnSlot();
  EXPECT_TRUE(budget.TakeSlot());

  EXPECT_TRUE(budget.TakeAddress("127.0.0.2"));
  EXPECT_TRUE(budget.TakeAddress("127.0.0.2"));
  EXPECT_FALSE(budget.TakeAddress("127.0.0.2"));
  EXPECT_TRUE(budget.TakeAddress("::1"));  // another address has its own share
  budget.ReturnAddress("127.0.0.2");
  EXPECT_TRUE(budget.TakeAddress("127.0.0.2"));
  budget.ReturnAddress("never.counted");  // ignored, not an underflow
  budget.ReturnAddress("::1");
  budget.ReturnAddress("::1");
  EXPECT_TRUE(budget.TakeAddress("::1"));
  EXPECT_TRUE(budget.TakeAddress("::1"));
  EXPECT_FALSE(budget.TakeAddress("::1"));
}

class StreamTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  void Send(const std::string& s) { ASSERT_EQ(::send(fds_[1], s.data(), s.size(), 0), ssize_t(s.size())); }
  // Reads until the stream fails; the bytes it gave.
  std::string ReadAll(DeadlineStream& stream) {
    std::string got;
    char c[7];
    for (int i = 0; i < 100000; ++i) {
      const ssize_t n = stream.read(c, sizeof c);
      if (n <= 0) break;
      got.append(c, size_t(n));
    }
    return got;
  }
  int fds_[2];
  std::atomic<bool> stopping_{false};
};

TEST_F(StreamTest, ARequestGetsNoMoreThanItsBudget) {
  HttpLimits limits;
  limits.max_request_bytes = 100;
  limits.request_timeout = std::chrono::hours(1);
  DeadlineStream stream(fds_[0], limits, stopping_);
  Send(std::string(250, 'x'));
  // What passes the budget is never handed on, however fast it came: once
  // it is spent, a read fails at once instead of waiting.
  EXPECT_EQ(ReadAll(stream), std::string(100, 'x'));

  // The next request starts a budget of its own.
  stream.BeginRequest(DeadlineStream::Clock::now() + std::chrono::hours(1));
  EXPECT_EQ(ReadAll(stream), std::string(100, 'x'));
}

TEST_F(StreamTest, AStopEndsEveryWait) {
  HttpLimits limits;
  limits.request_timeout = std::chrono::hours(1);
  limits.write_timeout = std::chrono::hours(1);
  DeadlineStream stream(fds_[0], limits, stopping_);
  std::thread stopper([this] {
    // Any moment will do: the waits below last until the stop.
    stopping_ = true;
  });
  char c;
  EXPECT_EQ(stream.read(&c, 1), -1);
  EXPECT_FALSE(stream.WaitForRequest(std::chrono::hours(1)));
  stopper.join();
}

TEST_F(StreamTest, APeerThatClosesEndsTheRequest) {
  HttpLimits limits;
  DeadlineStream stream(fds_[0], limits, stopping_);
  Send("GET");
  ::shutdown(fds_[1], SHUT_WR);
  EXPECT_EQ(ReadAll(stream), "GET");
  EXPECT_TRUE(stream.WaitForRequest(std::chrono::hours(1)));  // readable: the close
  EXPECT_EQ(stream.read(nullptr, 0), -1);
}

}  // namespace
}  // namespace kova_web
