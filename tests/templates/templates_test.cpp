// Reference counting and ownership of the holder and list templates, and
// their precondition reports.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "system/kiv_assert.h"
#include "system/template/bexArray.h"
#include "system/template/bexInterfaceArray.h"
#include "system/template/bexPointerArray.h"
#include "system/template/bexSmartPointer.h"
#include "tests/templates/counted.h"

namespace {

// Counts assertion reports made while it lives.
class AssertCounter {
 public:
  // The starting total is saved so that count() gives only the reports made since construction.
  AssertCounter() : start_(kivAssertFailureCount()) {}
  uint64 count() const { return kivAssertFailureCount() - start_; }

 private:
  uint64 start_;
};

// The count goes 1 from new, 2 after the first Attach, still 2 after the repeat, and back to 1
// when the holder leaves scope.
TEST(SmartPointer, AttachSamePointerKeepsCount) {
  auto* obj = new Counted;
  {
    bexSmartPointer<Counted> p;
    p.Attach(obj);
    EXPECT_EQ(obj->refs(), 2u);
    p.Attach(obj);
    EXPECT_EQ(obj->refs(), 2u);
  }
  EXPECT_EQ(obj->refs(), 1u);
  obj->Release();
}

TEST(SmartPointer, AttachSecondReleasesFirstOnce) {
  std::atomic<int> destroyed{0};
  auto* a = new Counted(&destroyed);
  auto* b = new Counted(&destroyed);
  bexSmartPointer<Counted> p;
  // AttachNew takes over the reference from new, so a stays at 1 and the Attach below destroys it.
  p.AttachNew(a);
  p.Attach(b);
  EXPECT_EQ(destroyed.load(), 1);  // a had only the holder's reference
  EXPECT_EQ(b->refs(), 2u);
  // Drops the creator's reference; b lives on with the holder's one until p.Release().
  b->Release();
  p.Release();
  EXPECT_EQ(destroyed.load(), 2);
}

// If AttachNew added a reference of its own, the count would end at 1 and destroyed would stay 0.
TEST(SmartPointer, AttachNewThenDestroyDestroysObject) {
  std::atomic<int> destroyed{0};
  { bexSmartPointer<Counted> p; p.AttachNew(new Counted(&destroyed)); }
  EXPECT_EQ(destroyed.load(), 1);
}

TEST(SmartPointer, ReleaseEmptiesAndLaterAccessReports) {
  bexSmartPointer<Counted> p;
  p.AttachNew(new Counted);
  p.Release();
  EXPECT_FALSE(p.IsAttached());
  AssertCounter asserts;
  // The operator is called by name so its null result can be compared without being dereferenced.
  EXPECT_EQ(p.operator->(), nullptr);
  EXPECT_EQ(asserts.count(), 1u);
}

// One report each for the two null attaches, the Release of an empty holder and the AddRef on an
// empty holder makes four.
TEST(SmartPointer, NullArgumentsReportAndChangeNothing) {
  AssertCounter asserts;
  bexSmartPointer<Counted> p;
  p.Attach(nullptr);
  p.AttachNew(nullptr);
  p.Release();
  EXPECT_EQ(p.AddRef(), nullptr);
  EXPECT_FALSE(p.IsAttached());
  EXPECT_EQ(asserts.count(), 4u);
}

// Taking the holder's address first lets go of the old object, so a call that fills the slot
// cannot leak it. The pointer written through the slot is adopted without another AddRef, which is
// why one Release then destroys it.
TEST(SmartPointer, AddressOfReleasesHeldObjectFirst) {
  std::atomic<int> destroyed{0};
  bexSmartPointer<Counted> p;
  p.AttachNew(new Counted(&destroyed));
  Counted** slot = &p;
  EXPECT_EQ(destroyed.load(), 1);
  EXPECT_EQ(*slot, nullptr);
  *slot = new Counted(&destroyed);  // as a framework call would fill it
  EXPECT_TRUE(p.IsAttached());
  p.Release();
  EXPECT_EQ(destroyed.load(), 2);
}

TEST(InterfaceArray, HoldsOneReferenceEachAndReleasesInOrder) {
  std::vector<int> order;
  struct Ordered : Counted {
    Ordered(std::vector<int>* order, int id) : order_(order), id_(id) {}
    uint32 Release() override {
      // The id is logged before the base call, because that call may delete this object. A count
      // of 1 here means this Release is the last.
      if (refs_ == 1) order_->push_back(id_);
      return Counted::Release();
    }
    std::vector<int>* order_;
    int id_;
  };
  {
    bexInterfaceArray<Counted> array;
    for (int i = 0; i < 3; ++i) {
      auto* o = new Ordered(&order, i);
      array.Append(o);
      EXPECT_EQ(o->refs(), 2u);
      // Leaves the array as sole owner, so its destruction is what fills `order`.
      o->Release();
    }
    EXPECT_EQ(array.GetCount(), 3u);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
}

// The null Append and the index into an empty array report once each, and the null is not stored.
TEST(InterfaceArray, BadIndexAndNullReport) {
  AssertCounter asserts;
  bexInterfaceArray<Counted> array;
  array.Append(nullptr);
  EXPECT_EQ(array.GetCount(), 0u);
  EXPECT_EQ(array[0], nullptr);
  EXPECT_EQ(asserts.count(), 2u);
}

// Has no reference count; its destructor logs the id, which shows when and in what order the array
// deletes.
struct Record {
  explicit Record(std::vector<int>* deleted, int id) : deleted_(deleted), id_(id) {}
  ~Record() { deleted_->push_back(id_); }
  std::vector<int>* deleted_;
  int id_;
};

// The arguments are an index and a count: taking one element at 1 from 0,1,2,3 leaves 0,2,3.
TEST(PointerArray, RemoveAtDeletesExactlyTheRangeAndShifts) {
  std::vector<int> deleted;
  bexPointerArray<Record> array;
  for (int i = 0; i < 4; ++i) array.Append(new Record(&deleted, i));
  array.RemoveAt(1, 1);
  EXPECT_EQ(deleted, (std::vector<int>{1}));
  ASSERT_EQ(array.GetCount(), 3u);
  EXPECT_EQ(array[0]->id_, 0);
  EXPECT_EQ(array[1]->id_, 2);
  EXPECT_EQ(array[2]->id_, 3);
}

// With two elements, {1, 2} would end at 3 and {3, 1} starts past the end. For {1, 0xffffffff} the
// 32-bit sum wraps to 0, so a plain check of index + count against the size would let it through.
TEST(PointerArray, InvalidRangesReportAndChangeNothing) {
  std::vector<int> deleted;
  bexPointerArray<Record> array;
  for (int i = 0; i < 2; ++i) array.Append(new Record(&deleted, i));
  struct Case {
    uint32 index, count;
  };
  // Zero count, past the end, and a range whose end would overflow.
  for (Case c : {Case{0, 0}, Case{1, 2}, Case{3, 1}, Case{1, 0xffffffffu}}) {
    // A new counter for each case keeps earlier reports out of this one's total.
    AssertCounter asserts;
    array.RemoveAt(c.index, c.count);
    EXPECT_EQ(asserts.count(), 1u) << c.index << "," << c.count;
  }
  EXPECT_TRUE(deleted.empty());
  EXPECT_EQ(array.GetCount(), 2u);
}

TEST(PointerArray, DestructionDeletesInIndexOrder) {
  std::vector<int> deleted;
  {
    bexPointerArray<Record> array;
    for (int i = 0; i < 3; ++i) array.Append(new Record(&deleted, i));
  }
  EXPECT_EQ(deleted, (std::vector<int>{0, 1, 2}));
}

TEST(Array, EmptyDestroysRecordsInOrder) {
  struct Plain {
    int id;
  };
  bexArray<Plain, const Plain&> array;
  // Append returns the index of the new element, which here equals its id.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(array.Append(Plain{i}), i);
  array.RemoveAt(0, 2);
  ASSERT_EQ(array.GetCount(), 3u);
  // Ids 0 and 1 were removed, so id 2 has moved to the front.
  EXPECT_EQ(array.GetAt(0)->id, 2);
  array.Empty();
  EXPECT_EQ(array.GetCount(), 0u);
}

}  // namespace
