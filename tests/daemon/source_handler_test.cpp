// The source endpoint's handler: packet decoding, decode failures, drop
// actions at disconnect, and refusals.
#include "daemon/source_handler.h"

#include <cstring>

#include "kovacore/packets.h"
#include "system/kiv_ipc_client.h"
#include "tests/daemon/daemon_fixture.h"

namespace {

std::vector<uint8> Strings(std::initializer_list<const char*> fields) {
  std::vector<uint8> bytes;
  kivBufferDataSink sink(bytes);
  for (const char* f : fields) sink.WriteString(f, -1);
  return bytes;
}

class SourceTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    IKIVIpcHandler* handler = nullptr;
    ASSERT_TRUE(daemon_->ipcOpenEndpoint("kova-source", &handler));
    source_ = static_cast<source_handler*>(handler);
  }
  void TearDown() override {
    if (source_ != nullptr) source_->Release();
    DaemonTest::TearDown();
  }
  // One packet, as the only frame of a read unless `more` says that others
  // of the same read follow.
  void Send(uint32 packet, const std::vector<uint8>& bytes, bool more = false) {
    kivBufferDataSource data(bytes.data(), static_cast<uint32>(bytes.size()));
    source_->ipcHandlePacket(packet, &data);
    if (!more) source_->ipcInputDone();
  }
  // The value of a queued set, whether it came alone or in a batch of one.
  static void ValueOf(kovad::__entry& e, bexSmartPointer<IKIVVariant>& out) {
    if (e.value.IsAttached()) {
      out.Attach(e.value.get());
      return;
    }
    ASSERT_TRUE(e.batch.IsAttached());
    EXPECT_EQ(e.batch->size(), 1u);
    e.batch->for_each(out, [](const char*, const char*, IKIVVariant*) {});
  }
  std::vector<std::string> Drain() { return DrainQueue(); }
  source_handler* source_ = nullptr;
};

using Lines = std::vector<std::string>;

// A session that keeps what the handler sends a source: each WriteRefused
// as "refused PACKET UNREPORTED CODE ARG..." (and "cause MODULE CODE").
class RefusalSession : public kivComponent, public IKIVIpcSession {
 public:
  KIV_COMPONENT_FORWARDING
  void GetPeerName(kivString& name) override { name.Set("test"); }
  bool IsLocalPeer() override { return true; }
  bool SendPacket(uint32 number, const void* data, uint32 size) override {
    std::string line = "packet " + std::to_string(number);
    uint32 packet = 0;
    uint32 unreported = 0;
    kivIpcError error;
    if (number == uint32(kovaSourceNotice::WriteRefused) &&
        kovaDecodeWriteRefusedPacket(std::span(static_cast<const uint8*>(data), size), packet, unreported, error)) {
      line = "refused " + std::to_string(packet) + " " + std::to_string(unreported) + " " + std::to_string(error.code);
      for (const kivString& argument : error.arguments) line += std::string(" ") + argument.c_str();
      if (error.cause) line += std::string(" cause ") + error.cause->module.c_str() + " " + std::to_string(error.cause->code);
      EXPECT_EQ(error.error_class, 1u) << line;
      EXPECT_EQ(error.module, "kovad") << line;
      EXPECT_FALSE(error.text.IsEmpty()) << line;  // formatted from the message table
    }
    lines.push_back(line);
    return true;
  }
  void Disconnect() override { lines.push_back("disconnect"); }
  void DisconnectWithLastError() override { lines.push_back("disconnect with error"); }

  Lines lines;

 private:
  ~RefusalSession() override = default;
};

// The test's clock for the refusal limiter.
refusal_limiter::Clock::time_point g_now{};
refusal_limiter::Clock::time_point TestNow() { return g_now; }

TEST_F(SourceTest, EachPacketBecomesItsEntryPoint) {
  Send(2, Strings({"a.b"}));
  std::vector<uint8> set = Strings({"a.b", "x"});
  {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetInteger(-3);
    kivBufferDataSink sink(set);
    v->WriteTo(&sink);
  }
  Send(4, set);
  Send(3, Strings({"a.b", "x"}));
  Send(1, Strings({"a.b"}));
  EXPECT_EQ(Drain(), (Lines{"mkdir a.b", "set a.b x -3", "unset a.b x", "rmdir a.b"}));
}

TEST_F(SourceTest, DecodeFailureDropsThePacketAndRecordsCode10WithCause) {
  struct Case {
    uint32 packet;
    std::vector<uint8> bytes;
    const char* name;
  };
  const Case cases[] = {
      {3, Strings({"only-path"}), "DeleteAttribute"},
      {4, Strings({"p", "n"}), "SetAttribute"},  // no variant
      {4, [] {
         auto b = Strings({"p", "n"});
         b.push_back(99);  // unknown variant tag
         return b;
       }(),
       "SetAttribute"},
      {1, {1, 0}, "DeleteContainer"},  // truncated length
      {5, {}, "RaiseAlert"},
      {7, Strings({"p"}), "SetDropAction_DeleteAttribute"},
  };
  for (const Case& c : cases) {
    Send(c.packet, c.bytes);
    bexSmartPointer<IKIVErrorMessage> error;
    ASSERT_TRUE(kivGetLastError(&error));
    EXPECT_EQ(error->GetErrorClass(), 1u);
    EXPECT_EQ(error->GetErrorCode(), 10u);
    kivString arg;
    EXPECT_TRUE(error->GetArgument(0, arg));
    EXPECT_STREQ(arg, c.name);
    bexSmartPointer<IKIVErrorMessage> cause;
    EXPECT_TRUE(error->GetCause(&cause)) << c.name;
  }
  EXPECT_TRUE(Drain().empty());
  // The connection keeps working.
  Send(2, Strings({"ok"}));
  EXPECT_EQ(Drain(), (Lines{"mkdir ok"}));
}

TEST_F(SourceTest, DropActionsRunAtDisconnectAttributesFirst) {
  Send(6, Strings({"c1"}));
  Send(7, Strings({"a1", "n1"}));
  Send(6, Strings({"c2"}));
  Send(6, Strings({"c1"}));        // registered again: kept once
  Send(7, Strings({"a1", "n1"}));  // likewise
  Send(7, Strings({"a2", "n2"}));
  Send(7, Strings({"c1", "n1"}));  // an attribute is not its container
  EXPECT_TRUE(Drain().empty());
  source_->ipcConnectionLost();
  EXPECT_EQ(Drain(), (Lines{"unset a1 n1", "unset a2 n2", "unset c1 n1", "rmdir c1", "rmdir c2"}));
}

TEST_F(SourceTest, DropActionsPastTheLimitRefuseTheConnectionAndTheKeptOnesRun) {
  WriteFile(config_dir_ + "/kovad.conf", "[settings]\nip-enabled = false\ndrop-action-limit = 3\n");
  ASSERT_TRUE(Initialise());
  CallLog log;
  bexSmartPointer<FakeSession> session;
  session.AttachNew(new FakeSession(&log, "s"));
  ASSERT_TRUE(source_->ipcActivate(session.get(), 2));
  for (int round = 0; round < 1000; ++round) Send(6, Strings({"same"}));  // repeats cost nothing
  Send(6, Strings({"b"}));
  Send(7, Strings({"b", "x"}));
  EXPECT_TRUE(log.lines().empty());
  Send(6, Strings({"d"}));  // the fourth
  ASSERT_EQ(log.lines(), (Lines{"s refused 40"}));
  Send(6, Strings({"e"}));  // refused already: neither kept nor reported again
  EXPECT_EQ(log.lines().size(), 1u);
  source_->ipcConnectionLost();
  EXPECT_EQ(Drain(), (Lines{"unset b x", "rmdir same", "rmdir b"}));
}

TEST_F(SourceTest, UnknownPacketsAndTransactionsAreRefused) {
  TraceCapture trace("kova.daemon.*");
  Send(0, {});
  Send(8, Strings({"x"}));
  EXPECT_TRUE(trace.Has("ERROR Packet 0 not recognised"));
  EXPECT_TRUE(trace.Has("ERROR Packet 8 not recognised"));
  EXPECT_TRUE(Drain().empty());
  struct Case {
    uint32 packet;
    const char* line;
  };
  for (Case c : {Case{3, "ERROR Packet 3 received as a transaction!"}, Case{8, "ERROR Packet 8 not recognised"},
                 Case{0, "ERROR Packet 0 not recognised"}}) {
    trace.Clear();
    std::vector<uint8> reply;
    kivBufferDataSink sink(reply);
    kivBufferDataSource request(nullptr, 0);
    EXPECT_FALSE(source_->ipcHandleTransaction(c.packet, &request, &sink));
    EXPECT_TRUE(trace.Has(c.line)) << c.line;
    bexSmartPointer<IKIVErrorMessage> error;
    ASSERT_TRUE(kivGetLastError(&error));
    EXPECT_EQ(error->GetErrorCode(), 9u);
  }
  ipc_auth_info auth;
  EXPECT_FALSE(source_->ipcAuthenticate(auth));
  EXPECT_TRUE(trace.Has("FAIL Authentication not supported (yet)"));
}

// The handler reads values into variants it reuses once the daemon has let
// go of them: a value still queued, or held by anyone else, is never
// overwritten, whatever the backlog, and a large value does not take the
// place of a reused one.
TEST_F(SourceTest, ValuesStillQueuedOrHeldElsewhereAreNeverOverwritten) {
  auto set = [&](const std::string& path, const std::string& text, bool more) {
    std::vector<uint8> bytes = Strings({path.c_str(), "a"});
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetString(text.c_str(), static_cast<int>(text.size()));
    kivBufferDataSink sink(bytes);
    v->WriteTo(&sink);
    Send(4, bytes, more);
  };
  // A backlog of more batches than the handler keeps, in one read.
  constexpr int kBacklog = 20000;
  for (int i = 0; i < kBacklog; ++i) set("p", "v" + std::to_string(i), i + 1 < kBacklog);
  EXPECT_EQ(daemon_->TEST_fifo().GetCount(), static_cast<uint32>(kBacklog));
  Lines want;
  for (int i = 0; i < kBacklog; ++i) want.push_back("set p a v" + std::to_string(i));
  EXPECT_EQ(Drain(), want);

  // One read at a time (each batch is free again when the next read comes),
  // with some values taken and kept by "another listener", and a large
  // value in between.
  std::vector<std::pair<bexSmartPointer<IKIVVariant>, std::string>> held;
  const std::string large(8192, 'L');
  for (int i = 0; i < 300; ++i) {
    const std::string text = i == 150 ? large : "w" + std::to_string(i);
    set("q", text, false);
    ASSERT_EQ(daemon_->TEST_fifo().GetCount(), 1u);
    kovad::__entry e;
    daemon_->TEST_fifo().Remove(e);
    bexSmartPointer<IKIVVariant> value;
    ValueOf(e, value);
    ASSERT_TRUE(value.IsAttached());
    ASSERT_EQ(Describe(value.get()), text);
    if (i % 3 == 0) held.emplace_back(std::move(value), text);
  }
  for (const auto& [value, text] : held) EXPECT_EQ(Describe(value.get()), text);
}

// Sets of one read are queued as one item when the read is done, when the
// batch is full, or before any other packet, so the source's changes reach
// the worker in the order sent; the drop actions come after everything the
// source sent.
TEST_F(SourceTest, BatchedSetsKeepTheirOrderWithEveryOtherPacket) {
  auto set = [&](const char* path, const char* name, int64 value) {
    std::vector<uint8> bytes = Strings({path, name});
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetInteger(value);
    kivBufferDataSink sink(bytes);
    v->WriteTo(&sink);
    Send(4, bytes, true);
  };
  Send(7, Strings({"a", "n1"}), true);
  set("a", "n1", 1);
  set("a", "n2", 2);
  Send(2, Strings({"b"}), true);
  set("b", "n1", 3);
  Send(3, Strings({"a", "n2"}), true);
  set("a", "n2", 4);
  EXPECT_EQ(daemon_->TEST_fifo().GetCount(), 5u) << "the last set waits for the end of the read";
  source_->ipcInputDone();
  EXPECT_EQ(Drain(), (Lines{"set a n1 1", "set a n2 2", "mkdir b", "set b n1 3", "unset a n2", "set a n2 4"}));

  // A read longer than a batch holds: full batches go at once, in order.
  constexpr int kLong = set_batch::kMaxRecords * 2 + 100;
  for (int i = 0; i < kLong; ++i) set("c", ("n" + std::to_string(i % 7)).c_str(), i);
  EXPECT_EQ(daemon_->TEST_fifo().GetCount(), set_batch::kMaxRecords * 2);
  source_->ipcInputDone();
  Lines want;
  for (int i = 0; i < kLong; ++i) want.push_back("set c n" + std::to_string(i % 7) + " " + std::to_string(i));
  EXPECT_EQ(Drain(), want);

  // A set left in the batch when the connection goes comes before the
  // drop actions.
  set("a", "n1", 5);
  source_->ipcConnectionLost();
  EXPECT_EQ(Drain(), (Lines{"set a n1 5", "unset a n1"}));
}

// In a busy stream each set's value is checked as it goes into the batch:
// a malformed one is refused with its error and leaves nothing behind, not
// even in the batch it was being added to, and the sets around it go on in
// order. Bytes after a whole value are not part of it.
TEST_F(SourceTest, MalformedValuesInABusyStreamChangeNothingAndTheRestGoOn) {
  auto packet = [](const char* path, const char* name, std::vector<uint8> value) {
    std::vector<uint8> bytes = Strings({path, name});
    bytes.insert(bytes.end(), value.begin(), value.end());
    return bytes;
  };
  auto encoded = [](auto&& set) {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    set(v.get());
    std::vector<uint8> bytes;
    kivBufferDataSink sink(bytes);
    v->WriteTo(&sink);
    return bytes;
  };
  const std::vector<uint8> text = encoded([](IKIVVariant* v) { v->SetString("abc", -1); });
  std::vector<uint8> with_nul = text;
  with_nul[with_nul.size() - 2] = 0;  // "a\0c"
  std::vector<uint8> truncated = text;
  truncated.pop_back();
  std::vector<uint8> trailing = encoded([](IKIVVariant* v) { v->SetUnsigned(9); });
  trailing.push_back(0xee);
  std::vector<uint8> text_trailing = text;
  text_trailing.insert(text_trailing.end(), {0, 0, 0, 0});
  const struct {
    std::vector<uint8> bytes;
    bool good;
  } stream[] = {
      {packet("a", "n1", text), true},
      {packet("a", "bad", {99}), false},       // unknown tag
      {packet("a", "bad", with_nul), false},   // a NUL inside a text
      {packet("a", "bad", truncated), false},  // shorter than its length
      {packet("a", "bad", {}), false},         // no value at all
      {packet("a", "n2", trailing), true},
      {packet("a", "n3", text_trailing), true},
      {packet("uplink.x", "n", text), false},  // refused: reserved for the daemon
      {packet("a", "n4", encoded([](IKIVVariant* v) { v->SetStringMsg("m", 3); })), true},
  };
  uint32 errors = 0;
  for (const auto& set : stream) {
    kivClearLastError();
    Send(4, set.bytes, true);
    bexSmartPointer<IKIVErrorMessage> error;
    if (kivGetLastError(&error) && error->GetErrorCode() == 10) ++errors;
  }
  EXPECT_EQ(errors, 4u);
  EXPECT_TRUE(daemon_->TEST_fifo().GetCount() == 0) << "still in the open batch";
  source_->ipcInputDone();
  EXPECT_EQ(Drain(), (Lines{"set a n1 abc", "set a n2 9", "set a n3 abc", "set a n4 #3 m"}));
}

std::vector<uint8> SetPacket(const char* path, const char* name, std::vector<uint8> value = {3, 1, 0, 0, 0, 0, 0, 0, 0}) {
  std::vector<uint8> bytes = Strings({path, name});
  bytes.insert(bytes.end(), value.begin(), value.end());
  return bytes;
}

// At level 3 every refused write is reported to the source, in the order
// of its packets, and the connection stays; the writes around it go on. At
// level 2 the same packets are refused as before and nothing is sent.
TEST_F(SourceTest, RefusedWritesAreReportedAtLevel3AndNotAtLevel2) {
  const struct {
    uint32 packet;
    std::vector<uint8> bytes;
    bool more;  // another frame of the same read follows (the batch path for sets)
    const char* report;
  } stream[] = {
      {4, SetPacket("@x.y", "a"), false, "refused 4 0 41 @x.y @x"},
      {4, SetPacket("fine", "a"), true, nullptr},
      {4, SetPacket(".uplink.foo", "a"), true, "refused 4 0 41 .uplink.foo uplink"},
      {4, SetPacket("fine", "b", {99}), true, "refused 4 0 10 SetAttribute cause kiv 8"},
      {2, Strings({"downlink"}), false, "refused 2 0 41 downlink downlink"},
      {1, Strings({"@x"}), false, "refused 1 0 41 @x @x"},
      {3, Strings({"@x.y", "a"}), false, "refused 3 0 41 @x.y @x"},
      {3, Strings({"only-path"}), false, "refused 3 0 10 DeleteAttribute cause kiv 7"},
      {6, Strings({"@x"}), false, "refused 6 0 41 @x @x"},  // would be refused when it ran
      {7, Strings({"uplink.u", "n"}), false, "refused 7 0 41 uplink.u uplink"},
      {9, Strings({"x"}), false, "refused 9 0 42 9"},
      {2, Strings({"fine.box"}), false, nullptr},
  };
  for (uint32 level : {3u, 2u}) {
    SCOPED_TRACE("level " + std::to_string(level));
    IKIVIpcHandler* handler = nullptr;
    ASSERT_TRUE(daemon_->ipcOpenEndpoint("kova-source", &handler));
    bexSmartPointer<source_handler> source;
    source.AttachNew(static_cast<source_handler*>(handler));
    bexSmartPointer<RefusalSession> session;
    session.AttachNew(new RefusalSession);
    ASSERT_TRUE(source->ipcActivate(session.get(), level));
    Lines want;
    for (const auto& p : stream) {
      kivBufferDataSource data(p.bytes.data(), static_cast<uint32>(p.bytes.size()));
      source->ipcHandlePacket(p.packet, &data);
      if (!p.more) source->ipcInputDone();
      if (p.report != nullptr && level == 3) want.push_back(p.report);
      // Reported while its packet is handled, before anything after it.
      EXPECT_EQ(session->lines, want);
    }
    source->ipcConnectionLost();
    // The accepted writes, in order; no drop action was kept for the
    // refused registrations (at level 2 they are kept and refused when run).
    EXPECT_EQ(Drain(), (Lines{"set fine a 1", "mkdir fine.box"}));
  }
}

// A flood of refusals is reported a few at once, then as one count per
// read, so every refusal is accounted for at the end of the read that
// brought it; the one-by-one reports come back one a second.
TEST_F(SourceTest, ReportsOfAFloodOfRefusalsAreLimitedAndCounted) {
  bexSmartPointer<RefusalSession> session;
  session.AttachNew(new RefusalSession);
  g_now = refusal_limiter::Clock::time_point{} + std::chrono::hours(1);
  source_->TEST_SetClock(&TestNow);
  ASSERT_TRUE(source_->ipcActivate(session.get(), 3));
  const std::vector<uint8> bad = SetPacket("@x", "a");
  for (int i = 0; i < 100; ++i) Send(4, bad, true);
  Lines want(refusal_limiter::kBurst, "refused 4 0 41 @x @x");
  EXPECT_EQ(session->lines, want);
  source_->ipcInputDone();
  want.push_back("refused 4 83 41 @x @x");  // the last of the 84 counted, and 83 before it
  EXPECT_EQ(session->lines, want);
  Send(4, SetPacket("fine", "a"));
  EXPECT_EQ(session->lines, want);

  // No token yet: a lone refusal goes out as the count of its read.
  Send(4, bad);
  want.push_back("refused 4 0 41 @x @x");
  EXPECT_EQ(session->lines, want);

  // Tokens come back one a second.
  g_now += std::chrono::seconds(3);
  for (int i = 0; i < 5; ++i) Send(4, bad, true);
  for (int i = 0; i < 3; ++i) want.push_back("refused 4 0 41 @x @x");
  EXPECT_EQ(session->lines, want);
  source_->ipcInputDone();
  want.push_back("refused 4 1 41 @x @x");
  EXPECT_EQ(session->lines, want);
  g_now += std::chrono::minutes(1);
  for (int i = 0; i < int{refusal_limiter::kBurst}; ++i) Send(4, bad, true);
  source_->ipcInputDone();
  for (uint32 i = 0; i < refusal_limiter::kBurst; ++i) want.push_back("refused 4 0 41 @x @x");
  EXPECT_EQ(session->lines, want);
}

// A path is shown to its source cut to a bounded length: a refusal of a
// write to a path of megabytes fits in a frame however long the path.
TEST_F(SourceTest, ARefusedHugePathIsReportedCut) {
  bexSmartPointer<RefusalSession> session;
  session.AttachNew(new RefusalSession);
  ASSERT_TRUE(source_->ipcActivate(session.get(), 3));
  const std::string huge = "@" + std::string(4 << 20, 'x');
  Send(2, Strings({huge.c_str()}));
  ASSERT_EQ(session->lines.size(), 1u);
  EXPECT_LT(session->lines[0].size(), 1000u);
  EXPECT_NE(session->lines[0].find("..."), std::string::npos) << session->lines[0];
}

TEST_F(SourceTest, DisconnectWithoutDropActionsWritesNothing) {
  source_->ipcConnectionLost();
  EXPECT_TRUE(Drain().empty());
}

}  // namespace

namespace {

TEST_F(DaemonTest, TheWorkQueueClosesTheSourcesReadGateAboveItsLimitAndOpensItWhenDrained) {
  WriteFile(config_dir_ + "/kovad.conf", "[settings]\nip-enabled = false\nwork-queue-limit = 10\n");
  ASSERT_TRUE(Initialise());
  kivIpcReadGate& gate = daemon_->TEST_read_gate();
  for (int i = 0; i < 10; ++i) Write("q", ("a" + std::to_string(i)).c_str(), "x");
  EXPECT_TRUE(gate.IsOpen());
  Write("q", "one-more", "x");  // plug-in writes are queued, never refused
  EXPECT_FALSE(gate.IsOpen());
  // The worker reports what it handed out in batches, at the latest when it
  // has handed out everything it took.
  kovad::__entry e;
  for (int i = 0; i < 11; ++i) daemon_->TEST_fifo().Remove(e);
  EXPECT_TRUE(gate.IsOpen());
  EXPECT_EQ(gate.GetLevel(), 0u);
}

}  // namespace

namespace {

// Adds a set of `value` to `batch` as the source handler does: the value's
// wire bytes, kept as they are or as a scalar's bits.
bool AddSet(set_batch* batch, const char* path, const char* name, IKIVVariant* value, size_t packet_bytes) {
  std::vector<uint8> wire;
  kivBufferDataSink sink(wire);
  if (!value->WriteTo(&sink)) return false;
  uint8* at = batch->begin(kivString(path), kivString(name), static_cast<uint32>(wire.size()));
  if (at == nullptr) return false;
  std::memcpy(at, wire.data(), wire.size());
  if (!batch->commit_scalar(value, packet_bytes)) batch->commit_encoded(static_cast<uint32>(wire.size()), packet_bytes);
  return true;
}

// A batch keeps its sets' values encoded: what it hands out is decoded into
// the caller's variant, which is replaced when a listener kept it, so a
// kept value never changes under its holder; a batch cleared for reuse
// holds nothing of its last fill.
TEST(SetBatch, ValuesComeBackInOrderAndAKeptVariantIsNeverOverwritten) {
  set_batch* batch = set_batch::Create();
  ASSERT_NE(batch, nullptr);
  bexSmartPointer<IKIVVariant> v;
  ASSERT_TRUE(create_IKIVVariant(&v));
  const std::string large(3000, 'x');
  struct Set {
    const char* path;
    const char* name;
    std::string text;
  };
  const std::vector<Set> sets = {{"a.b", "n", "1"}, {"", "root", ""}, {"a", "big", large}, {"a.b", "n", "2"}};
  for (const Set& set : sets) {
    v->SetString(set.text.c_str(), static_cast<int>(set.text.size()));
    ASSERT_TRUE(AddSet(batch, set.path, set.name, v.get(), 16));
  }
  EXPECT_EQ(batch->size(), sets.size());
  EXPECT_FALSE(batch->full());
  bexSmartPointer<IKIVVariant> decoded;
  std::vector<bexSmartPointer<IKIVVariant>> kept;
  std::vector<std::string> seen;
  uint32 i = 0;
  const uint32 skipped = batch->for_each(decoded, [&](const char* path, const char* name, IKIVVariant* value) {
    seen.push_back(std::string(path) + "/" + name + "=" + Describe(value));
    if (i++ % 2 == 0) {
      kept.emplace_back();
      kept.back().Attach(value);
    }
  });
  EXPECT_EQ(skipped, 0u);
  ASSERT_EQ(seen.size(), sets.size());
  for (size_t k = 0; k < sets.size(); ++k) {
    EXPECT_EQ(seen[k], std::string(sets[k].path) + "/" + sets[k].name + "=" + sets[k].text);
  }
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(Describe(kept[0].get()), "1");
  EXPECT_EQ(Describe(kept[1].get()), large);
  EXPECT_TRUE(batch->Idle());
  batch->clear();
  EXPECT_TRUE(batch->empty());
  seen.clear();
  batch->for_each(decoded, [&](const char*, const char*, IKIVVariant*) { seen.push_back("?"); });
  EXPECT_TRUE(seen.empty());
  // Full by count or by bytes, whichever comes first.
  v->SetUnsigned(7);
  for (uint32 k = 0; k < set_batch::kMaxRecords && !batch->full(); ++k) {
    ASSERT_TRUE(AddSet(batch, "p", "n", v.get(), 8));
  }
  EXPECT_EQ(batch->size(), set_batch::kMaxRecords);
  batch->clear();
  ASSERT_TRUE(AddSet(batch, "p", "n", v.get(), set_batch::kMaxBytes));
  EXPECT_TRUE(batch->full());
  batch->Release();
}

}  // namespace

namespace {

// A caller whose listeners keep no value has the variant looked at once per
// batch: one still held from the batch before is replaced, never written.
TEST(SetBatch, AVariantHeldFromAnEarlierBatchIsReplacedWhenLookedAtOncePerBatch) {
  set_batch* batch = set_batch::Create();
  ASSERT_NE(batch, nullptr);
  bexSmartPointer<IKIVVariant> v;
  ASSERT_TRUE(create_IKIVVariant(&v));
  for (int i = 0; i < 3; ++i) {
    v->SetInteger(i);
    ASSERT_TRUE(AddSet(batch, "p", "n", v.get(), 8));
  }
  bexSmartPointer<IKIVVariant> decoded;
  std::vector<std::string> seen;
  EXPECT_EQ(batch->for_each(
                decoded, [&](const char*, const char*, IKIVVariant* value) { seen.push_back(Describe(value)); },
                false),
            0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));
  bexSmartPointer<IKIVVariant> held;
  held.Attach(decoded.get());
  seen.clear();
  batch->for_each(decoded, [&](const char*, const char*, IKIVVariant* value) { seen.push_back(Describe(value)); },
                  false);
  EXPECT_EQ(seen, (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_NE(decoded.get(), held.get());
  EXPECT_EQ(Describe(held.get()), "2");
  batch->Release();
}

// Every type of value comes out of a batch as it went in, scalars (kept as
// their bits) and the rest (kept encoded) alike, in any mix.
TEST(SetBatch, EveryTypeOfValueComesBackExactly) {
  std::vector<bexSmartPointer<IKIVVariant>> values;
  auto make = [&](auto&& set) {
    values.emplace_back();
    ASSERT_TRUE(create_IKIVVariant(&values.back()));
    set(values.back().get());
  };
  make([](IKIVVariant*) {});  // empty
  make([](IKIVVariant* v) { v->SetBool(true); });
  make([](IKIVVariant* v) { v->SetBool(false); });
  make([](IKIVVariant* v) { v->SetInteger(INT64_MIN); });
  make([](IKIVVariant* v) { v->SetInteger(-3); });
  make([](IKIVVariant* v) { v->SetUnsigned(UINT64_MAX); });
  make([](IKIVVariant* v) { v->SetDouble(-0.0); });
  make([](IKIVVariant* v) { v->SetDouble(1.0 / 3.0); });
  make([](IKIVVariant* v) { v->SetString("text", -1); });
  make([](IKIVVariant* v) { v->SetString("", 0); });
  make([](IKIVVariant* v) { v->SetStringMsg("arg", 42); });
  make([](IKIVVariant* v) {
    bexSmartPointer<IKIVStringPack> pack;
    ASSERT_TRUE(create_IKIVStringPack(&pack));
    pack->Append("a");
    pack->Append("");
    pack->Append("c");
    v->SetStringPack(pack.get());
  });
  make([](IKIVVariant* v) { v->SetStringPackMsg("x", 7); });
  set_batch* batch = set_batch::Create();
  ASSERT_NE(batch, nullptr);
  // Twice over, so a scalar follows every other kind and the other way round.
  for (int round = 0; round < 2; ++round) {
    for (auto& v : values) ASSERT_TRUE(AddSet(batch, "p", "n", v.get(), 8));
  }
  bexSmartPointer<IKIVVariant> decoded;
  size_t i = 0;
  EXPECT_EQ(batch->for_each(decoded, [&](const char* path, const char* name, IKIVVariant* value) {
    IKIVVariant* want = values[i++ % values.size()].get();
    EXPECT_STREQ(path, "p");
    EXPECT_STREQ(name, "n");
    EXPECT_EQ(value->GetType(), want->GetType()) << i;
    EXPECT_TRUE(value->Equals(want)) << i << ": " << Describe(value) << " for " << Describe(want);
  }), 0u);
  EXPECT_EQ(i, 2 * values.size());
  batch->Release();
}

}  // namespace
