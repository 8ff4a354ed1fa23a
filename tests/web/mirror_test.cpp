// The mirror: applying notifications, chunked walks that the feed may
// change between chunks, history rings, alerts, sessions and event streams.
#include <gtest/gtest.h>

#include <chrono>

#include "tools/kova-web/mirror.h"

namespace kova_web {
namespace {

// Feeds a Mirror hand-made changes and checks what it then serves: trees, metrics, history,
// alerts, status counters and event streams. Small helpers build the changes, and Apply hands them
// over at a time the test picks, so results depend on no clock. Tests of limits pass the Mirror a
// small MirrorLimits, so that a few changes are enough to reach a bound. Streams are read on the
// same thread, after the Apply or BeginSession call that filled them.
constexpr int64_t kSecond = 1000000;
// Times given to the mirror are microseconds, but History answers in milliseconds: kT0 plus two
// seconds comes back as 1700000002000.
constexpr int64_t kT0 = 1700000000 * kSecond;

Change Set(std::string path, std::string name, nlohmann::json value) {
  Change c;
  c.kind = Change::Kind::kSet;
  c.path = std::move(path);
  c.name = std::move(name);
  c.value = std::move(value);
  return c;
}
Change Kind(Change::Kind kind, std::string path, std::string name = {}) {
  Change c;
  c.kind = kind;
  c.path = std::move(path);
  c.name = std::move(name);
  return c;
}
Change Alert(std::string origin, std::string text) {
  Change c;
  c.kind = Change::Kind::kAlert;
  c.path = std::move(origin);
  c.value = {{"text", text}, {"severity", "error"}};
  return c;
}
// The other helpers leave sse null, as ToChange does when no stream is open; a test that reads
// streams has to wrap its changes in this.
Change WithSse(Change c) {
  c.sse = MakeSseMessage("change", nlohmann::json({{"path", c.path}, {"name", c.name}}).dump());
  return c;
}

// Taking the vector by value lets a test pass a braced list and still gives Mirror::Apply a named
// object to work on.
void Apply(Mirror& m, std::vector<Change> changes, int64_t now = kT0) { m.Apply(changes, now); }

TEST(Mirror, AppliesNotificationsAndDeletesWholeSubtrees) {
  Mirror m;
  m.BeginSession("unix:/test");
  // The batch is applied in order: "name" is set and then unset, so it is gone at the end.
  // Unsetting "x" in the unknown container "nowhere" must not create that container.
  Apply(m, {Kind(Change::Kind::kCreate, "sys"), Set("sys.cpu", "load", 1.5), Set("sys.cpu", "name", "x86"),
            Set("sys.cpu.core0", "mhz", 3000), Set("system", "up", true), Kind(Change::Kind::kUnset, "sys.cpu", "name"),
            Kind(Change::Kind::kUnset, "nowhere", "x")});
  EXPECT_EQ(m.Tree(""), nlohmann::json::parse(
                            R"({"sys":{},"sys.cpu":{"load":1.5},"sys.cpu.core0":{"mhz":3000},"system":{"up":true}})"));
  EXPECT_EQ(m.Tree("sys.cpu"), nlohmann::json::parse(R"({"sys.cpu":{"load":1.5},"sys.cpu.core0":{"mhz":3000}})"));
  MirrorStatus s = m.Status(kT0);
  EXPECT_EQ(s.attributes, 3u);
  // The samples belong to load, mhz and up, so a boolean has a history just as a number does. The
  // text "x86" adds none.
  EXPECT_EQ(s.history_samples, 3u);

  // "sys" covers sys.cpu and sys.cpu.core0 but not "system".
  Apply(m, {Kind(Change::Kind::kDelete, "sys")});
  EXPECT_EQ(m.Tree(""), nlohmann::json::parse(R"({"system":{"up":true}})"));
  s = m.Status(kT0);
  EXPECT_EQ(s.attributes, 1u);
  EXPECT_EQ(s.containers, 1u);
  EXPECT_EQ(s.history_samples, 1u);  // the deleted rings gave their samples back
}

// Walks in chunks of one: the smallest chunk visits every boundary case.
TEST(Mirror, ChunkedWalksSeeTheSameTreeAsOneWalk) {
  MirrorLimits small;
  small.chunk_attributes = 1;
  Mirror chunked(small);
  Mirror whole;
  std::vector<Change> changes = {Kind(Change::Kind::kCreate, "empty"), Kind(Change::Kind::kCreate, "empty.too"),
                                 Set("", "root", 1)};
  // Container cN gets N attributes, so the chunk boundary falls in containers of one to four
  // attributes. c0 gets no Set and therefore never exists.
  for (int c = 0; c < 5; ++c) {
    for (int a = 0; a < c; ++a) changes.push_back(Set("c" + std::to_string(c), "a" + std::to_string(a), a));
  }
  changes.push_back(Set("c4", "", 7));  // an empty name sorts first
  for (Mirror* m : {&chunked, &whole}) {
    // Each mirror gets its own copy, so nothing Apply does to its batch can reach the other
    // mirror.
    std::vector<Change> copy = changes;
    m->Apply(copy, kT0);
  }
  EXPECT_EQ(chunked.Tree(""), whole.Tree(""));
  EXPECT_EQ(chunked.Tree("c3"), whole.Tree("c3"));
  EXPECT_EQ(chunked.RenderMetrics(kT0), whole.RenderMetrics(kT0));
}

TEST(Mirror, AWalkGoesOnWhenItsContainerIsDeletedBetweenChunks) {
  MirrorLimits small;
  small.chunk_attributes = 2;
  Mirror m(small);
  Apply(m, {Set("a", "1", 1), Set("a", "2", 2), Set("a", "3", 3), Set("b", "1", 1), Set("c", "1", 1)});
  // The cursor holds the position between calls and out collects the result, so both must be kept
  // for the whole walk.
  TreeCursor cursor;
  nlohmann::json out = nlohmann::json::object();
  m.TreeChunk("", cursor, out);  // a.1, a.2
  ASSERT_FALSE(cursor.done);
  // The walk stands inside "a" when "a" disappears, so a.3 is never seen. "b" still lies ahead of
  // the cursor, so its new attribute "0" is picked up.
  Apply(m, {Kind(Change::Kind::kDelete, "a"), Set("b", "0", 0)});
  while (!cursor.done) m.TreeChunk("", cursor, out);
  // What the walk saw of "a" before the delete stays; the changes after it
  // reach a stream client as events.
  EXPECT_EQ(out, nlohmann::json::parse(R"({"a":{"1":1,"2":2},"b":{"0":0,"1":1},"c":{"1":1}})"));
}

TEST(Mirror, MetricsGroupEachNameIntoOneFamily) {
  Mirror m;
  m.BeginSession("unix:/test");
  // Eight attributes in all, and kova_web_attributes counts every one, including the text and the
  // object that yield no sample.
  Apply(m, {Set("a", "load", 1), Set("a", "text", "not a number"), Set("b", "zeta", 2), Set("c", "load", 3.5),
            Set("c", "rx.bytes", 10), Set("d", "rx_bytes", 11), Set("e\"x", "up", false),
            Set("f", "msg", {{"message", 3}, {"text", "t"}})});
  const std::string text = m.RenderMetrics(kT0);
  // Families are sorted by metric name and their samples by path. "rx.bytes" and "rx_bytes" fall
  // into one family under a single TYPE line; the name label keeps the altered one recognizable.
  const std::string expected_attributes =
      "# TYPE kova_load gauge\n"
      "kova_load{path=\"a\"} 1\n"
      "kova_load{path=\"c\"} 3.5\n"
      "# TYPE kova_rx_bytes gauge\n"
      "kova_rx_bytes{path=\"c\",name=\"rx.bytes\"} 10\n"
      "kova_rx_bytes{path=\"d\"} 11\n"
      "# TYPE kova_up gauge\n"
      "kova_up{path=\"e\\\"x\"} 0\n"
      "# TYPE kova_zeta gauge\n"
      "kova_zeta{path=\"b\"} 2\n";
  ASSERT_GE(text.size(), expected_attributes.size());
  // Only the end of the text is compared, so the kova_web_* metrics may come before the attributes
  // without being spelled out here.
  EXPECT_EQ(text.substr(text.size() - expected_attributes.size()), expected_attributes);
  EXPECT_NE(text.find("kova_web_connected 1\n"), std::string::npos);
  EXPECT_NE(text.find("kova_web_attributes 8\n"), std::string::npos);
  EXPECT_EQ(text.find("kova_text"), std::string::npos);
  EXPECT_EQ(text.find("kova_msg"), std::string::npos);
}

TEST(Mirror, HistoryKeepsOneSamplePerSecondWithinItsLimits) {
  MirrorLimits limits;
  limits.history.samples_per_attribute = 3;
  limits.history.total_samples = 4;
  limits.history_window_us = 10 * kSecond;
  Mirror m(limits);
  Apply(m, {Set("p", "v", 1)}, kT0);
  Apply(m, {Set("p", "v", 2)}, kT0 + kSecond / 2);  // within the second: replaces
  // Together with the sample at kT0 this makes five seconds with a value. The ring holds three, so
  // those at 0 s and 1 s are pushed out.
  for (int i = 1; i <= 4; ++i) Apply(m, {Set("p", "v", 10 + i)}, kT0 + i * kSecond);
  nlohmann::json h;
  ASSERT_TRUE(m.History("p", "v", kT0 + 4 * kSecond, h));
  // Three samples at most, oldest first.
  EXPECT_EQ(h, nlohmann::json::parse("[[1700000002000,12.0],[1700000003000,13.0],[1700000004000,14.0]]"));
  // Only what lies inside the window is served.
  ASSERT_TRUE(m.History("p", "v", kT0 + 13 * kSecond, h));
  // The window reaches back from 13 s to 3 s and leaves out its own edge: the sample at exactly 3
  // s is not served, only the one at 4 s.
  EXPECT_EQ(h.size(), 1u);

  // The shared budget (4) lets a second ring grow to one sample only.
  Apply(m, {Set("q", "w", 1)}, kT0);
  // p holds three samples and q's first makes four, so the budget is spent. The new sample takes
  // the place of q's old one instead of adding to it.
  Apply(m, {Set("q", "w", 2)}, kT0 + 2 * kSecond);
  // This first sample is kept although it brings the total to five, one above the budget.
  Apply(m, {Set("r", "x", 5)}, kT0 + 2 * kSecond);
  ASSERT_TRUE(m.History("q", "w", kT0 + 2 * kSecond, h));
  EXPECT_EQ(h, nlohmann::json::parse("[[1700000002000,2.0]]"));
  ASSERT_TRUE(m.History("r", "x", kT0 + 2 * kSecond, h));  // every attribute gets one
  EXPECT_EQ(h.size(), 1u);

  // A value that stops being a number has no history; unknown ones neither.
  Apply(m, {Set("p", "v", "text")}, kT0 + 5 * kSecond);
  // False means there is no history to serve, which differs from true with an empty list.
  EXPECT_FALSE(m.History("p", "v", kT0 + 5 * kSecond, h));
  EXPECT_FALSE(m.History("p", "nothing", kT0, h));
  EXPECT_FALSE(m.History("nowhere", "v", kT0, h));
  EXPECT_EQ(m.Status(kT0).history_samples, 2u);  // q's and r's; p gave its three back
}

TEST(Mirror, AlertsAreABoundedRingThatOutlivesSessions) {
  MirrorLimits limits;
  limits.alerts = 3;
  Mirror m(limits);
  m.BeginSession("unix:/a");
  for (int i = 0; i < 5; ++i) Apply(m, {Alert("sys", "alert " + std::to_string(i))});
  m.EndSession("the daemon went away");
  m.BeginSession("unix:/a");
  const nlohmann::json alerts = m.Alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0]["text"], "alert 2");
  EXPECT_EQ(alerts[2]["text"], "alert 4");
  // The status counts every alert ever raised, not the three still in the ring.
  EXPECT_EQ(m.Status(kT0).alerts, 5u);
}

TEST(Mirror, ANewSessionReplacesTheTreeAndEndingOneKeepsIt) {
  Mirror m;
  m.BeginSession("unix:/a");
  Apply(m, {Set("old", "x", 1)});
  m.EndSession("connection lost");
  MirrorStatus s = m.Status(kT0);
  EXPECT_FALSE(s.connected);
  EXPECT_EQ(s.error, "connection lost");
  EXPECT_EQ(m.Tree("").size(), 1u);  // shown, marked as not connected

  // A failed attempt replaces the error text but is not a reconnect, as the count below shows.
  m.SetAttempt("unix:/a", "connection refused");
  EXPECT_EQ(m.Status(kT0).error, "connection refused");
  m.BeginSession("unix:/a");
  Apply(m, {Set("new", "y", 2)});
  EXPECT_EQ(m.Tree(""), nlohmann::json::parse(R"({"new":{"y":2}})"));
  s = m.Status(kT0);
  EXPECT_TRUE(s.connected);
  EXPECT_TRUE(s.error.empty());
  // Two sessions began and the first is not counted, so one reconnect remains.
  EXPECT_EQ(s.reconnects, 1u);
  EXPECT_EQ(s.attributes, 1u);
  EXPECT_NE(m.RenderMetrics(kT0).find("kova_web_reconnects_total 1\n"), std::string::npos);
}

TEST(Mirror, ChangesPerSecondCountsTheLastCompleteSeconds) {
  Mirror m;
  for (int second = 0; second < 7; ++second) {
    std::vector<Change> batch;
    // All hundred changes hit the same attribute; each one counts, even though only the last value
    // survives.
    for (int i = 0; i < 100; ++i) batch.push_back(Set("p", "v", i));
    m.Apply(batch, kT0 + second * kSecond + kSecond / 2);
  }
  // At 7.5 s the five complete seconds 2..6 held 100 each.
  EXPECT_DOUBLE_EQ(m.Status(kT0 + 7 * kSecond + kSecond / 2).changes_per_second, 100.0);
  // Seconds 25 to 29 saw no change, so the rate falls to zero just because time passed; no Apply
  // is needed for that.
  EXPECT_DOUBLE_EQ(m.Status(kT0 + 30 * kSecond).changes_per_second, 0.0);
  EXPECT_EQ(m.Status(kT0).changes, 700u);
}

TEST(Mirror, StreamsGetChangesUnderTheirPrefix) {
  Mirror m;
  auto all = m.Subscribe("");
  auto sys = m.Subscribe("sys");
  ASSERT_TRUE(all && sys);
  EXPECT_TRUE(m.HasStreams());
  Apply(m, {WithSse(Set("sys.cpu", "load", 1)), WithSse(Set("system", "up", 1)), WithSse(Alert("sys.disk", "full"))});
  std::string out;
  // A timeout of zero is enough, because Apply has queued the messages by the time it returns.
  ASSERT_TRUE(sys->Take(out, std::chrono::milliseconds(0)));
  EXPECT_NE(out.find("sys.cpu"), std::string::npos);
  EXPECT_EQ(out.find("system"), std::string::npos);
  // An alert is matched by its origin, which travels in path, so "sys.disk" falls under the prefix
  // "sys".
  EXPECT_NE(out.find("sys.disk"), std::string::npos);
  out.clear();
  ASSERT_TRUE(all->Take(out, std::chrono::milliseconds(0)));
  EXPECT_NE(out.find("system"), std::string::npos);

  m.BeginSession("unix:/a");  // tells every stream to forget its tree
  out.clear();
  ASSERT_TRUE(all->Take(out, std::chrono::milliseconds(0)));
  // Finding the text at position 0 makes this a test of order too: reset has to come before the
  // new status.
  EXPECT_EQ(out.rfind("event: reset\n", 0), 0u);
  EXPECT_NE(out.find("event: status\n"), std::string::npos);

  m.Unsubscribe(all);
  m.Unsubscribe(sys);
  EXPECT_FALSE(m.HasStreams());
}

// At an upstream daemon an alert's origin is the raising daemon's own path;
// its "daemon" detail says where that daemon's data is here. A stream of
// that part of the tree gets it, one of another part does not.
TEST(Mirror, AStreamGetsTheAlertsOfTheDaemonUnderItsPrefix) {
  Mirror m;
  auto host = m.Subscribe("@host1");
  auto disk = m.Subscribe("@host1.disk");
  auto other = m.Subscribe("@host2");
  ASSERT_TRUE(host && disk && other);
  Change alert = Alert("disk.c", "full");
  alert.daemon = "@host1";
  alert.sse = MakeSseMessage("alert", nlohmann::json({{"text", "full"}}).dump());
  Apply(m, {alert, WithSse(Set("@host2.cpu", "load", 1))});
  std::string out;
  ASSERT_TRUE(host->Take(out, std::chrono::milliseconds(0)));
  EXPECT_NE(out.find("full"), std::string::npos);
  out.clear();
  ASSERT_TRUE(disk->Take(out, std::chrono::milliseconds(0)));  // @host1.disk.c, seen from here
  EXPECT_NE(out.find("full"), std::string::npos);
  out.clear();
  ASSERT_TRUE(other->Take(out, std::chrono::milliseconds(0)));  // the later set, alone
  EXPECT_EQ(out.find("full"), std::string::npos);
  EXPECT_NE(out.find("@host2.cpu"), std::string::npos);
  for (auto& stream : {host, disk, other}) m.Unsubscribe(stream);
}

TEST(Mirror, ASlowStreamIsDroppedNotBufferedWithoutLimit) {
  MirrorLimits limits;
  limits.stream_queue_bytes = 4096;
  limits.max_streams = 2;
  Mirror m(limits);
  auto slow = m.Subscribe("");
  auto other = m.Subscribe("");
  ASSERT_TRUE(slow && other);
  EXPECT_EQ(m.Subscribe(""), nullptr);  // the limit of clients
  for (int i = 0; i < 100; ++i) {
    // Each message is 144 bytes long: 28 of them (4032 bytes) fit into an empty queue of 4096, and
    // one more would pass the limit.
    Apply(m, {WithSse(Set("p", std::string(100, 'x'), i))});
    std::string drained;
    other->Take(drained, std::chrono::milliseconds(0));  // this one keeps up
  }
  EXPECT_TRUE(slow->dropped());
  EXPECT_FALSE(other->dropped());
  MirrorStatus s = m.Status(kT0);
  // The dropped stream leaves the count at once, without an Unsubscribe call.
  EXPECT_EQ(s.streams, 1u);
  EXPECT_EQ(s.streams_dropped, 1u);
  // The dropped client is told why, then its stream ends.
  std::string out;
  ASSERT_TRUE(slow->Take(out, std::chrono::milliseconds(0)));
  EXPECT_EQ(out.rfind("event: dropped\n", 0), 0u);
  out.clear();
  EXPECT_FALSE(slow->Take(out, std::chrono::milliseconds(0)));
  // A place is free again.
  EXPECT_NE(m.Subscribe(""), nullptr);

  m.CloseStreams();
  // The loop above left this queue empty. Had messages been waiting, Take would first have
  // returned true with them, even after the close.
  EXPECT_FALSE(other->Take(out, std::chrono::seconds(30)));  // returns at once
  EXPECT_EQ(m.Subscribe(""), nullptr);
}

}  // namespace
}  // namespace kova_web
