// The kova tool against a real kovad: writes seen by dump, dump ending on a
// busy daemon, watch showing live changes, JSON output, drop actions at
// disconnect, errors and their exit codes.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "kovacore/packets.h"
#include "system/kiv_variant.h"
#include "system/template/bexSmartPointer.h"
#include "tests/ipc_client/fake_server.h"
#include "tests/tool/process.h"

namespace kova_test {
namespace {

// Runs the built kova tool as a child process and judges it from outside, by exit code, stdout and
// stderr. GoogleTest makes a new fixture for each test, so each has its own daemon and
// directories, and comparing a whole dump exactly sees just what that test wrote. One-shot
// commands go through Kova, which waits for the exit; a publish or watch that must stay alive is a
// Child started with Args. Commands that return before the daemon's own follow-up work are checked
// through DumpUntil. The TLS and connection-error tests do without the fixture and make their own
// daemon or socket.
class KovaTool : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs against a daemon
  // that did not come up.
  void SetUp() override { ASSERT_TRUE(daemon_.Start()) << daemon_.log(); }
  // Stop gives -1 when the daemon had to be killed, so every fixture test also checks for an
  // orderly exit. WatchEndsWhenTheDaemonStops has already stopped it by now; a second Stop must
  // still give 0.
  void TearDown() override { EXPECT_EQ(daemon_.Stop(), 0) << daemon_.log(); }

  std::vector<std::string> Args(std::vector<std::string> args) const {
    // The tool's path and --socket go in front, so callers begin with the subcommand or with a
    // global option such as --json. The value is a directory here; the tool adds the socket's file
    // name itself.
    args.insert(args.begin(), {KovaPath(), "--socket", daemon_.run_dir()});
    return args;
  }
  Result Kova(std::vector<std::string> args, const std::string& input = {}) const {
    return RunProgram(Args(std::move(args)), input);
  }
  // Dumps until `done` holds (or the deadline passes), for what the daemon
  // does on its own after a command returned (drop actions at disconnect).
  Result DumpUntil(std::vector<std::string> args, const std::function<bool(const std::string&)>& done) const {
    // The subcommand goes in front of the caller's arguments: {"--json", "j"} runs as "dump --json
    // j".
    args.insert(args.begin(), "dump");
    const auto deadline = Clock::now() + 20s;
    Result run;
    do {
      run = Kova(args);
      // A failed dump is returned at once, so the caller sees its code and stderr instead of
      // waiting out the deadline. On timeout the last dump is returned, and the caller's own
      // expectation then fails with the actual text.
      if (run.code != 0 || done(run.out)) return run;
    } while (Clock::now() < deadline);
    return run;
  }

  Daemon daemon_;
};

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST_F(KovaTool, WritesAreSeenByDump) {
  // The two mkdir calls name only the inner container; the parents "empty" and "gone" have to
  // appear by themselves.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"set", "sys.cpu", "load", "0.5"},
           {"set", "sys.cpu", "count", "4"},
           {"set", "--string", "sys.host", "name", "42"},
           {"set", "sys.host", "zip", "007"},
           {"set", "sys.host", "up", "true"},
           {"set", "sys.host", "delta", "-5"},
           {"set", "--uint", "sys.host", "big", "18446744073709551615"},
           {"set", "sys.host", "motd", "hello world"},
           {"mkdir", "empty.box"},
           {"mkdir", "gone.soon"},
       }) {
    const Result run = Kova(args);
    ASSERT_EQ(run.code, 0) << args[0] << " " << args[1] << ": " << run.err;
  }
  // Lines are ordered by path and then by name, not by time of writing: count comes before load
  // although it was set later. A container gets a line of its own only when it holds no
  // attributes, hence "sys" but no bare "sys.cpu". The flat form shows no types, so the string 42
  // looks like a number.
  const std::string expected =
      "empty\n"
      "empty.box\n"
      "gone\n"
      "gone.soon\n"
      "sys\n"
      "sys.cpu count = 4\n"
      "sys.cpu load = 0.5\n"
      "sys.host big = 18446744073709551615\n"
      "sys.host delta = -5\n"
      "sys.host motd = \"hello world\"\n"
      "sys.host name = 42\n"
      "sys.host up = true\n"
      "sys.host zip = 007\n";
  // Each write command returns once the daemon has taken its write: a dump
  // run right after it shows the write, with no retry.
  Result dump = Kova({"dump", "--flat"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, expected);

  ASSERT_EQ(Kova({"unset", "sys.cpu", "load"}).code, 0);
  // Removing the parent must take gone.soon with it; the search for "gone" below covers both.
  ASSERT_EQ(Kova({"rmdir", "gone"}).code, 0);
  dump = Kova({"dump", "--flat", "sys.cpu"});
  EXPECT_EQ(dump.out, "sys.cpu count = 4\n");
  dump = Kova({"dump", "--flat"});
  EXPECT_FALSE(Has(dump.out, "gone")) << dump.out;
  EXPECT_TRUE(Has(dump.out, "empty.box\n")) << dump.out;

  // The tree form indents by segment; a prefix matches whole segments.
  dump = Kova({"dump", "sys.cpu"});
  // The ancestor "sys" is still printed to give the indentation its root, although the prefix
  // names only sys.cpu.
  EXPECT_EQ(dump.out, "sys\n  cpu\n    count = 4\n");
  // "sy" is the start of "sys" but not a whole segment, so nothing matches and the output is
  // empty.
  EXPECT_EQ(Kova({"dump", "sy"}).out, "");

  // So does publish, for the last of many writes.
  std::string lines;
  for (int i = 0; i < 5000; ++i) lines += "set bulk n" + std::to_string(i) + " " + std::to_string(i) + "\n";
  // The last of the 5000 lines is the one to check: if publish exited with writes still under way,
  // n4999 would be missing from the dump that follows.
  ASSERT_EQ(Kova({"publish"}, lines).code, 0);
  EXPECT_TRUE(Has(Kova({"dump", "--flat", "bulk"}).out, "bulk n4999 = 4999\n"));
}

TEST_F(KovaTool, JsonOutputParsesWithTypes) {
  ASSERT_EQ(Kova({"set", "j", "count", "4"}).code, 0);
  ASSERT_EQ(Kova({"set", "j", "ratio", "2.0"}).code, 0);
  // The first two escaped bytes are a valid UTF-8 character; 0xff can never occur in UTF-8, so the
  // JSON writer has to replace it.
  ASSERT_EQ(Kova({"set", "j", "name", "caf\xc3\xa9 \xff"}).code, 0);
  const Result dump = DumpUntil({"--json", "j"}, [](const std::string& out) { return Has(out, "name"); });
  ASSERT_EQ(dump.code, 0) << dump.err;
  // parse throws on malformed JSON and on invalid UTF-8, so getting past this line already shows
  // that the output is well formed.
  const nlohmann::json json = nlohmann::json::parse(dump.out);
  const nlohmann::json& j = json.at("containers").at("j");
  EXPECT_TRUE(j.at("count").is_number_integer());
  EXPECT_EQ(j.at("count"), 4);
  // 2.0 must not be shortened to 2 in the output, or a reader would take it for an integer.
  EXPECT_TRUE(j.at("ratio").is_number_float());
  EXPECT_TRUE(j.at("name").is_string());  // invalid UTF-8 replaced, not fatal
}

TEST_F(KovaTool, DumpEndsWhilePublishKeepsWriting) {
  ASSERT_EQ(Kova({"set", "stable", "value", "1"}).code, 0);
  Child publish;
  ASSERT_TRUE(publish.Start(Args({"publish"})));
  // The drop actions are registered up front; the container busy does not exist yet at that point
  // and is first created by feed.
  ASSERT_TRUE(publish.Write("drop-container busy\nset keep.me x 1\ndrop-attribute keep.me x\n"));
  uint64_t counter = 0;
  // One call sends 200 writes. The counter lives outside the lambda, so values go on rising from
  // call to call: 0 to 199, then 200 to 399.
  const auto feed = [&] {
    std::string lines;
    for (int i = 0; i < 200; ++i) lines += "set busy.counter n " + std::to_string(counter++) + "\n";
    return publish.Write(lines);
  };
  // Wait until the publisher's writes show, then take snapshots while it
  // keeps writing: each must end and hold the whole cache.
  const auto deadline = Clock::now() + 30s;
  bool busy_seen = false;
  while (!busy_seen && Clock::now() < deadline) {
    // Feeding on every pass keeps traffic flowing while dumps run; a false return means publish no
    // longer takes input, and its stderr tells why.
    ASSERT_TRUE(feed()) << publish.err();
    const Result run = Kova({"dump", "--flat", "busy"});
    busy_seen = Has(run.out, "busy.counter n = ");
  }
  ASSERT_TRUE(busy_seen);
  for (int round = 0; round < 3; ++round) {
    Child dump;
    ASSERT_TRUE(dump.Start(Args({"dump", "--flat"})));
    int code = -1;
    // Wait gives -1 while the dump is still running and leaves it alone, so a negative code means
    // "not yet". The 10 ms slices alternate with feed, which keeps the daemon busy for the whole
    // life of the dump. All three rounds share the one 30 s deadline; when it passes, code stays
    // -1 and the assertion below fails.
    while (code < 0 && Clock::now() < deadline) {
      ASSERT_TRUE(feed()) << publish.err();
      code = dump.Wait(10ms);
    }
    ASSERT_EQ(code, 0) << "dump did not end: " << dump.err();
    EXPECT_TRUE(Has(dump.out(), "stable value = 1\n")) << dump.out();
    EXPECT_TRUE(Has(dump.out(), "busy.counter n = ")) << dump.out();
    EXPECT_FALSE(Has(dump.out(), "kova-snapshot-")) << dump.out();
  }
  // Closing publish runs its drop actions: the attribute and the container
  // it registered disappear, the container holding the attribute stays.
  publish.CloseStdin();
  // publish reads until end of input, so its stdin has to be closed before this wait or it would
  // not end.
  ASSERT_EQ(publish.Wait(30s), 0) << publish.err();
  // The daemon does the drop actions after publish is gone, so the first dump may still show busy;
  // hence the retry.
  const Result after = DumpUntil({"--flat"}, [](const std::string& out) { return !Has(out, "busy"); });
  // busy goes together with its child busy.counter. keep.me has lost x and now shows as a bare
  // line, and stable, written without a drop action, is untouched.
  EXPECT_EQ(after.out, "keep\nkeep.me\nstable value = 1\n");
}

TEST_F(KovaTool, WatchShowsTheTreeThenLiveChanges) {
  ASSERT_EQ(Kova({"set", "pre", "a", "1"}).code, 0);
  // With no arguments this is the tree form, where the attribute appears as "a = 1" under pre. It
  // makes sure the value is there before watch starts, so that it belongs to the initial tree.
  DumpUntil({}, [](const std::string& out) { return Has(out, "a = 1"); });
  Child watch;
  ASSERT_TRUE(watch.Start(Args({"watch"})));
  ASSERT_TRUE(watch.WaitForLine("= pre a 1", 20s)) << watch.out() << watch.err();
  // A container must be announced before its attributes. find gives npos, the largest value, when
  // the text is absent, so a missing "+ pre" fails here as well.
  ASSERT_TRUE(watch.out().find("+ pre\n") < watch.out().find("= pre a 1")) << watch.out();

  ASSERT_EQ(Kova({"set", "live.x", "y", "two words"}).code, 0);
  // The value arrives as one argument with a blank in it and is shown quoted, so that the line
  // still splits into the right tokens.
  EXPECT_TRUE(watch.WaitForLine("= live.x y \"two words\"", 20s)) << watch.out();
  // The separate words "nearly" and "full" are joined with a blank into one alert text, which the
  // watch line shows as a single quoted token.
  ASSERT_EQ(Kova({"alert", "--severity", "warning", "--origin", "disk", "--detail", "used=97", "nearly", "full"}).code, 0);
  EXPECT_TRUE(watch.WaitForLine("! warning disk \"nearly full\" used=97", 20s)) << watch.out();
  ASSERT_EQ(Kova({"unset", "live.x", "y"}).code, 0);
  EXPECT_TRUE(watch.WaitForLine("- live.x y", 20s)) << watch.out();
  ASSERT_EQ(Kova({"rmdir", "live"}).code, 0);
  EXPECT_TRUE(watch.WaitForLine("- live", 20s)) << watch.out();
  // watch has no end of its own while the daemon runs, so it is stopped by signal; its exit code
  // is not checked.
  watch.Kill(SIGTERM);
  watch.Wait(20s);
}

TEST_F(KovaTool, WatchEndsWhenTheDaemonStops) {
  Child watch;
  ASSERT_TRUE(watch.Start(Args({"watch", "--mark-end"})));
  // Waiting for the end mark makes sure watch is connected and past the initial tree, so what
  // follows tests the loss of a working connection and not a failed start.
  ASSERT_TRUE(watch.WaitForLine("# initial tree complete", 20s)) << watch.out() << watch.err();
  EXPECT_EQ(daemon_.Stop(), 0) << daemon_.log();
  // 3 is the code for connection errors, the same one the refused-socket and TLS tests expect.
  EXPECT_EQ(watch.Wait(30s), 3) << watch.err();
  EXPECT_TRUE(Has(watch.err(), "kova: connection to the daemon lost")) << watch.err();
  EXPECT_FALSE(Has(watch.out(), "kova-snapshot-")) << watch.out();
}

TEST_F(KovaTool, WatchJsonMarksTheEndOfTheInitialTree) {
  ASSERT_EQ(Kova({"set", "w.p", "n", "3"}).code, 0);
  DumpUntil({}, [](const std::string& out) { return Has(out, "n = 3"); });
  Child watch;
  ASSERT_TRUE(watch.Start(Args({"--json", "watch", "--mark-end", "w"})));
  ASSERT_TRUE(watch.WaitForLine(R"({"event":"synced"})", 20s)) << watch.out() << watch.err();
  ASSERT_EQ(Kova({"set", "w.p", "n", "4"}).code, 0);
  ASSERT_EQ(Kova({"set", "other", "n", "5"}).code, 0);  // outside the prefix
  ASSERT_EQ(Kova({"alert", "--origin", "elsewhere", "not shown"}).code, 0);
  // This alert is sent last and serves as the stop signal. Once it shows, the writes before it
  // have had their turn, so the absence of "not shown" means it was filtered and not merely late.
  // Alerts are matched against the prefix by their origin: "w.p" lies under "w", "elsewhere" does
  // not.
  ASSERT_EQ(Kova({"alert", "--origin", "w.p", "--severity", "critical", "shown"}).code, 0);
  ASSERT_TRUE(watch.WaitForLine(R"("text":"shown")", 20s)) << watch.out();
  ASSERT_TRUE(Has(watch.out(), R"("value":4)")) << watch.out();
  EXPECT_FALSE(Has(watch.out(), "not shown")) << watch.out();
  watch.Kill(SIGTERM);
  watch.Wait(20s);
  std::vector<nlohmann::json> events;
  std::string_view out = watch.out();
  // Each pass parses one line and drops it with its newline: for "a\nb\n", nl is 1, "a" is parsed
  // and two characters go. A tail without a newline is left out, as the signal may have cut a line
  // short. The view points into watch's own buffer, so watch must not read more output meanwhile.
  for (size_t nl; (nl = out.find('\n')) != std::string_view::npos; out.remove_prefix(nl + 1)) {
    events.push_back(nlohmann::json::parse(out.substr(0, nl)));
  }
  // The six are two creates, the first set, synced, the second set and the alert. This has to be
  // an ASSERT because the lines below index into the vector.
  ASSERT_GE(events.size(), 6u);
  // Whole objects are compared, so an extra key in an event fails as well as a wrong value. The
  // parent w must come before w.p.
  EXPECT_EQ(events[0], (nlohmann::json{{"event", "create"}, {"path", "w"}}));
  EXPECT_EQ(events[1], (nlohmann::json{{"event", "create"}, {"path", "w.p"}}));
  EXPECT_EQ(events[2],
            (nlohmann::json{{"event", "set"}, {"path", "w.p"}, {"name", "n"}, {"type", "int"}, {"value", 3}}));
  EXPECT_EQ(events[3], (nlohmann::json{{"event", "synced"}}));
  // Events without a path, such as synced and alert, fall back to the empty string instead of
  // throwing.
  for (const nlohmann::json& e : events) EXPECT_NE(e.value("path", ""), "other");
  const nlohmann::json& alert = events.back();
  EXPECT_EQ(alert["event"], "alert");
  EXPECT_EQ(alert["severity"], "critical");
  EXPECT_EQ(alert["origin"], "w.p");
  // A time given in seconds or milliseconds would fall far below this bound, so the check catches
  // a wrong unit.
  EXPECT_GT(alert["time"].get<uint64_t>(), 1600000000000000u);  // microseconds since 1970
}

TEST_F(KovaTool, PublishReportsBadLinesAndGoesOn) {
  const Result run = Kova({"publish"},
                       "set p a 1\n"
                       "bogus line\n"
                       "# a comment\n"
                       "set --int p b notanumber\n"
                       "set p c \"quoted  value\"\n"
                       "alert error broken thing");  // no final newline
  EXPECT_EQ(run.code, 4) << run.err;
  EXPECT_TRUE(Has(run.err, "kova: line 2: unknown command 'bogus'")) << run.err;
  EXPECT_TRUE(Has(run.err, "kova: line 4: 'notanumber' is not a signed 64-bit integer")) << run.err;
  const Result dump = DumpUntil({"--flat", "p"}, [](const std::string& out) { return Has(out, "p c"); });
  EXPECT_EQ(dump.out, "p a = 1\np c = \"quoted  value\"\n");

  const Result strict = Kova({"publish", "--stop-on-error"}, "set q a 1\nbad\nset q b 2\n");
  EXPECT_EQ(strict.code, 4);
  // "set q a 1" comes before the bad line and must have been written; "set q b 2" comes after it
  // and must not.
  const Result q = DumpUntil({"--flat", "q"}, [](const std::string& out) { return Has(out, "q a"); });
  EXPECT_EQ(q.out, "q a = 1\n");
}

// Writes under the daemon's reserved top-level nodes are refused by the
// daemon: the cache is unchanged, and kova prints the daemon's error (which
// names the path) and exits 1. The daemon reports each refusal on the
// source connection and keeps it open, so a publish goes on past it.
TEST_F(KovaTool, ReservedPathsAreRefusedWithTheDaemonsError) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string path;
  };
  const Case cases[] = {
      {{"set", "@x.y", "a", "1"}, "", "@x.y"},
      {{"set", "uplink.foo", "a", "1"}, "", "uplink.foo"},
      {{"unset", "downlink.d", "a"}, "", "downlink.d"},
      {{"mkdir", "@x"}, "", "@x"},
      {{"rmdir", "uplink"}, "", "uplink"},
      {{"publish"}, "set fine a 1\nset @x.y a 1\nset fine b 2\n", "@x.y"},
  };
  for (const Case& c : cases) {
    const Result run = Kova(c.args, c.input);
    EXPECT_EQ(run.code, 1) << c.args[0] << " " << c.path << ": " << run.err;
    const std::string top = c.path.substr(0, c.path.find('.'));
    EXPECT_EQ(run.err, "kova: Write to '" + c.path + "' refused: '" + top +
                           "' is reserved for the daemon and its downlinks (kovad code 41)\n");
  }
  // What was accepted around the refusal stays; nothing reserved was made,
  // and an ordinary write still goes through.
  ASSERT_EQ(Kova({"set", "after", "ok", "1"}).code, 0);
  const Result dump = Kova({"dump", "--flat"});
  ASSERT_EQ(dump.code, 0) << dump.err;
  EXPECT_EQ(dump.out, "after ok = 1\nfine a = 1\nfine b = 2\n");

  // Many refused lines: the first few are printed, then how many there were.
  std::string flood;
  for (int i = 0; i < 50; ++i) flood += "set @x.y a " + std::to_string(i) + "\n";
  const Result many = Kova({"publish"}, flood);
  EXPECT_EQ(many.code, 1) << many.err;
  EXPECT_TRUE(Has(many.err, "kova: 50 writes refused in all (40 not shown)\n")) << many.err;
}

TEST_F(KovaTool, LocalErrorsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // "..." consists of empty segments only. These are dropped, which leaves the root container, and
  // that cannot be removed.
  const Case cases[] = {
      {{"set", "--int", "a", "b", "x1"}, "kova: 'x1' is not a signed 64-bit integer"},
      {{"set", "--bool", "a", "b", "maybe"}, "is not a boolean"},
      {{"rmdir", "..."}, "root container cannot be deleted"},
      {{"alert", "--detail", "novalue", "text"}, "is not NAME=VALUE"},
      {{"alert", "--severity", "loud", "text"}, "--severity"},
      {{"set", "a", "b"}, "VALUE is required"},
      {{"frobnicate"}, "frobnicate"},
  };
  for (const Case& c : cases) {
    const Result run = Kova(c.args);
    EXPECT_EQ(run.code, 2) << c.args[0] << ": " << run.err;
    // Some messages are only fragments, so the test does not depend on the full wording.
    EXPECT_TRUE(Has(run.err, c.message)) << run.err;
  }
}

TEST_F(KovaTool, TcpWorksWhenTheDaemonListens) {
  const int port = FreeTcpPort();
  ASSERT_GT(port, 0);
  // This daemon runs beside the fixture's; the commands below reach it by host and port and do not
  // touch the fixture's socket.
  Daemon tcp;
  // These settings replace the default argument, which is what turns the IP listener off.
  ASSERT_TRUE(tcp.Start("ip-port = " + std::to_string(port) + "\n")) << tcp.log();
  const std::vector<std::string> base = {KovaPath(), "--host", "127.0.0.1", "--port", std::to_string(port)};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), base.begin(), base.end());
    return args;
  };
  ASSERT_EQ(RunProgram(with({"set", "net", "ok", "true"})).code, 0);
  Result dump;
  const auto deadline = Clock::now() + 20s;
  // An empty dump with code 0 means the write has not shown yet, so it is tried again; an error
  // ends the loop at once.
  do {
    dump = RunProgram(with({"dump", "--flat"}));
  } while (dump.code == 0 && dump.out.empty() && Clock::now() < deadline);
  EXPECT_EQ(dump.out, "net ok = true\n") << dump.err;
  // TLS against a plain listener fails as a connection error.
  const Result tls = RunProgram(with({"--tls", "--timeout", "5", "dump"}));
  EXPECT_EQ(tls.code, 3) << tls.err;
  EXPECT_TRUE(Has(tls.err, "kova: ")) << tls.err;
  EXPECT_EQ(tcp.Stop(), 0) << tcp.log();
}

TEST(KovaToolTls, VerifiesTheDaemonCertificate) {
  if (::access("/usr/bin/openssl", X_OK) != 0) GTEST_SKIP() << "no openssl command to make a certificate";
  Daemon tls;
  const std::string key = tls.root() + "/key.pem";
  const std::string cert = tls.root() + "/cert.pem";
  const Result made = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                  "-out", cert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                                  "subjectAltName=IP:127.0.0.1,DNS:localhost"});
  ASSERT_EQ(made.code, 0) << made.err;
  const int port = FreeTcpPort();
  ASSERT_TRUE(tls.Start("ip-port = " + std::to_string(port) + "\n",
                        "[ipc]\ntls-certificate = \"" + cert + "\"\ntls-private-key = \"" + key + "\"\n"))
      << tls.log();
  const std::vector<std::string> base = {KovaPath(), "--timeout", "10", "--host", "127.0.0.1", "--port",
                                         std::to_string(port)};
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), base.begin(), base.end());
    return args;
  };
  Result run = RunProgram(with({"--tls-ca", cert, "set", "secure", "ok", "yes"}));
  ASSERT_EQ(run.code, 0) << run.err;
  const auto deadline = Clock::now() + 20s;
  do {
    run = RunProgram(with({"--tls-ca", cert, "dump", "--flat"}));
  } while (run.code == 0 && run.out.empty() && Clock::now() < deadline);
  EXPECT_EQ(run.out, "secure ok = yes\n") << run.err;
  // Without the CA the certificate is not trusted; without TLS the
  // listener does not answer the plain handshake.
  run = RunProgram(with({"--tls", "dump"}));
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_TRUE(Has(run.err, "certificate verification failed")) << run.err;
  run = RunProgram(with({"--timeout", "3", "dump"}));
  EXPECT_EQ(run.code, 3) << run.err;
  // Connected by address, the certificate is checked against the name given
  // instead: one it carries passes, another does not.
  run = RunProgram(with({"--tls-ca", cert, "--tls-server-name", "localhost", "dump", "--flat"}));
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "secure ok = yes\n") << run.err;
  run = RunProgram(with({"--tls-ca", cert, "--tls-server-name", "other.example", "dump"}));
  EXPECT_EQ(run.code, 3) << run.err;
  EXPECT_TRUE(Has(run.err, "certificate verification failed")) << run.err;
  EXPECT_EQ(tls.Stop(), 0) << tls.log();
}

// No daemon needed: connection failures name the socket.
TEST(KovaToolErrors, ConnectionRefusedNamesTheSocket) {
  // The process id keeps concurrent runs apart. The directory is never created, so there is no
  // socket to find.
  const std::string dir = "/tmp/kova-tool-test-none-" + std::to_string(::getpid());
  Result run = RunProgram({KovaPath(), "--socket", dir, "set", "a", "b", "1"});
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, dir + "/net.kova.kova.sock")) << run.err;

  // A socket file nobody listens on.
  const std::string path = "/tmp/kova-tool-test-dead-" + std::to_string(::getpid()) + ".sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  // Binding creates the socket file, and closing the descriptor leaves it in place. Without a
  // listen, a connect finds the file but is refused, which is a different error from a missing
  // path.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  run = RunProgram({KovaPath(), "--socket", path, "dump"});
  ::unlink(path.c_str());
  EXPECT_EQ(run.code, 3);
  EXPECT_TRUE(Has(run.err, path)) << run.err;
  EXPECT_TRUE(Has(run.err, "refused")) << run.err;
}

// `count` publish lines "<prefix><i> <i>".
std::string Lines(const std::string& prefix, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += prefix + std::to_string(i) + " " + std::to_string(i) + "\n";
  return out;
}

// The daemon's error record for a refusal: class 1, module "kovad".
kivIpcError DaemonError(uint32 code, std::vector<std::string> arguments, const std::string& text) {
  kivIpcError error;
  error.error_class = 1;
  error.module = "kovad";
  error.code = code;
  for (const std::string& argument : arguments) error.arguments.emplace_back(argument.c_str());
  error.text = text.c_str();
  return error;
}

// A daemon's refusal shows its text and code and exits 1. The real daemon
// refuses nothing the tool asks for when it opens an endpoint, so a
// stand-in answers HELLO with the ERROR frame kovad sends for an unknown
// endpoint.
TEST(KovaToolErrors, DaemonRefusalShowsTextAndCode) {
  FakeServer server;
  std::thread peer([&] {
    FakeFrame hello;
    if (!server.Accept() || !server.Expect(kiv::ipc::FrameKind::kHello, hello)) return;
    std::vector<uint8> out;
    kiv::ipc::EncodeError(out, DaemonError(7, {"kova-viewer"}, "No endpoint named 'kova-viewer'"));
    server.Write(out);
    server.CloseConnection();
  });
  const Result run = RunProgram({KovaPath(), "--socket", server.path(), "watch"});
  peer.join();
  EXPECT_EQ(run.code, 1) << run.err;
  EXPECT_EQ(run.err, "kova: No endpoint named 'kova-viewer' (kovad code 7)\n");
}

// A write the daemon refuses (a reserved path, a packet it cannot decode)
// ends the source connection with the daemon's ERROR, sent when the daemon
// reaches the refused packet and so in place of the answer to the tool's
// round trip. A stand-in does exactly that with the refusal kovad sends;
// every writing verb prints it as it came and exits 1.
TEST(KovaToolErrors, RefusedWritesShowTheDaemonsErrorAndExit1) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int refused_packet;  // which PACKET frame the stand-in refuses (from 1)
    std::string path;
  };
  const Case cases[] = {
      {{"set", "@x.y", "a", "1"}, "", 1, "@x.y"},
      {{"set", "uplink.foo", "a", "1"}, "", 1, "uplink.foo"},
      {{"unset", "downlink.d", "a"}, "", 1, "downlink.d"},
      {{"mkdir", "@x"}, "", 1, "@x"},
      {{"rmdir", "uplink"}, "", 1, "uplink"},
      {{"publish"}, "set fine a 1\nset @x.y a 1\nset later a 2\n", 2, "@x.y"},
      // Still sending when the connection closes: the error is read all
      // the same, not lost behind the failed write.
      {{"publish"}, "set fine a 1\nset @x.y a 1\n" + Lines("set later n", 100000), 2, "@x.y"},
  };
  // The tool may exit before it has read all of its input.
  struct sigaction ignore {}, old_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_action);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.path);
    const std::string top = c.path.substr(0, c.path.find('.'));
    const std::string text =
        "Write to '" + c.path + "' refused: '" + top + "' is reserved for the daemon and its downlinks";
    FakeServer server;
    bool refused = false;
    std::thread peer([&] {
      if (!server.Handshake()) return;
      FakeFrame frame;
      for (int packets = 0; packets < c.refused_packet;) {
        if (!server.Read(frame)) return;
        packets += frame.kind == static_cast<uint8>(kiv::ipc::FrameKind::kPacket);
      }
      std::vector<uint8> out;
      kiv::ipc::EncodeError(out, DaemonError(41, {c.path, top}, text));
      server.Write(out);
      server.CloseConnection();
      refused = true;
    });
    std::vector<std::string> argv = {KovaPath(), "--socket", server.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const Result run = RunProgram(argv, c.input);
    peer.join();
    ASSERT_TRUE(refused);
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_EQ(run.err, "kova: " + text + " (kovad code 41)\n");
  }
  ::sigaction(SIGPIPE, &old_action, nullptr);
}


// Against a daemon that speaks level 2 only there is no Sync: dump finds
// the end of its snapshot with a marker write on a source connection, and
// leaves the marker out. Two stand-ins, one per endpoint socket, play the
// daemon: the viewer's replays the tree and then the marker as the source
// wrote it.
TEST(KovaToolLevelTwo, DumpEndsAtItsMarkerAndSendsNoSync) {
  TempDir dir;
  FakeServer viewer;
  FakeServer source;
  ASSERT_EQ(::symlink(viewer.path().c_str(), (dir.path() + "/kova-viewer.sock").c_str()), 0);
  ASSERT_EQ(::symlink(source.path().c_str(), (dir.path() + "/kova-source.sock").c_str()), 0);
  std::vector<uint8> viewer_packets;  // numbers of the PACKET frames the tool sent the viewer
  bool marked = false;
  std::thread peer([&] {
    if (!viewer.Handshake() || !source.Handshake()) return;
    FakeFrame frame;
    kiv::ipc::Packet packet;
    kivString path, name;
    bexSmartPointer<IKIVVariant> token;
    create_IKIVVariant(&token);
    do {
      if (!source.Expect(kiv::ipc::FrameKind::kPacket, frame) || !kiv::ipc::DecodePacket(frame.payload, packet)) return;
    } while (packet.number != uint32(kovaSourcePacket::SetAttribute));
    if (!kovaDecodeSetAttributePacket(packet.data, path, name, token.get())) return;
    std::vector<uint8> out;
    std::vector<uint8> data;
    kovaAppendPathPacket(data, "a");
    kiv::ipc::EncodePacket(out, uint32(kovaViewerPacket::CreateContainer), data.data(), data.size());
    data.clear();
    bexSmartPointer<IKIVVariant> one;
    create_IKIVVariant(&one);
    one->SetUnsigned(1);
    kovaAppendSetAttributePacket(data, "a", "x", one.get());
    kiv::ipc::EncodePacket(out, uint32(kovaViewerPacket::SetAttribute), data.data(), data.size());
    data.clear();
    kovaAppendPathPacket(data, path.view());
    kiv::ipc::EncodePacket(out, uint32(kovaViewerPacket::CreateContainer), data.data(), data.size());
    data.clear();
    kovaAppendSetAttributePacket(data, path.view(), name.view(), token.get());
    kiv::ipc::EncodePacket(out, uint32(kovaViewerPacket::SetAttribute), data.data(), data.size());
    viewer.Write(out);
    marked = true;
    while (viewer.Read(frame, 20000)) {
      if (frame.kind == uint8(kiv::ipc::FrameKind::kPacket) && kiv::ipc::DecodePacket(frame.payload, packet)) {
        viewer_packets.push_back(uint8(packet.number));
      }
    }
  });
  const Result run = RunProgram({KovaPath(), "--socket", dir.path(), "dump", "--flat"});
  peer.join();
  ASSERT_TRUE(marked);
  EXPECT_EQ(run.code, 0) << run.err;
  EXPECT_EQ(run.out, "a x = 1\n");
  EXPECT_TRUE(viewer_packets.empty());
}

}  // namespace
}  // namespace kova_test
