// The cache's hot paths do not allocate per attribute: a replay reuses one
// variant, and changing an existing attribute to another short value costs
// no allocation. This program counts every operator new of the process, so
// it is a program of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "tests/cache/cache_test_support.h"

namespace {
std::atomic<uint64> g_news{0};
}  // namespace

void* operator new(size_t size) {
  // Relaxed order is enough, since only the number matters and no other data is published through
  // it.
  g_news.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like a failure, while operator new must return a
  // usable pointer even for size 0.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so an array allocation is counted once.
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept {
  g_news.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
void* operator new[](size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Every form of delete uses free, to match the malloc behind every form of new. The sized ones
// ignore the size.
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

using namespace cachetest;

namespace {

// Replaces the recording callbacks with plain counting, so that the listener adds no allocations
// of its own to the measurement.
class Counting : public Recorder {
 public:
  void cacheCreateContainer(const char*) override { ++containers; }
  void cacheSetAttribute(const char*, const char*, IKIVVariant* value) override {
    ++attributes;
    last_type = value->GetType();
  }
  uint64 containers = 0;
  uint64 attributes = 0;
  kivVariantType last_type = kivVariantEmpty;
};

TEST(CacheAllocations, ReplayAllocatesNothingPerAttribute) {
  auto cache = NewCache();
  auto v = NewVariant();
  for (int c = 0; c < 100; ++c) {
    const std::string path = "host.c" + std::to_string(c);
    for (int a = 0; a < 100; ++a) {
      const std::string name = "attr" + std::to_string(a);
      // Four kinds of value in turn, including a text too long to be stored inline.
      switch (a % 4) {
        case 0: v->SetInteger(a); break;
        case 1: v->SetDouble(a / 3.0); break;
        case 2: v->SetString("short", -1); break;
        default: v->SetString("a text long enough to live on the heap", -1); break;
      }
      ASSERT_TRUE(cache->SetAttribute(path.c_str(), name.c_str(), v.get()));
    }
  }
  Counting counter;
  // Read after the listener is built, so only the replay itself is measured.
  const uint64 before = g_news.load();
  ASSERT_TRUE(cache->EnumerateToContext(&counter));
  const uint64 news = g_news.load() - before;
  EXPECT_EQ(counter.attributes, 10000u);
  // The 100 containers host.c0 to host.c99 and their parent host.
  EXPECT_EQ(counter.containers, 101u);
  // A small fixed cost per replay is allowed; one allocation per container would already exceed
  // it.
  EXPECT_LT(news, 20u) << "allocations during a replay of 10,000 attributes";
}

TEST(CacheAllocations, ChangingAnAttributeToAnotherShortValueAllocatesNothing) {
  auto cache = NewCache();
  Counting counter;
  cache->SetContext(&counter);
  auto v = NewVariant();
  v->SetString("warm-up", -1);
  // Creates the ten attributes before counting starts, so that the loop below only changes
  // existing ones.
  for (int c = 0; c < 10; ++c) cache->SetAttribute(("c" + std::to_string(c)).c_str(), "x", v.get());
  // Built beforehand, because making a path string inside the loop could itself allocate.
  const std::string paths[] = {"c0", "c1", "c2", "c3", "c4", "c5", "c6", "c7", "c8", "c9"};
  char text[16];
  const uint64 before = g_news.load();
  for (int i = 0; i < 10000; ++i) {
    std::snprintf(text, sizeof text, "v%05d", i);
    if (i % 2 == 0) {
      v->SetString(text, -1);
    } else {
      // Ten is even, so each path keeps one kind of value: c0 gets v00000, v00010 and so on, c1
      // gets 1, 11 and so on. No path sees the same value twice in a row, so every call is a real
      // change.
      v->SetUnsigned(static_cast<uint64>(i));
    }
    cache->SetAttribute(paths[i % 10].c_str(), "x", v.get());
  }
  EXPECT_EQ(g_news.load() - before, 0u);
  // 10 reports from the warm-up and 10,000 from the loop.
  EXPECT_EQ(counter.attributes, 10010u);
}

}  // namespace
