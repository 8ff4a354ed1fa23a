// Fan-out: every reported change goes to uplinks, then monitors, then
// viewers; alerts to targets, then uplinks, then viewers; a new viewer gets
// the whole cache first.
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "kovacore/packets.h"
#include "system/kiv_ipc_client.h"
#include "system/kova_endpoints.h"
#include "tests/daemon/daemon_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using Lines = std::vector<std::string>;

// Callers pass the result's get() straight to SourceRaiseAlert(), and the temporary pointer lets
// go at the end of that statement. The alert is delivered later, from the loop, so the daemon must
// have its own hold on it by then.
bexSmartPointer<IKOVAAlert> MakeAlert(const char* text) {
  bexSmartPointer<IKOVAAlert> alert;
  EXPECT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText(text);
  return alert;
}

// All fakes and viewers write to the one log_, each line starting with its listener's tag. The
// order of the lines is therefore the order of the calls across listeners, which is what most
// tests here compare.
class FanOutTest : public DaemonTest {
 protected:
  // Two of each listener kind, each logging under its own tag.
  void AddListeners() {
    // The local pointer lets go at the end of each pass, so the daemon's list has to keep the fake
    // alive. The tests call this before Initialise(), so the listeners are in place when it runs.
    for (const char* tag : {"u1", "u2"}) {
      bexSmartPointer<FakeUplink> u;
      u.AttachNew(new FakeUplink(&log_, tag));
      daemon_->TEST_AddUplink(u.get());
    }
    for (const char* tag : {"m1", "m2"}) {
      bexSmartPointer<FakeMonitor> m;
      m.AttachNew(new FakeMonitor(&log_, tag));
      daemon_->TEST_AddMonitor(m.get());
    }
    for (const char* tag : {"t1", "t2"}) {
      bexSmartPointer<FakeTarget> t;
      t.AttachNew(new FakeTarget(&log_, tag));
      daemon_->TEST_AddTarget(t.get());
    }
  }
  CallLog log_;
};

TEST_F(FanOutTest, ChangeReachesUplinksThenMonitorsThenViewersInOrder) {
  AddListeners();
  ASSERT_TRUE(Initialise());
  AddViewer(&log_, "v1");
  AddViewer(&log_, "v2");
  Write("a.b", "x", "1");
  // Stopping before the loop starts makes RunDaemon() work off what is already queued and return,
  // all on this thread. The log is then complete and in a fixed order, without waiting.
  daemon_->SignalStop();
  daemon_->RunDaemon();
  // Every listener returns false; none of them stops the fan-out. The two
  // attach items come first and replay an empty cache.
  EXPECT_EQ(log_.lines(), (Lines{"u1 mkdir a", "u2 mkdir a", "m1 mkdir a", "m2 mkdir a", "v1 mkdir a", "v2 mkdir a",
                                 "u1 mkdir a.b", "u2 mkdir a.b", "m1 mkdir a.b", "m2 mkdir a.b", "v1 mkdir a.b",
                                 "v2 mkdir a.b", "u1 set a.b x 1", "u2 set a.b x 1", "m1 set a.b x 1",
                                 "m2 set a.b x 1", "v1 set a.b x 1", "v2 set a.b x 1"}));
}

// The fan-out's sequences (the daemon's and each viewer's) are written when
// their codes trace, nested in that order, and cost nothing otherwise.
TEST_F(FanOutTest, FanOutSequencesAreTracedOnlyWhenTheirCodesTrace) {
  ASSERT_TRUE(Initialise());
  AddViewer(&log_, "v1");
  daemon_->SignalStop();
  daemon_->RunDaemon();  // the viewer's (empty) replay
  // Keeps only the lines of the two attribute sequences, so the mkdir caused by the first write
  // does not show up.
  auto sequences = [](TraceCapture& trace) {
    Lines out;
    for (const std::string& line : trace.lines()) {
      if (line.find("cacheSetAttribute") != std::string::npos || line.find("NotifySetAttribute") != std::string::npos) {
        // A line without " (" is kept whole, because find() then gives npos and substr() runs to
        // the end.
        out.push_back(line.substr(0, line.find(" (")));  // without the elapsed time
      }
    }
    return out;
  };
  {
    TraceCapture trace("kova.daemon.*");
    Write("a", "x", "1");
    daemon_->SignalStop();
    daemon_->RunDaemon();
    // The viewer's sequence lies inside the daemon's: the daemon calls the viewer before it closes
    // its own.
    EXPECT_EQ(sequences(trace), (Lines{"Enter cacheSetAttribute: a", "Enter NotifySetAttribute: a.x",
                                       "Exit NotifySetAttribute", "Exit cacheSetAttribute"}));
  }
  {
    TraceCapture trace("kova.daemon.main");  // the viewer handler's code is off
    Write("a", "x", "2");
    daemon_->SignalStop();
    daemon_->RunDaemon();
    EXPECT_EQ(sequences(trace), (Lines{"Enter cacheSetAttribute: a", "Exit cacheSetAttribute"}));
  }
  {
    // The pattern matches neither of the two codes, so the fan-out runs without a sequence line.
    TraceCapture trace("other.*");
    Write("a", "x", "3");
    daemon_->SignalStop();
    daemon_->RunDaemon();
    EXPECT_TRUE(sequences(trace).empty());
  }
  // Delivery does not depend on tracing: the viewer hears all three sets, whichever codes were on.
  EXPECT_EQ(log_.lines(), (Lines{"v1 mkdir a", "v1 set a x 1", "v1 set a x 2", "v1 set a x 3"}));
}

TEST_F(FanOutTest, DeletionsReachEveryListener) {
  AddListeners();
  ASSERT_TRUE(Initialise());
  AddViewer(&log_, "v");
  Write("a", "x", "1");
  daemon_->ContextDeleteAttribute("a", "x");
  daemon_->ContextDeleteContainer("a");
  daemon_->ContextDeleteContainer("a");  // nothing left to delete: not reported
  daemon_->SignalStop();
  daemon_->RunDaemon();
  const Lines all = log_.lines();
  // Only the end of the log is compared, since the lines for creating and setting "a" come before
  // it. The second deletion of "a" would add five more rmdir lines if it were reported.
  const Lines expected_end = {"u1 unset a x", "u2 unset a x", "m1 unset a x", "m2 unset a x", "v unset a x",
                              "u1 rmdir a",   "u2 rmdir a",   "m1 rmdir a",   "m2 rmdir a",   "v rmdir a"};
  // Guards the iterator arithmetic below, which would step before the beginning of a shorter log.
  ASSERT_GE(all.size(), expected_end.size());
  EXPECT_EQ(Lines(all.end() - static_cast<long>(expected_end.size()), all.end()), expected_end);
}

// Targets are handed the alert on threads of their own, so only the order
// of the uplinks and viewers on the worker is fixed; each target gets it
// once.
TEST_F(FanOutTest, AlertReachesTargetsUplinksAndViewersButNoMonitor) {
  AddListeners();
  ASSERT_TRUE(Initialise());
  AddViewer(&log_, "v");
  daemon_->SourceRaiseAlert(MakeAlert("disk full").get());
  daemon_->SignalStop();
  daemon_->RunDaemon();
  daemon_->TEST_WaitForTargets();
  Lines targets, others;
  for (const auto& line : log_.lines()) (line[0] == 't' ? targets : others).push_back(line);
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (Lines{"t1 alert disk full", "t2 alert disk full"}));
  EXPECT_EQ(others, (Lines{"u1 alert disk full", "u2 alert disk full", "v alert disk full"}));
}

TEST_F(FanOutTest, NewViewerGetsTheCacheThenLiveChangesButNoEarlierAlert) {
  Start();
  Write("sys.cpu", "load", "0.5");
  daemon_->SourceRaiseAlert(MakeAlert("before").get());
  // Ends the worker once the first value and the alert are dealt with, so both lie in the past
  // when the viewer joins.
  Stop();
  // The viewer joins after the first changes; the loop is run again on this
  // thread to hand it its replay and the next change.
  AddViewer(&log_, "v");
  Write("sys.cpu", "load", "0.7");
  daemon_->SignalStop();
  daemon_->RunDaemon();
  // The viewer's attach item is queued ahead of the second write, so the replay still shows 0.5
  // and 0.7 follows once, as a live change. Alerts are not part of the cache, so "before" is not
  // replayed.
  EXPECT_EQ(log_.lines(), (Lines{"v mkdir sys", "v mkdir sys.cpu", "v set sys.cpu load 0.5",
                                 "v set sys.cpu load 0.7"}));
}

TEST_F(FanOutTest, ViewerKeysCountUpAndRevokedViewersStopReceiving) {
  ASSERT_TRUE(Initialise());
  viewer_handler* v1 = AddViewer(&log_, "v1");
  viewer_handler* v2 = AddViewer(&log_, "v2");
  EXPECT_EQ(v1->TEST_key(), 1u);
  EXPECT_EQ(v2->TEST_key(), 2u);
  // v1's attach item is still queued at this point, so the loop later meets an item for a viewer
  // that is gone and has to pass over it.
  DropViewer(v1);
  viewer_handler* v3 = AddViewer(&log_, "v3");
  // The key freed by v1 is not handed out again: v3 gets 3, not 1. An old key can thus never
  // revoke a later viewer.
  EXPECT_EQ(v3->TEST_key(), 3u);
  TraceCapture trace("kova.daemon.main");
  daemon_->RevokeViewer(99);
  EXPECT_TRUE(trace.Has("WARNING: Viewer not found"));
  Write("k", "n", "v");
  daemon_->SignalStop();
  daemon_->RunDaemon();
  // rfind() with position 0 returns 0 only when the line begins with "v1 ", so this demands that
  // v1 heard nothing at all, not even its replay.
  for (const auto& line : log_.lines()) EXPECT_NE(line.rfind("v1 ", 0), 0u) << line;
  EXPECT_NE(std::find(log_.lines().begin(), log_.lines().end(), "v2 set k n v"), log_.lines().end());
}

TEST_F(FanOutTest, ViewerPacketsAndTransactionsAreRefused) {
  ASSERT_TRUE(Initialise());
  viewer_handler* v = AddViewer(&log_, "v");
  TraceCapture trace("kova.daemon.*");
  kivBufferDataSource empty(nullptr, 0);
  v->ipcHandlePacket(3, &empty);
  EXPECT_TRUE(trace.Has("ERROR Packet 3 not recognised"));
  std::vector<uint8> reply;
  kivBufferDataSink sink(reply);
  EXPECT_FALSE(v->ipcHandleTransaction(1, &empty, &sink));
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(kivGetLastError(&error));
  EXPECT_EQ(error->GetErrorClass(), 1u);
  EXPECT_EQ(error->GetErrorCode(), 11u);
  ipc_auth_info auth;
  EXPECT_FALSE(v->ipcAuthenticate(auth));
  ASSERT_TRUE(kivGetLastError(&error));
  EXPECT_EQ(error->GetErrorCode(), 8u);
  uint32 lo = 0, hi = 0;
  v->ipcGetSupportedApiLevels(lo, hi);
  EXPECT_EQ(lo, 2u);
  EXPECT_EQ(hi, 3u);  // level 3 adds Sync; at level 2 every packet is ignored, as above
}

TEST_F(FanOutTest, UnknownEndpointsAreRefusedWithTheirName) {
  // Names must match whole and in case: these differ by a capital letter, an added ending or a
  // missing one, or are empty.
  for (const char* name : {"kova-Viewer", "kova-viewer2", "kova-view", "", "kova-uplink-x"}) {
    // A marker value that is never followed as a pointer; finding it unchanged shows that a
    // refused open does not touch the caller's handler.
    IKIVIpcHandler* handler = reinterpret_cast<IKIVIpcHandler*>(1);
    EXPECT_FALSE(daemon_->ipcOpenEndpoint(name, &handler)) << name;
    EXPECT_EQ(handler, reinterpret_cast<IKIVIpcHandler*>(1));
    bexSmartPointer<IKIVErrorMessage> error;
    ASSERT_TRUE(kivGetLastError(&error));
    EXPECT_EQ(error->GetErrorClass(), 2u);
    EXPECT_EQ(error->GetErrorCode(), 7u);
    kivString arg;
    ASSERT_TRUE(error->GetArgument(0, arg));
    EXPECT_STREQ(arg, name);
  }
}

}  // namespace

namespace {

// A monitor that notes the thread of every SetAttribute it hears.
class ThreadMonitor : public FakeMonitor {
 public:
  ThreadMonitor(CallLog* log) : FakeMonitor(log, "m") {}
  // The worker calls this while the test thread polls threads(), so the list is changed under the
  // mutex. The lock is dropped before the base class writes its log line.
  bool SetAttribute(const char* p, const char* n, IKIVVariant* v) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      threads_.push_back(std::this_thread::get_id());
    }
    return FakeMonitor::SetAttribute(p, n, v);
  }
  // Returns a copy made under the lock, so the caller can go through it while the worker adds
  // more.
  std::vector<std::thread::id> threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::thread::id> threads_;
};

}  // namespace

// A source's lone change may skip the queue while the worker is idle, but
// never when a monitor is loaded: plug-ins hear every change on the worker
// thread. Each change is sent by a real source only after the last one was
// heard, so the worker is idle for every one of them.
TEST_F(FanOutTest, MonitorsHearEveryLoneSourceChangeOnTheWorkerThread) {
  bexSmartPointer<ThreadMonitor> monitor;
  monitor.AttachNew(new ThreadMonitor(&log_));
  // Added before Start(), so the monitor is loaded before the first change can arrive.
  daemon_->TEST_AddMonitor(monitor.get());
  Start();
  kivIpcClient source;
  const std::string socket = run_dir_ + "/" + kKovaLocalEndpoint + ".sock";
  ASSERT_TRUE(source.ConnectUnix(socket.c_str()) && source.Open(kKovaSourceEndpoint))
      << source.GetError().text.c_str();
  constexpr size_t kChanges = 20;
  for (size_t i = 0; i < kChanges; ++i) {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    // Every pass sends a different value, so each one is a real change to the attribute.
    v->SetUnsigned(i);
    ASSERT_TRUE(kovaSendSetAttribute(source, "lone", "n", v.get()) && source.Flush());
    // After change i the list must hold i + 1 entries; for i = 0 the wait lasts until its size is
    // 1. If a change is never heard, the deadline ends the wait and the size check below fails
    // instead of the test hanging.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (monitor->threads().size() <= i && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  source.Close();
  // Read before Stop(), because a std::thread that has been joined reports the empty id, which
  // would equal none of those recorded.
  const std::thread::id worker = worker_.get_id();
  Stop();
  const auto threads = monitor->threads();
  ASSERT_EQ(threads.size(), kChanges);
  for (const auto& id : threads) EXPECT_EQ(id, worker);
}

namespace {

// Records each packet's number and bytes as the session receives them.
class RecordingSession : public kivComponent, public IKIVIpcSession {
 public:
  KIV_COMPONENT_FORWARDING
  void GetPeerName(kivString& name) override { name.Set("test"); }
  bool IsLocalPeer() override { return true; }
  bool SendPacket(uint32 packet, const void* data, uint32 size) override {
    ++calls;
    if (packets.size() >= refuse_after) return false;
    const auto* bytes = static_cast<const uint8*>(data);
    packets.emplace_back(packet, std::vector<uint8>(bytes, bytes + size));
    return true;
  }
  void Disconnect() override {}
  void DisconnectWithLastError() override {}

  std::vector<std::pair<uint32, std::vector<uint8>>> packets;
  size_t refuse_after = SIZE_MAX;  // packets taken before the connection "goes"
  size_t calls = 0;
};

}  // namespace

// The replay frames its packets its own way; every value type and size must
// still give the bytes of the fan-out's encoder, in the cache's order, those
// too large to share (sent on their own, in their place) and those that
// write themselves included.
TEST_F(FanOutTest, ReplayedAttributesHaveTheFanOutEncodingForEveryValue) {
  ASSERT_TRUE(Initialise());
  const std::string page_text(4096, 'p');
  const std::string long_text(70000, 'x');
  bexSmartPointer<IKIVStringPack> pack;
  ASSERT_TRUE(create_IKIVStringPack(&pack));
  pack->Append("one");
  pack->Append("");
  const std::vector<std::function<void(IKIVVariant*)>> cases = {
      [](IKIVVariant* v) { v->SetEmpty(); },
      [](IKIVVariant* v) { v->SetBool(true); },
      [](IKIVVariant* v) { v->SetInteger(INT64_MIN); },
      [](IKIVVariant* v) { v->SetUnsigned(UINT64_MAX); },
      [](IKIVVariant* v) { v->SetUnsigned(0x0102030405060708ull); },
      [](IKIVVariant* v) { v->SetDouble(-1.5e300); },
      [](IKIVVariant* v) { v->SetString("gr\xC3\xBC\xC3\x9F", -1); },
      [&](IKIVVariant* v) { v->SetString(page_text.c_str(), -1); },
      [&](IKIVVariant* v) { v->SetString(long_text.c_str(), -1); },
      [](IKIVVariant* v) { v->SetStringMsg("disk %1 full", 0x01020304); },
      [&](IKIVVariant* v) { v->SetStringPack(pack.get()); },
      [](IKIVVariant* v) { v->SetStringPackMsg("a,b", 77); },
  };
  std::vector<std::string> texts;
  for (size_t n = 0; n <= 33; ++n) texts.emplace_back(n, static_cast<char>('a' + n % 26));
  std::vector<std::vector<uint8>> want;
  int index = 0;
  auto add = [&](const char* path, const std::function<void(IKIVVariant*)>& set) {
    bexSmartPointer<IKIVVariant> value;
    ASSERT_TRUE(create_IKIVVariant(&value));
    set(value.get());
    const std::string name = "a" + std::to_string(index++);
    ASSERT_TRUE(daemon_->TEST_cache()->SetAttribute(path, name.c_str(), value.get()));
    want.emplace_back();
    ASSERT_TRUE(kovaAppendSetAttributePacket(want.back(), path, name.c_str(), value.get()));
  };
  for (const char* path : {"w1.c1", "p"}) {
    for (const auto& set : cases) add(path, set);
    for (const std::string& text : texts) add(path, [&](IKIVVariant* v) { v->SetString(text.c_str(), -1); });
  }

  // Untraced, the replay is framed from the cache's own storage; traced, it
  // goes through the traced notifications. The same bytes either way.
  for (const bool traced : {false, true}) {
    SCOPED_TRACE(traced ? "traced" : "untraced");
    std::optional<TraceCapture> trace;
    if (traced) trace.emplace("kova.daemon.viewer-handler");
    IKIVIpcHandler* handler = nullptr;
    ASSERT_TRUE(daemon_->ipcOpenEndpoint("kova-viewer", &handler));
    bexSmartPointer<RecordingSession> session;
    session.AttachNew(new RecordingSession);
    handler->ipcActivate(session.get(), 2);
    viewers_.push_back(static_cast<viewer_handler*>(handler));
    daemon_->SignalStop();
    daemon_->RunDaemon();

    std::vector<std::vector<uint8>> got;
    for (const auto& [number, bytes] : session->packets) {
      if (number == static_cast<uint32>(kovaViewerPacket::SetAttribute)) got.push_back(bytes);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_TRUE(got == want);
    if (traced) {
      const Lines lines = trace->lines();
      EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("NotifySetAttribute") != std::string::npos && line.find("p.a50") != std::string::npos;
      }));
    }
  }
}

// A viewer whose connection goes during its replay costs no encoding of
// the rest: once its session refuses, nothing more is framed for it, and
// the next viewer still gets everything.
TEST_F(FanOutTest, ViewerGoneDuringItsReplayIsSentNothingMore) {
  ASSERT_TRUE(Initialise());
  constexpr size_t kAttributes = 20000;
  bexSmartPointer<IKIVVariant> value;
  ASSERT_TRUE(create_IKIVVariant(&value));
  for (size_t i = 0; i < kAttributes; ++i) {
    value->SetUnsigned(i);
    const std::string path = "c" + std::to_string(i / 100);
    const std::string name = "a" + std::to_string(i % 100);
    ASSERT_TRUE(daemon_->TEST_cache()->SetAttribute(path.c_str(), name.c_str(), value.get()));
  }
  std::vector<bexSmartPointer<RecordingSession>> sessions(2);
  for (auto& session : sessions) {
    IKIVIpcHandler* handler = nullptr;
    ASSERT_TRUE(daemon_->ipcOpenEndpoint("kova-viewer", &handler));
    session.AttachNew(new RecordingSession);
    handler->ipcActivate(session.get(), 2);
    viewers_.push_back(static_cast<viewer_handler*>(handler));
  }
  sessions[0]->refuse_after = 10;
  daemon_->SignalStop();
  daemon_->RunDaemon();
  EXPECT_EQ(sessions[0]->packets.size(), 10u);
  EXPECT_EQ(sessions[0]->calls, 11u);
  EXPECT_EQ(sessions[1]->packets.size(), kAttributes + kAttributes / 100);
}

namespace {

// An uplink that runs `hook` on each set it hears (on the worker thread),
// after logging it.
class HookedUplink : public FakeUplink {
 public:
  HookedUplink(CallLog* log, std::function<void(const char* name)> hook)
      : FakeUplink(log, "u"), hook_(std::move(hook)) {}
  bool SetAttribute(const char* p, const char* n, IKIVVariant* v) override {
    FakeUplink::SetAttribute(p, n, v);
    hook_(n);
    return false;
  }

 private:
  std::function<void(const char*)> hook_;
};

// A source's busy stream: sets "c.nI" = I for I in [0, count), queued as
// one batch by the source handler.
void QueueBatch(kovad* daemon, const char* container, int count) {
  IKIVIpcHandler* handler = nullptr;
  ASSERT_TRUE(daemon->ipcOpenEndpoint("kova-source", &handler));
  for (int i = 0; i < count; ++i) {
    std::vector<uint8> bytes;
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetUnsigned(static_cast<uint64>(i));
    ASSERT_TRUE(kovaAppendSetAttributePacket(bytes, container, "n" + std::to_string(i), v.get()));
    kivBufferDataSource data(bytes.data(), static_cast<uint32>(bytes.size()));
    handler->ipcHandlePacket(static_cast<uint32>(kovaSourcePacket::SetAttribute), &data);
  }
  handler->ipcInputDone();
  handler->Release();
}

Lines Tagged(const Lines& lines, const std::string& tag) {
  Lines out;
  for (const std::string& line : lines) {
    if (line.compare(0, tag.size() + 1, tag + " ") == 0) out.push_back(line);
  }
  return out;
}

}  // namespace

// A batch takes the viewer lock once, at its first change with a viewer to
// tell, and keeps it to its end: the containers its sets create are told
// under it too, a viewer that registers while no viewer was there (from a
// listener on the worker thread) hears the rest of the batch and then its
// replay, and the lock is free again afterwards.
TEST_F(FanOutTest, ABatchTakesTheViewerLockAtItsFirstViewerAndFreesItAtItsEnd) {
  viewer_handler* late = nullptr;
  bexSmartPointer<HookedUplink> uplink;
  uplink.AttachNew(new HookedUplink(&log_, [&](const char* name) {
    if (std::string_view(name) == "n1") late = AddViewer(&log_, "v");
  }));
  daemon_->TEST_AddUplink(uplink.get());
  ASSERT_TRUE(Initialise());
  QueueBatch(daemon_, "a.b", 3);
  daemon_->SignalStop();
  daemon_->RunDaemon();
  ASSERT_NE(late, nullptr);
  // Registered and revoked from this thread: the lock is free.
  viewer_handler* other = AddViewer(&log_, "w");
  DropViewer(other);
  QueueBatch(daemon_, "c", 1);
  daemon_->SignalStop();
  daemon_->RunDaemon();
  // It registered while the uplink heard n1, before the viewers were told.
  EXPECT_EQ(Tagged(log_.lines(), "v"),
            (Lines{"v set a.b n1 1", "v set a.b n2 2", "v mkdir a", "v mkdir a.b", "v set a.b n0 0", "v set a.b n1 1",
                   "v set a.b n2 2", "v mkdir c", "v set c n0 0"}));
  EXPECT_EQ(Tagged(log_.lines(), "u"),
            (Lines{"u mkdir a", "u mkdir a.b", "u set a.b n0 0", "u set a.b n1 1", "u set a.b n2 2", "u mkdir c",
                   "u set c n0 0"}));
}

// A viewer that registers from another thread while a batch is being told
// to the viewers waits for the end of the batch: it hears none of it live
// and all of it in its replay, so nothing reaches it twice or not at all.
TEST_F(FanOutTest, AViewerRegisteringDuringABatchGetsItFromItsReplayOnly) {
  std::thread registering;
  viewer_handler* joined = nullptr;
  bexSmartPointer<HookedUplink> uplink;
  uplink.AttachNew(new HookedUplink(&log_, [&](const char* name) {
    if (std::string_view(name) != "n2") return;
    registering = std::thread([&] {
      IKIVIpcHandler* handler = nullptr;
      ASSERT_TRUE(daemon_->ipcOpenEndpoint("kova-viewer", &handler));
      bexSmartPointer<FakeSession> session;
      session.AttachNew(new FakeSession(&log_, "late"));
      handler->ipcActivate(session.get(), 2);
      joined = static_cast<viewer_handler*>(handler);
    });
  }));
  daemon_->TEST_AddUplink(uplink.get());
  ASSERT_TRUE(Initialise());
  AddViewer(&log_, "v");
  QueueBatch(daemon_, "a", 200);
  daemon_->SignalStop();
  daemon_->RunDaemon();
  ASSERT_TRUE(registering.joinable());
  registering.join();
  ASSERT_NE(joined, nullptr);
  viewers_.push_back(joined);
  daemon_->SignalStop();
  daemon_->RunDaemon();  // the late viewer's replay
  Lines want{"late mkdir a"};
  for (int i = 0; i < 200; ++i) want.push_back("late set a n" + std::to_string(i) + " " + std::to_string(i));
  EXPECT_EQ(Tagged(log_.lines(), "late"), want);
  EXPECT_EQ(Tagged(log_.lines(), "v").size(), 201u);
}
