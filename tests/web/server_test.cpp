// The pieces around the mirror: --listen parsing, the reconnect delay,
// turning notifications into changes, and the HTTP server itself on a free
// loopback port (methods, headers, and a client that stops reading).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <httplib.h>

#include "tools/kova-web/feed.h"
#include "tools/kova-web/web_server.h"

namespace kova_web {
namespace {

// Each row pairs an argument with the expected result; the host and port of a failing row are
// placeholders that are never compared. Brackets around an IPv6 address are stripped from the
// host, port 0 is accepted, and 65535 is the highest port, so 65536 fails, as do a missing host, a
// missing port and trailing characters.
TEST(ParseListen, TakesAddressAndPort) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"127.0.0.1:8707", true, "127.0.0.1", 8707},
      {"[::1]:80", true, "::1", 80},
      {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"localhost:65535", true, "localhost", 65535},
      {"8707", false, "", 0},
      {":8707", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:80x", false, "", 0},
      {"127.0.0.1:99999999999", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host, error;
    int port = -1;
    EXPECT_EQ(ParseListen(c.text, host, port, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host);
      EXPECT_EQ(port, c.port);
    } else {
      // A refusal must quote the argument it refused, so the message alone shows what was wrong.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
}

TEST(ReconnectDelay, DoublesFromHalfASecondToThirtyWithJitter) {
  using std::chrono::milliseconds;
  EXPECT_EQ(ReconnectDelay(0, 0.5), milliseconds(500));
  EXPECT_EQ(ReconnectDelay(1, 0.5), milliseconds(1000));
  EXPECT_EQ(ReconnectDelay(5, 0.5), milliseconds(16000));
  EXPECT_EQ(ReconnectDelay(6, 0.5), milliseconds(30000));
  EXPECT_EQ(ReconnectDelay(1000, 0.5), milliseconds(30000));
  EXPECT_EQ(ReconnectDelay(0, 0.0), milliseconds(400));
  EXPECT_EQ(ReconnectDelay(1000, 1.0), milliseconds(36000));
}

TEST(ToChange, CarriesValuesAndLeavesSnapshotMarkersOut) {
  kova_tool::Event event;
  event.kind = kova_tool::Notification::kSetAttribute;
  event.path = "sys.cpu";
  // Markup in a name has to travel unchanged as JSON text; the check on the message below expects
  // these exact characters.
  event.name = "<img src=x onerror=alert(1)>";
  event.value = kova_tool::NewVariant();
  ASSERT_TRUE(event.value);
  event.value->SetInteger(-5);
  Change change;
  ASSERT_TRUE(ToChange(event, true, change));
  EXPECT_EQ(change.kind, Change::Kind::kSet);
  EXPECT_EQ(change.path, "sys.cpu");
  EXPECT_EQ(change.value, -5);
  ASSERT_TRUE(change.sse);
  EXPECT_EQ(change.sse->rfind("event: change\ndata: {", 0), 0u);
  EXPECT_NE(change.sse->find(R"("name":"<img src=x onerror=alert(1)>")"), std::string::npos);
  // The prefix "event: change\ndata: {" is 21 characters long, so the search starts just after the
  // brace. The next newline must be the first of the two that end the message; an earlier one
  // would split the data.
  EXPECT_EQ(change.sse->find('\n', 21), change.sse->size() - 2);  // one data line

  // The same change still holds the message of the previous call, so this also shows that passing
  // false clears it.
  ASSERT_TRUE(ToChange(event, false, change));
  EXPECT_FALSE(change.sse);

  event.kind = kova_tool::Notification::kCreateContainer;
  // A container with a snapshot marker's path yields no change at all, even with a message
  // requested.
  event.path = "kova-snapshot-host-1-abc.x";
  EXPECT_FALSE(ToChange(event, true, change));
}

// A kova-web server on a free loopback port over a mirror of its own.
class ServerTest : public ::testing::Test {
 protected:
  // Bind runs before the thread starts, so port() already gives the port the system chose for 0
  // when a test connects.
  void Start(MirrorLimits limits) {
    mirror_ = std::make_unique<Mirror>(limits);
    ServerOptions options;
    options.port = 0;
    options.http.max_connections = 8;
    server_ = std::make_unique<WebServer>(*mirror_, options);
    std::string error;
    ASSERT_TRUE(server_->Bind(error)) << error;
    serving_ = std::thread([this] { server_->Run(); });
  }
  void TearDown() override {
    // Stop has to come before the join, since the thread stays in Run until then. The two checks
    // cover a test whose Start ended early.
    if (server_) server_->Stop();
    if (serving_.joinable()) serving_.join();
  }
  // Declared before the server, which works on it by reference, so it is destroyed after it.
  std::unique_ptr<Mirror> mirror_;
  std::unique_ptr<WebServer> server_;
  std::thread serving_;
};

TEST_F(ServerTest, AnswersOnlyGetAndHeadWithItsSecurityHeaders) {
  Start({});
  httplib::Client client("127.0.0.1", server_->port());
  auto page = client.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Security-Policy"), "default-src 'self'; script-src 'self'");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page->body.find("<script src=\"/app.js\""), std::string::npos);
  auto script = client.Get("/app.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(script->body.find("innerHTML"), std::string::npos);
  auto head = client.Head("/metrics");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());

  // The calls are wrapped so that each request is sent inside the loop. OPTIONS on "/nothing"
  // expects 405 although a GET there gives 404: the method is judged before the path.
  const std::vector<std::function<httplib::Result()>> writes = {
      [&] { return client.Post("/metrics"); }, [&] { return client.Put("/api/v1/tree"); },
      [&] { return client.Delete("/api/v1/events"); }, [&] { return client.Patch("/"); },
      [&] { return client.Options("/nothing"); }};
  for (const auto& write : writes) {
    httplib::Result result = write();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 405);
    EXPECT_EQ(result->get_header_value("Allow"), "GET, HEAD");
  }
  auto missing = client.Get("/api/v1/history?path=a");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_NE(missing->body.find("name"), std::string::npos);
  auto unknown = client.Get("/nothing");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST_F(ServerTest, APortInUseIsAnError) {
  Start({});
  Mirror other_mirror;
  ServerOptions options;
  // Taking the port the running server already holds makes this Bind fail.
  options.port = server_->port();
  WebServer other(other_mirror, options);
  std::string error;
  EXPECT_FALSE(other.Bind(error));
  EXPECT_NE(error.find("cannot listen on 127.0.0.1:" + std::to_string(server_->port())), std::string::npos) << error;
}

TEST_F(ServerTest, AnEventClientThatStopsReadingIsDropped) {
  MirrorLimits limits;
  limits.stream_queue_bytes = 64 * 1024;
  Start(limits);
  // A client that asks for the stream and never reads: its socket buffers
  // fill, the server's writer blocks, and the queue behind it passes its
  // limit.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // Set before connecting, so that the small buffer already limits the window the connection
  // starts with.
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server_->port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  const std::string request = "GET /api/v1/events HTTP/1.1\r\nHost: test\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Changes applied before the subscription would not reach this stream, so wait until it is
  // counted. The one deadline covers this wait and the loop below.
  while (mirror_->Status(0).streams == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stream was never subscribed";
    std::this_thread::yield();
  }
  const std::string big(1000, 'v');
  int64_t n = 0;
  while (mirror_->Status(0).streams_dropped == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the slow client was never dropped";
    std::vector<Change> batch;
    // Each message carries 1000 bytes of value, so a batch holds over 64000 bytes against a queue
    // limit of 65536; a few batches pass it once the socket buffers are full.
    for (int i = 0; i < 64; ++i, ++n) {
      Change c;
      c.kind = Change::Kind::kSet;
      c.path = "p";
      // The names repeat after 1000, which bounds the mirror's tree however long the loop runs.
      c.name = "n" + std::to_string(n % 1000);
      c.value = big;
      c.sse = MakeSseMessage("change", nlohmann::json({{"v", big}}).dump());
      batch.push_back(std::move(c));
    }
    mirror_->Apply(batch, 0);
  }
  EXPECT_EQ(mirror_->Status(0).streams, 0u);
  ::close(fd);
}

}  // namespace
}  // namespace kova_web
