// The work queue: order across producers, the wake-up, what Empty releases,
// and inline runs beside the consumer.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "system/template/bexDispatchFifo.h"
#include "system/template/bexSmartPointer.h"
#include "tests/templates/counted.h"

namespace {

struct Item {
  int producer = -1;
  int seq = -1;
  bexSmartPointer<Counted> ref;

  Item() = default;
  Item(const Item& o) { *this = o; }
  Item& operator=(const Item& o) {
    producer = o.producer;
    seq = o.seq;
    if (o.ref.IsAttached()) {
      ref.Attach(o.ref.get());
    } else {
      ref.Clear();
    }
    return *this;
  }
  Item& operator=(Item&& o) noexcept {
    producer = o.producer;
    seq = o.seq;
    ref.Clear();
    if (Counted* p = o.ref.Detach()) ref.AttachNew(p);
    return *this;
  }
};

using Fifo = bexDispatchFifo<Item, const Item&>;

TEST(DispatchFifo, GateOpensOnFirstInsertAndClosesWhenDrained) {
  Fifo fifo;
  EXPECT_FALSE(fifo.TEST_IsGateOpen());
  Item a;
  a.seq = 1;
  fifo.Insert(a);
  EXPECT_TRUE(fifo.TEST_IsGateOpen());
  EXPECT_EQ(fifo.GetCount(), 1u);
  Item out;
  fifo.Remove(out);
  EXPECT_EQ(out.seq, 1);
  EXPECT_FALSE(fifo.TEST_IsGateOpen());
  EXPECT_EQ(fifo.GetCount(), 0u);
}

TEST(DispatchFifo, EachProducersItemsArriveInOrderAndNoneIsLost) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  Fifo fifo;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&fifo, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        Item item;
        item.producer = p;
        item.seq = i;
        fifo.Insert(std::move(item));
      }
    });
  }
  std::map<int, int> next;
  for (int n = 0; n < kProducers * kPerProducer; ++n) {
    Item out;
    fifo.Remove(out);
    ASSERT_EQ(out.seq, next[out.producer]) << "producer " << out.producer;
    ++next[out.producer];
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(fifo.GetCount(), 0u);
}

TEST(DispatchFifo, ConsumerWaitingOnEmptyQueueWakesForInsert) {
  Fifo fifo;
  std::atomic<int> got{-1};
  std::thread consumer([&] {
    Item out;
    fifo.Remove(out);
    got = out.seq;
  });
  Item item;
  item.seq = 7;
  fifo.Insert(item);
  consumer.join();
  EXPECT_EQ(got.load(), 7);
}

TEST(DispatchFifo, EmptyReleasesEachHeldReferenceOnce) {
  std::atomic<int> destroyed{0};
  Fifo fifo;
  for (int i = 0; i < 3; ++i) {
    Item item;
    item.ref.AttachNew(new Counted(&destroyed));
    fifo.Insert(item);  // the queue's copy holds the only other reference
  }
  EXPECT_EQ(destroyed.load(), 0);
  fifo.Empty();
  EXPECT_EQ(destroyed.load(), 3);
  EXPECT_FALSE(fifo.TEST_IsGateOpen());
  EXPECT_EQ(fifo.GetCount(), 0u);
}

}  // namespace

namespace {

TEST(DispatchFifo, InlineRunsOnlyWhenAllowedAndNothingIsQueuedOrInHand) {
  Fifo fifo;
  int runs = 0;
  EXPECT_FALSE(fifo.RunIfIdle([&] { ++runs; }));  // not allowed yet
  fifo.SetInline(true);
  EXPECT_TRUE(fifo.RunIfIdle([&] { ++runs; }));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fifo.TEST_IsGateOpen());  // an inline run wakes no one

  Item a;
  a.seq = 1;
  fifo.Insert(a);
  EXPECT_FALSE(fifo.RunIfIdle([&] { ++runs; }));  // it would overtake item 1
  a.seq = 2;
  fifo.Insert(a);
  // While the consumer holds taken items (and while it handles one) nothing
  // runs beside it; the consumer may forbid inline runs from its handler.
  EXPECT_TRUE(fifo.RemoveWith([&](Item& item) {
    EXPECT_EQ(item.seq, 1);
    EXPECT_TRUE(fifo.HasTakenItems());
    EXPECT_FALSE(fifo.RunIfIdle([&] { ++runs; }));
    return true;
  }));
  EXPECT_FALSE(fifo.RunIfIdle([&] { ++runs; }));  // item 2 is in hand
  EXPECT_FALSE(fifo.RemoveWith([&](Item& item) {
    EXPECT_EQ(item.seq, 2);
    EXPECT_FALSE(fifo.RunIfIdle([&] { ++runs; }));
    fifo.SetInline(false);
    return false;
  }));
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(fifo.RunIfIdle([&] { ++runs; }));
  fifo.SetInline(true);
  EXPECT_TRUE(fifo.RunIfIdle([&] { ++runs; }));
  EXPECT_EQ(runs, 2);
}

TEST(DispatchFifo, ItemsLeftBehindAStopItemDoNotBlockInlineRunsAfterEmpty) {
  Fifo fifo;
  fifo.SetInline(true);
  Item a;
  for (int i = 0; i < 3; ++i) fifo.Insert(a);
  EXPECT_FALSE(fifo.RemoveWith([](Item&) { return false; }));  // stops with two in hand
  EXPECT_FALSE(fifo.RunIfIdle([] {}));
  fifo.Empty();
  EXPECT_TRUE(fifo.RunIfIdle([] {}));
}

// Producers that run their items inline when they can and queue them
// otherwise, against a consumer: every item is handled once, each
// producer's in its own order, and never two at the same time.
TEST(DispatchFifo, InlineRunsAndQueuedItemsKeepEachProducersOrderAndNeverOverlap) {
  constexpr int kProducers = 4;
  constexpr int kPerProducer = 20000;
  Fifo fifo;
  fifo.SetInline(true);
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::vector<int> next(kProducers, 0);  // only touched by whoever holds the run lock
  bool out_of_order = false;
  auto handle = [&](int producer, int seq) {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (seq != next[producer]) out_of_order = true;
    next[producer] = seq + 1;
    inside.fetch_sub(1);
  };
  std::thread consumer([&] {
    int done = 0;
    while (done < kProducers) {
      fifo.RemoveWith([&](Item& item) {
        if (item.seq < 0) {
          ++done;
        } else {
          handle(item.producer, item.seq);
        }
        return true;
      });
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) {
        if (fifo.RunIfIdle([&] { handle(p, i); })) continue;
        Item item;
        item.producer = p;
        item.seq = i;
        fifo.Insert(item);
      }
      Item end;
      end.producer = p;
      end.seq = -1;
      fifo.Insert(end);
    });
  }
  for (std::thread& t : producers) t.join();
  consumer.join();
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(out_of_order);
  for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kPerProducer) << "producer " << p;
  EXPECT_EQ(fifo.GetCount(), 0u);
}

}  // namespace
