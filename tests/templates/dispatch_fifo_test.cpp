// The work queue: order across producers, the gate, and what Empty releases.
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
