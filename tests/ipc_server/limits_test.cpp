// The server's limits as value objects driven by a test clock: handshake,
// frame and idle deadlines, login back-off, connection caps, and the read
// gate that carries back-pressure.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "kiv/ipc/connection_progress.h"
#include "kiv/ipc/ipc_settings.h"
#include "kiv/ipc/server_limits.h"
#include "system/kiv_ipc.h"
#include "system/template/bexDispatchFifo.h"

namespace {

using namespace std::chrono_literals;
using kiv::ipc::ConnectionProgress;
using kiv::ipc::LoginBackoff;
using kiv::ipc::PeerBudget;
using Overdue = ConnectionProgress::Overdue;
using TimePoint = std::chrono::steady_clock::time_point;

// Feeds invented times to the deadline, back-off and cap objects, so every expiry is checked to
// the millisecond without sleeping. ConnectionProgress is told of events and then asked by Check
// which deadline has passed; LoginBackoff answers how long an address must still wait; PeerBudget
// counts connections in and out. The read gate tests use no clock: they move a level up and down,
// by hand, from racing threads, or through the work queue's load reports. All clock times are
// offsets from this one origin.
const TimePoint t0{std::chrono::hours(1000)};

// Hello, activate and idle differ so that the instant of expiry tells which one fired. Activate
// and frame are both 10 s, so there the Overdue value tells them apart.
ConnectionProgress::Limits Limits() {
  ConnectionProgress::Limits l;
  l.hello = 5s;
  l.activate = 10s;
  l.frame = 10s;
  l.idle = 30s;
  return l;
}

TEST(ConnectionProgress, HandshakeDeadlinesRunFromConnectAndFromHello) {
  ConnectionProgress p(Limits(), t0);
  EXPECT_EQ(p.Check(t0 + 4999ms), Overdue::kNone);
  EXPECT_EQ(p.Check(t0 + 5s), Overdue::kHello);
  // Check keeps no verdict: after kHello at 5 s, a HELLO stamped 2 s is still accepted. The
  // activation deadline then runs from that HELLO, 2 + 10 = 12 s, not from the connect.
  p.OnHello(t0 + 2s);
  EXPECT_EQ(p.Check(t0 + 11999ms), Overdue::kNone);
  EXPECT_EQ(p.Check(t0 + 12s), Overdue::kActivate);
  p.OnActivated(t0 + 3s);
  p.OnFrame(t0 + 3s);
  EXPECT_EQ(p.Check(t0 + 32999ms), Overdue::kNone);
  EXPECT_EQ(p.Check(t0 + 33s), Overdue::kIdle);
}

TEST(ConnectionProgress, TricklingBytesNeverKeepAConnectionOpen) {
  // One byte a second, never a whole frame: bytes count as progress only
  // while their frame is within its own deadline.
  ConnectionProgress p(Limits(), t0);
  p.OnHello(t0);
  p.OnActivated(t0);
  Overdue seen = Overdue::kNone;
  int seconds = 1;
  for (; seconds < 120 && seen == Overdue::kNone; ++seconds) {
    // The flag says that a frame is still incomplete after these bytes. The first call, at 1 s,
    // starts the frame deadline, and later calls must not restart it.
    p.OnBytes(t0 + std::chrono::seconds(seconds), true);
    seen = p.Check(t0 + std::chrono::seconds(seconds) + 500ms);
  }
  EXPECT_EQ(seen, Overdue::kFrame);
  // The frame begun at 1 s is overdue from 11 s. The check at 10.5 s passes, the one at 11.5 s
  // reports it, and the loop's last increment leaves 12.
  EXPECT_LE(seconds, 12);

  // Before HELLO the handshake deadline cuts it first.
  ConnectionProgress early(Limits(), t0);
  early.OnBytes(t0 + 1s, true);
  EXPECT_EQ(early.Check(t0 + 5s), Overdue::kHello);
}

TEST(ConnectionProgress, SlowButWholeFramesAndLongFramesWithinTheirDeadlineAreProgress) {
  ConnectionProgress p(Limits(), t0);
  p.OnHello(t0);
  p.OnActivated(t0);
  for (int s = 20; s <= 200; s += 20) {  // a PING every 20 s
    p.OnBytes(t0 + std::chrono::seconds(s) - 1s, true);
    p.OnFrame(t0 + std::chrono::seconds(s));
    // With no partial frame left, only the 30 s idle limit applies at the check 19 s later; a
    // frame deadline still running from s - 1 would have expired at s + 9.
    p.OnBytes(t0 + std::chrono::seconds(s), false);
    EXPECT_EQ(p.Check(t0 + std::chrono::seconds(s) + 19s), Overdue::kNone) << s;
  }
  // A frame begun 25 s after the last one, still arriving at 34 s: not idle.
  ConnectionProgress q(Limits(), t0);
  q.OnHello(t0);
  q.OnActivated(t0);
  // Without credit for these bytes the peer would be idle at 30 s. The frame's own limit still
  // holds, 25 + 10 = 35 s, although more bytes came at 34 s.
  q.OnBytes(t0 + 25s, true);
  q.OnBytes(t0 + 34s, true);
  EXPECT_EQ(q.Check(t0 + 34500ms), Overdue::kNone);
  EXPECT_EQ(q.Check(t0 + 35s), Overdue::kFrame);
}

TEST(ConnectionProgress, APeerThatReadsItsOutputIsNotIdleThoughItSendsNothing) {
  ConnectionProgress p(Limits(), t0);
  p.OnHello(t0);
  p.OnActivated(t0);
  for (int s = 10; s <= 300; s += 10) p.OnOutputDrained(t0 + std::chrono::seconds(s));
  EXPECT_EQ(p.Check(t0 + 329s), Overdue::kNone);
  EXPECT_EQ(p.Check(t0 + 330s), Overdue::kIdle);
  p.OnOutputDrained(t0 + 100s);  // an older drain changes nothing
  EXPECT_EQ(p.Check(t0 + 330s), Overdue::kIdle);
}

TEST(ConnectionProgress, SuspendedTimeIsNotCountedAgainstThePeer) {
  ConnectionProgress p(Limits(), t0);
  p.OnBytes(t0 + 1s, true);
  // Two of the five seconds for HELLO are left here. The 97 s until Resume are added to the
  // deadline, which moves from 5 s to 102 s.
  p.Suspend(t0 + 3s);
  EXPECT_EQ(p.Check(t0 + 100s), Overdue::kNone);
  p.Resume(t0 + 100s);
  EXPECT_EQ(p.Check(t0 + 101999ms), Overdue::kNone);
  EXPECT_EQ(p.Check(t0 + 102s), Overdue::kHello);
}

TEST(ConnectionProgress, ZeroSwitchesADeadlineOff) {
  ConnectionProgress p(ConnectionProgress::Limits{}, t0);
  // Leaves a frame unfinished, so the frame deadline is put to the test along with the one for
  // HELLO.
  p.OnBytes(t0, true);
  EXPECT_EQ(p.Check(t0 + 1000h), Overdue::kNone);
}

TEST(LoginBackoff, EachFailureDoublesTheWaitForItsIdentUpToTheMaximumAndSuccessClearsIt) {
  LoginBackoff b(1s, 8s);
  EXPECT_EQ(b.Admit("10.0.0.1", "site", t0), 0ms);
  TimePoint now = t0;
  const std::chrono::milliseconds expected[] = {1s, 2s, 4s, 8s, 8s};
  for (auto wait : expected) {
    b.Failed("10.0.0.1", "site", now);
    EXPECT_EQ(b.Admit("10.0.0.1", "site", now), wait);
    EXPECT_EQ(b.Admit("10.0.0.2", "site", now), 0ms) << "other addresses are not held back";
    EXPECT_EQ(b.Admit("10.0.0.1", "other", now), 0ms) << "other idents from the address are not held back";
    now += wait;
    EXPECT_EQ(b.Admit("10.0.0.1", "site", now), 0ms);
  }
  // An attempt in progress spaces out the next one as a failure would.
  EXPECT_EQ(b.Admit("10.0.0.1", "site", now), 8s);
  b.Succeeded("10.0.0.1", "site");
  EXPECT_EQ(b.Admit("10.0.0.1", "site", now), 0ms);
  EXPECT_EQ(b.TEST_Size(), 0u);
}

TEST(LoginBackoff, QuietPeriodsForgetFailuresOneByOne) {
  LoginBackoff b(1s, 4s);  // a failure is forgotten per 8 s of quiet
  for (int i = 0; i < 3; ++i) b.Failed("a", "x", t0);  // waits 1, 2, 4 s
  EXPECT_EQ(b.Admit("a", "x", t0 + 8s), 0ms);          // one forgotten: two left
  b.Failed("a", "x", t0 + 8s);                           // three again
  EXPECT_EQ(b.Admit("a", "x", t0 + 8s), 4s);
  EXPECT_EQ(b.Admit("a", "x", t0 + 48s), 0ms);  // 40 s of quiet: all forgotten
  EXPECT_EQ(b.TEST_Size(), 0u);
  b.Failed("a", "x", t0 + 48s);
  EXPECT_EQ(b.Admit("a", "x", t0 + 48s), 1s);

  LoginBackoff off(0ms, 0ms);
  off.Failed("a", "x", t0);
  EXPECT_EQ(off.Admit("a", "x", t0), 0ms);
}

// A daemon with a wrong password retries for hours behind the same address
// as a good one; the good one is never held back, whatever the count.
TEST(LoginBackoff, ABrokenPeerNeverDelaysAnotherIdentBehindItsAddress) {
  LoginBackoff b(1s, 30s);
  TimePoint now = t0;
  for (int i = 0; i < 500; ++i) {
    const auto wait = b.Admit("192.0.2.7", "broken", now);
    now += wait;
    ASSERT_EQ(b.Admit("192.0.2.7", "broken", now), 0ms);
    b.Failed("192.0.2.7", "broken", now);
    ASSERT_EQ(b.Admit("192.0.2.7", "good", now), 0ms) << "after " << i + 1 << " failures of another ident";
    b.Succeeded("192.0.2.7", "good");
  }
  EXPECT_EQ(b.Admit("192.0.2.7", "broken", now), 30s);  // the broken one itself waits the maximum
  // A few broken peers at once (up to the bound) hold back nobody else either.
  for (size_t i = 1; i < LoginBackoff::kAddressBound; ++i) b.Failed("192.0.2.7", "broken" + std::to_string(i), now);
  EXPECT_EQ(b.Admit("192.0.2.7", "good", now), 0ms);
}

TEST(LoginBackoff, AnAddressFailingForManyIdentsIsHeldBackAsAWhole) {
  LoginBackoff b(1s, 30s);
  const size_t bound = LoginBackoff::kAddressBound;
  for (size_t i = 0; i < bound; ++i) b.Failed("198.51.100.1", "guess" + std::to_string(i), t0);
  EXPECT_EQ(b.Admit("198.51.100.1", "fresh", t0), 0ms) << "at the bound, not past it";
  b.Failed("198.51.100.1", "guess" + std::to_string(bound), t0);
  // Past the bound every ident from the address waits, one it never tried too.
  EXPECT_EQ(b.Admit("198.51.100.1", "fresh", t0), 1s);
  EXPECT_EQ(b.Admit("198.51.100.1", "guess0", t0), 1s);
  EXPECT_EQ(b.Admit("198.51.100.2", "fresh", t0), 0ms) << "other addresses are not held back";
  // Each further failing ident doubles the address's wait.
  b.Failed("198.51.100.1", "guess" + std::to_string(bound + 1), t0 + 1s);
  EXPECT_EQ(b.Admit("198.51.100.1", "fresh", t0 + 1s), 2s);
  // An admitted attempt spaces out the next from the whole address.
  EXPECT_EQ(b.Admit("198.51.100.1", "fresh", t0 + 3s), 0ms);
  EXPECT_EQ(b.Admit("198.51.100.1", "another", t0 + 3s), 2s);
  // A success of one ident clears its own record only: still past the bound.
  b.Succeeded("198.51.100.1", "guess0");
  EXPECT_EQ(b.Admit("198.51.100.1", "another", t0 + 5s), 0ms);
  EXPECT_EQ(b.Admit("198.51.100.1", "another2", t0 + 5s), 1s);
  // Quiet forgets the failures and with them the hold on the address.
  EXPECT_EQ(b.Admit("198.51.100.1", "fresh", t0 + 10min), 0ms);
  EXPECT_EQ(b.Admit("198.51.100.1", "another", t0 + 10min), 0ms);
  EXPECT_EQ(b.TEST_Size(), 0u);
}

TEST(LoginBackoff, ASuccessClearsOnlyItsOwnIdentsFailures) {
  LoginBackoff b(1s, 30s);
  for (int i = 0; i < 3; ++i) {
    b.Failed("10.0.0.1", "a", t0);
    b.Failed("10.0.0.1", "b", t0);
    b.Failed("10.0.0.2", "a", t0);
  }
  b.Succeeded("10.0.0.1", "a");
  EXPECT_EQ(b.Admit("10.0.0.1", "a", t0), 0ms);
  EXPECT_EQ(b.Admit("10.0.0.1", "b", t0), 4s) << "another ident's failures were cleared";
  EXPECT_EQ(b.Admit("10.0.0.2", "a", t0), 4s) << "the same ident's failures from another address were cleared";
  b.Succeeded("10.0.0.3", "b");  // nothing there: nothing changes
  EXPECT_EQ(b.TEST_Size(), 2u);
}

TEST(LoginBackoff, TheTableStaysBoundedInAllAndPerAddress) {
  LoginBackoff b(1s, 30s);
  for (int i = 0; i < 20000; ++i) {
    b.Failed("addr" + std::to_string(i), "site", t0 + std::chrono::milliseconds(i));
  }
  EXPECT_LE(b.TEST_Size(), LoginBackoff::kMaxEntries);
  EXPECT_EQ(b.Admit("addr19999", "site", t0 + 20s), 1s - 1ms);  // the newest is kept

  // Idents sprayed from one address keep their own bound: the others'
  // records stay, and the address is held back the longest wait.
  LoginBackoff one(1s, 30s);
  one.Failed("10.0.0.9", "site", t0);
  for (int i = 0; i < 5000; ++i) one.Failed("10.0.0.1", "spray" + std::to_string(i), t0 + 1ms);
  EXPECT_EQ(one.TEST_Size(), LoginBackoff::kMaxIdentsPerAddress + 1);
  EXPECT_EQ(one.Admit("10.0.0.9", "site", t0 + 1ms), 999ms);
  EXPECT_EQ(one.Admit("10.0.0.1", "new", t0 + 1ms), 30s);

  // Only the first bytes of a long ident are kept: such idents share a record.
  const std::string head(LoginBackoff::kMaxIdentBytes, 'x');
  one.Failed("10.0.0.2", head + std::string(100000, 'a'), t0);
  EXPECT_EQ(one.Admit("10.0.0.2", head + "b", t0), 1s);
  EXPECT_EQ(one.Admit("10.0.0.2", head.substr(1), t0), 0ms);
}

// A pending peer that records the cut it was given.
struct FakePending final : kiv::ipc::PendingPeer {
  void CutPending(const std::string& why) override { cuts.push_back(why); }
  std::vector<std::string> cuts;
};

TEST(PeerBudget, CapsPerAddressInTotalAndPendingWithTheLocalSocketApart) {
  PeerBudget budget(PeerBudget::Caps{4, 2, 3, 3, 0});
  PeerBudget::Admission a = budget.Admit(false, "10.0.0.1");
  PeerBudget::Admission b = budget.Admit(false, "10.0.0.1");
  EXPECT_TRUE(a.admitted && b.admitted);
  PeerBudget::Admission refused = budget.Admit(false, "10.0.0.1");
  EXPECT_FALSE(refused.admitted);
  EXPECT_NE(refused.why.find("max-connections-per-address"), std::string::npos) << refused.why;
  PeerBudget::Admission c = budget.Admit(false, "10.0.0.2");
  EXPECT_TRUE(c.admitted);
  budget.Activated(false, "10.0.0.1", a.ticket);
  budget.Activated(false, "10.0.0.2", c.ticket);
  EXPECT_TRUE(budget.Admit(false, "10.0.0.3").admitted);
  refused = budget.Admit(false, "10.0.0.4");  // four open over TCP
  EXPECT_FALSE(refused.admitted);
  EXPECT_NE(refused.why.find("max-connections)"), std::string::npos) << refused.why;
  // TCP is full; the local socket has its own budget, and its pending
  // connections are refused, never cut, when its pending budget is spent.
  for (int i = 0; i < 3; ++i) {
    PeerBudget::Admission local = budget.Admit(true, "unix");
    EXPECT_TRUE(local.admitted) << i;
    EXPECT_EQ(local.cut, nullptr);
  }
  refused = budget.Admit(true, "unix");
  EXPECT_FALSE(refused.admitted);
  EXPECT_NE(refused.why.find("local"), std::string::npos) << refused.why;
  budget.Leave(false, "10.0.0.1", a.ticket);
  EXPECT_TRUE(budget.Admit(false, "10.0.0.1").admitted);
}

TEST(PeerBudget, EachAddressHoldsOnlyItsShareOfThePendingBudget) {
  PeerBudget budget(PeerBudget::Caps{0, 0, 0, 10, 2});
  EXPECT_TRUE(budget.Admit(false, "10.0.0.1").admitted);
  PeerBudget::Admission second = budget.Admit(false, "10.0.0.1");
  EXPECT_TRUE(second.admitted);
  PeerBudget::Admission third = budget.Admit(false, "10.0.0.1");
  EXPECT_FALSE(third.admitted);
  EXPECT_NE(third.why.find("max-pending-per-address"), std::string::npos) << third.why;
  EXPECT_NE(third.why.find("10.0.0.1"), std::string::npos) << third.why;
  EXPECT_TRUE(budget.Admit(false, "10.0.0.2").admitted);
  // Activated connections leave the share; a cut one (see below) too.
  budget.Activated(false, "10.0.0.1", second.ticket);
  EXPECT_TRUE(budget.Admit(false, "10.0.0.1").admitted);
  EXPECT_EQ(budget.TEST_PendingFrom("10.0.0.1"), 2u);
  EXPECT_EQ(budget.TEST_PendingTcp(), 3u);
}

// When the whole pending budget is spent, a newcomer takes the place of the
// oldest pending connection of the address holding the most; ties go to the
// address whose oldest has waited longest.
TEST(PeerBudget, ANewcomerCutsTheOldestPendingConnectionOfTheBiggestHolder) {
  struct Case {
    const char* name;
    std::vector<std::string> held;  // admitted in this order
    std::string newcomer;
    size_t cut;  // index into held
  };
  const Case cases[] = {
      {"the biggest holder", {"a", "b", "b", "a", "b", "c"}, "d", 1},
      {"a tie: the oldest of both", {"b", "a", "a", "b", "c", "c"}, "d", 0},
      {"the newcomer's own address when it holds most", {"a", "b", "b", "b", "c", "a"}, "b", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerBudget budget(PeerBudget::Caps{0, 0, 0, static_cast<uint32>(c.held.size()), 4});
    std::vector<std::shared_ptr<FakePending>> peers;
    for (const std::string& address : c.held) {
      PeerBudget::Admission admission = budget.Admit(false, address);
      ASSERT_TRUE(admission.admitted);
      EXPECT_EQ(admission.cut, nullptr);
      peers.push_back(std::make_shared<FakePending>());
      budget.Bind(false, address, admission.ticket, peers.back());
    }
    PeerBudget::Admission admission = budget.Admit(false, c.newcomer);
    ASSERT_TRUE(admission.admitted) << admission.why;
    ASSERT_NE(admission.cut, nullptr);
    EXPECT_EQ(admission.cut.get(), peers[c.cut].get());
    EXPECT_NE(admission.cut_why.find("max-pending-connections"), std::string::npos) << admission.cut_why;
    EXPECT_NE(admission.cut_why.find("from " + c.held[c.cut]), std::string::npos) << admission.cut_why;
    EXPECT_EQ(budget.TEST_PendingTcp(), c.held.size());
  }
}

TEST(PeerBudget, ACutConnectionKeepsItsOpenPlaceUntilItLeavesAndActivatingItChangesNothing) {
  PeerBudget budget(PeerBudget::Caps{0, 0, 0, 2, 2});
  PeerBudget::Admission old = budget.Admit(false, "a");
  auto peer = std::make_shared<FakePending>();
  budget.Bind(false, "a", old.ticket, peer);
  PeerBudget::Admission next = budget.Admit(false, "a");
  PeerBudget::Admission newcomer = budget.Admit(false, "b");
  ASSERT_TRUE(newcomer.admitted);
  EXPECT_EQ(newcomer.cut.get(), peer.get());
  // It activated before its cut arrived: still counted once.
  budget.Activated(false, "a", old.ticket);
  EXPECT_EQ(budget.TEST_PendingTcp(), 2u);
  budget.Leave(false, "a", old.ticket);
  EXPECT_EQ(budget.TEST_PendingFrom("a"), 1u);
  budget.Leave(false, "a", next.ticket);
  budget.Leave(false, "b", newcomer.ticket);
  EXPECT_EQ(budget.TEST_PendingTcp(), 0u);
  // A peer gone before its cut is cut as nothing, its place still taken.
  PeerBudget::Admission gone = budget.Admit(false, "c");
  budget.Bind(false, "c", gone.ticket, std::make_shared<FakePending>());
  EXPECT_TRUE(budget.Admit(false, "c").admitted);
  PeerBudget::Admission after = budget.Admit(false, "d");
  EXPECT_TRUE(after.admitted);
  EXPECT_EQ(after.cut, nullptr);
}

TEST(PeerBudget, CapsLeaveDescriptorsForBothTransports) {
  kiv::ipc::IpcSettings s;
  s.max_connections = 1000;
  s.max_local_connections = 1000;
  const PeerBudget::Caps caps = PeerBudget::CapsFor(s, 256);
  // Both transports ask for 1000, but 64 of the 256 descriptors must stay free for other uses.
  EXPECT_LE(caps.tcp + caps.local, 256u - 64u);
  EXPECT_GT(caps.local, 0u);
  EXPECT_EQ(PeerBudget::CapsFor(s, 1 << 20).tcp, 1000u);
}

TEST(ReadGate, ClosesAboveTheHighMarkOpensAtTheLowOneAndWakesWaiters) {
  kivIpcReadGate gate;
  gate.SetMarks(10, 5);
  int woken = 0;
  EXPECT_FALSE(gate.WhenOpen([&] { ++woken; }));  // open: nothing to wait for
  gate.Add(10);
  // A level equal to the high mark leaves the gate open; only the eleventh unit closes it.
  EXPECT_TRUE(gate.IsOpen());
  gate.Add(1);
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_TRUE(gate.WhenOpen([&] { ++woken; }));
  EXPECT_TRUE(gate.WhenOpen([&] { ++woken; }));
  gate.Remove(5);  // 6: above the low mark
  EXPECT_FALSE(gate.IsOpen());
  EXPECT_EQ(woken, 0);
  gate.Remove(1);
  EXPECT_TRUE(gate.IsOpen());
  // Waiters run inside the Remove that reaches the low mark. The callback offered while the gate
  // was open was refused and not kept, hence two and not three.
  EXPECT_EQ(woken, 2);
  EXPECT_EQ(gate.GetCloseCount(), 1u);
}

TEST(ReadGate, ConcurrentProducersAndConsumerNeverLeaveItClosedWhenDrained) {
  for (int round = 0; round < 50; ++round) {
    kivIpcReadGate gate;
    gate.SetMarks(8, 4);
    std::atomic<uint64> queued{0};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < 2000; ++i) {
          // Add comes before the count the consumer watches, so a Remove never overtakes its own
          // Add here.
          gate.Add(1);
          queued.fetch_add(1);
        }
      });
    }
    uint64 removed = 0;
    while (removed < 6000) {
      if (queued.load() > removed) {
        gate.Remove(1);
        ++removed;
      }
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(gate.GetLevel(), 0u);
    EXPECT_TRUE(gate.IsOpen()) << "round " << round;
  }
}

struct Load final : bexFifoLoad {
  // Signed, so hand-outs reported ahead of their inserts would give a negative sum instead of
  // wrapping.
  std::atomic<int64> level{0};
  void fifoInserted(uint32 n) override { level += n; }
  void fifoHandedOut(uint32 n) override { level -= n; }
};

TEST(ReadGate, TheWorkQueueReportsWhatWaitsInIt) {
  // Must outlive the queue, whose destructor still reports to it.
  Load load;
  {
    bexDispatchFifo<int, const int&> fifo;
    fifo.Insert(1);
    fifo.SetLoad(&load);
    // SetLoad reports what was already queued; otherwise removing that item would push the level
    // below the true count.
    EXPECT_EQ(load.level, 1);
    for (int i = 0; i < 200; ++i) fifo.Insert(i);
    EXPECT_EQ(load.level, 201);
    int out = 0;
    for (int i = 0; i < 150; ++i) fifo.Remove(out);
    // Handed-out items are reported in batches; never more than taken.
    EXPECT_GE(load.level, 51);
    EXPECT_LE(load.level, 51 + 64);
    for (int i = 0; i < 51; ++i) fifo.Remove(out);
    // Taking the last item also reports the unfinished batch, so an empty queue leaves nothing
    // counted.
    EXPECT_EQ(load.level, 0);
    for (int i = 0; i < 7; ++i) fifo.Insert(i);
    fifo.Remove(out);
  }  // destroyed with six items and one unreported removal
  EXPECT_EQ(load.level, 0);
}

// Known logins: a pair is known once added, per address and ident; the table
// stays bounded by forgetting the oldest pair.
TEST(KnownLogins, RemembersPairsAndForgetsTheOldestWhenFull) {
  kiv::ipc::KnownLogins known;
  const auto t0 = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(known.Known("10.0.0.1", "leaf"));
  known.Add("10.0.0.1", "leaf", t0);
  EXPECT_TRUE(known.Known("10.0.0.1", "leaf"));
  EXPECT_FALSE(known.Known("10.0.0.2", "leaf"));
  EXPECT_FALSE(known.Known("10.0.0.1", "leaf2"));
  for (size_t i = 0; i < kiv::ipc::KnownLogins::kMaxEntries; ++i) {
    known.Add("10.1.0.1", "ident" + std::to_string(i), t0 + std::chrono::seconds(1 + i));
  }
  EXPECT_EQ(known.TEST_Size(), kiv::ipc::KnownLogins::kMaxEntries);
  EXPECT_FALSE(known.Known("10.0.0.1", "leaf")) << "the oldest pair stays when the table is full";
  EXPECT_TRUE(known.Known("10.1.0.1", "ident1"));
}

}  // namespace
