// Data sinks and sources: the little-endian primitives, strings, refusal of
// reads past the end, and the pooled memory sink.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <thread>
#include <vector>

#include "system/kiv_data.h"
#include "system/kiv_error.h"

namespace {

using Bytes = std::vector<uint8>;

// Returns 0 when no error is recorded. The error object comes back with a reference that is
// released here, so callers own nothing. Tests call kivClearLastError() first so that a code left
// by an earlier failure cannot satisfy a check.
uint32 LastErrorCode() {
  IKIVErrorMessage* error = nullptr;
  if (!kivGetLastError(&error)) return 0;
  const uint32 code = error->GetErrorCode();
  error->Release();
  return code;
}

TEST(DataSink, WritesLittleEndianPrimitives) {
  Bytes bytes;
  kivBufferDataSink sink(bytes);
  EXPECT_TRUE(sink.WriteUInt8(0xab));
  EXPECT_TRUE(sink.WriteUInt16(0x0102));
  EXPECT_TRUE(sink.WriteUInt32(0x01020304));
  EXPECT_TRUE(sink.WriteUInt64(0x0102030405060708ull));
  EXPECT_TRUE(sink.WriteInt32(-2));
  EXPECT_TRUE(sink.WriteInt64(-1));
  EXPECT_TRUE(sink.WriteDouble(-2.0));  // 0xC000000000000000
  EXPECT_TRUE(sink.WriteBool(true));
  EXPECT_TRUE(sink.WriteBool(false));
  // There are 37 bytes with no tags or padding: 0x0102 becomes 2, 1; the 32-bit -2 becomes fe ff
  // ff ff; the 64-bit -1 is eight ff bytes; -2.0 is seven zeros and then c0. The reads below must
  // therefore follow the same order and widths as the writes.
  const Bytes expected = {0xab, 2, 1, 4, 3, 2, 1, 8, 7, 6, 5, 4, 3, 2, 1, 0xfe, 0xff, 0xff, 0xff,
                          0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 0xc0, 1, 0};
  EXPECT_EQ(bytes, expected);

  kivBufferDataSource source(bytes.data(), uint32(bytes.size()));
  uint8 u8 = 0;
  uint16 u16 = 0;
  uint32 u32 = 0;
  uint64 u64 = 0;
  int32 i32 = 0;
  int64 i64 = 0;
  double d = 0;
  // Both start as the opposite of what is expected, so a read that returned true without storing
  // anything would be caught.
  bool b1 = false, b2 = true;
  EXPECT_TRUE(source.ReadUInt8(u8));
  EXPECT_TRUE(source.ReadUInt16(u16));
  EXPECT_TRUE(source.ReadUInt32(u32));
  EXPECT_TRUE(source.ReadUInt64(u64));
  EXPECT_TRUE(source.ReadInt32(i32));
  EXPECT_TRUE(source.ReadInt64(i64));
  EXPECT_TRUE(source.ReadDouble(d));
  EXPECT_TRUE(source.ReadBool(b1));
  EXPECT_TRUE(source.ReadBool(b2));
  EXPECT_EQ(u8, 0xab);
  EXPECT_EQ(u16, 0x0102);
  EXPECT_EQ(u32, 0x01020304u);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  EXPECT_EQ(i32, -2);
  EXPECT_EQ(i64, -1);
  EXPECT_EQ(d, -2.0);
  EXPECT_TRUE(b1);
  EXPECT_FALSE(b2);
  EXPECT_EQ(source.GetRemaining(), 0u);
}

TEST(DataSink, WriteStringLengths) {
  Bytes bytes;
  kivBufferDataSink sink(bytes);
  EXPECT_TRUE(sink.WriteString("abc", -1));    // up to the NUL
  EXPECT_TRUE(sink.WriteString("abcdef", 2));  // the first two bytes
  EXPECT_TRUE(sink.WriteString(nullptr, -1));  // the empty string
  EXPECT_TRUE(sink.WriteString("", 0));
  // Each string is a four-byte little-endian length followed by its bytes, with no terminator.
  // Null and "" both come out as four zero bytes.
  EXPECT_EQ(bytes, (Bytes{3, 0, 0, 0, 'a', 'b', 'c', 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0}));

  // A NUL inside an explicit length would make the string unreadable.
  bytes.clear();
  kivClearLastError();
  EXPECT_FALSE(sink.WriteString("a\0b", 3));
  // The refusal has to come before the length prefix is written, or a reader would find a length
  // with no text behind it.
  EXPECT_TRUE(bytes.empty());
  EXPECT_EQ(LastErrorCode(), 8u);
}

TEST(DataSource, FailedReadsConsumeNothingAndSetTheLastError) {
  const Bytes bytes = {2, 0, 0, 0, 'a'};  // a string whose length passes the end
  kivBufferDataSource source(bytes.data(), uint32(bytes.size()));
  kivString text = "untouched";
  kivClearLastError();
  // The four length bytes are readable, but only one of the two text bytes is there. A read that
  // kept the prefix consumed would leave 1 byte instead of 5.
  EXPECT_FALSE(source.ReadString(text));
  EXPECT_EQ(LastErrorCode(), 7u);
  EXPECT_EQ(source.GetRemaining(), 5u);
  EXPECT_EQ(text, "untouched");
  uint64 u64 = 0;
  EXPECT_FALSE(source.ReadUInt64(u64));
  EXPECT_EQ(source.GetRemaining(), 5u);
  uint8 raw[6];
  EXPECT_FALSE(source.Read(raw, 6));
  EXPECT_EQ(source.GetRemaining(), 5u);
  // A read of exactly what remains succeeds; one byte more, as above, is refused whole rather than
  // filled in part.
  EXPECT_TRUE(source.Read(raw, 5));
  EXPECT_EQ(source.GetRemaining(), 0u);
  bool b = false;
  EXPECT_FALSE(source.ReadBool(b));

  // Only 0 and 1 are valid bool bytes. A 2 is bad content, code 8, not a read past the end, code
  // 7, and it too stays unread.
  const Bytes bad_bool = {2};
  kivBufferDataSource bools(bad_bool.data(), 1);
  kivClearLastError();
  EXPECT_FALSE(bools.ReadBool(b));
  EXPECT_EQ(LastErrorCode(), 8u);
  EXPECT_EQ(bools.GetRemaining(), 1u);

  // All three text bytes are present, so only the NUL among them can cause the failure. The source
  // then stands before the length again, with 4 + 3 = 7 bytes left.
  const Bytes nul = {3, 0, 0, 0, 'a', 0, 'b'};
  kivBufferDataSource strings(nul.data(), uint32(nul.size()));
  kivClearLastError();
  EXPECT_FALSE(strings.ReadString(text));
  EXPECT_EQ(LastErrorCode(), 8u);
  EXPECT_EQ(strings.GetRemaining(), 7u);

  kivBufferDataSource empty(nullptr, 0);
  EXPECT_FALSE(empty.ReadString(text));
  // A zero-byte read needs no data and no destination, so it succeeds even here, while ReadString
  // fails for want of its four length bytes.
  EXPECT_TRUE(empty.Read(nullptr, 0));
}

TEST(DataSource, BufferStreamsAnswerTheirInterfaces) {
  Bytes bytes;
  kivBufferDataSink sink(bytes);
  kivBufferDataSource source(nullptr, 0);
  void* out = nullptr;
  EXPECT_TRUE(sink.QueryInterface("IKIVDataSink", &out));
  EXPECT_EQ(out, static_cast<IKIVDataSink*>(&sink));
  EXPECT_TRUE(source.QueryInterface("IKIVInterface", &out));
  // The pointer still holds the previous answer, so the null check below shows that a failed query
  // clears it.
  EXPECT_FALSE(source.QueryInterface("IKIVDataSink", &out));
  EXPECT_EQ(out, nullptr);
}

TEST(MemoryDataSink, CollectsWritesAndResets) {
  IKIVMemoryDataSink* memory = nullptr;
  ASSERT_TRUE(kivCreateMemoryDataSink(false, &memory));
  IKIVDataSink* sink = memory->GetDataSink();
  EXPECT_TRUE(sink->WriteString("hi", -1));
  EXPECT_EQ(memory->GetSize(), 6u);
  EXPECT_EQ(std::memcmp(memory->GetPointer(), "\x02\0\0\0hi", 6), 0);
  kivDataBlock block;
  memory->GetData(block);
  EXPECT_EQ(block.Size(), 6u);
  memory->Reset();
  EXPECT_EQ(memory->GetSize(), 0u);

  // The writing face shares the sink's count and interfaces.
  void* out = nullptr;
  ASSERT_TRUE(sink->QueryInterface("IKIVMemoryDataSink", &out));
  EXPECT_EQ(out, memory);
  ASSERT_TRUE(memory->QueryInterface("IKIVDataSink", &out));
  EXPECT_EQ(out, sink);
  // Creation gave one reference and each of the two queries added one, while GetDataSink() added
  // none. The count of 3 therefore drops to 2 here and to 1 on the next line.
  EXPECT_EQ(sink->Release(), 2u);
  EXPECT_EQ(memory->Release(), 1u);
  sink->AddRef();
  memory->Release();
  EXPECT_TRUE(sink->WriteUInt8(1));  // still alive through the face's reference
  EXPECT_EQ(sink->Release(), 0u);
}

TEST(MemoryDataSink, ReusedSinksKeepTheirBuffer) {
  const uint64 live = kivComponent::LiveCount();
  IKIVMemoryDataSink* memory = nullptr;
  ASSERT_TRUE(kivCreateMemoryDataSink(true, &memory));
  const std::vector<uint8> payload(4000, 0x5a);
  memory->GetDataSink()->Write(payload.data(), uint32(payload.size()));
  // Kept only to compare addresses; it is not read through after the Release() below.
  const uint8* buffer = memory->GetPointer();
  memory->Release();

  ASSERT_TRUE(kivCreateMemoryDataSink(true, &memory));
  // The kept storage must look empty to its next user: the size starts at 0, and the byte written
  // next replaces the old 0x5a at the front.
  EXPECT_EQ(memory->GetSize(), 0u);
  memory->GetDataSink()->WriteUInt8(1);
  EXPECT_EQ(memory->GetPointer(), buffer);  // same storage, no new allocation
  EXPECT_EQ(memory->GetPointer()[0], 1);
  memory->Release();
  // A released sink no longer counts as live, even though its buffer was kept for reuse.
  EXPECT_EQ(kivComponent::LiveCount(), live);
}

TEST(MemoryDataSink, PoolIsBoundedPerThreadAndFreedAtThreadExit) {
  const uint64 live = kivComponent::LiveCount();
  // Sinks created on one thread and released on others: each goes to the
  // releasing thread's pool, which is freed when that thread ends (the leak
  // checker fails the test otherwise).
  std::vector<IKIVMemoryDataSink*> sinks(100);
  for (auto& s : sinks) {
    ASSERT_TRUE(kivCreateMemoryDataSink(true, &s));
    s->GetDataSink()->WriteUInt64(7);
  }
  // The threads take separate index ranges, 0 to 49 and 50 to 99, so they share the vector without
  // a lock. A failing ASSERT_TRUE in the lambda leaves only the lambda, and the joins below still
  // run.
  std::thread t1([&] {
    for (size_t i = 0; i < 50; ++i) sinks[i]->Release();
    IKIVMemoryDataSink* local = nullptr;
    ASSERT_TRUE(kivCreateMemoryDataSink(true, &local));
    // By now this thread has released 50 sinks that each held eight bytes, so a reused one must
    // have been reset.
    EXPECT_EQ(local->GetSize(), 0u);
    local->Release();
  });
  std::thread t2([&] {
    for (size_t i = 50; i < 100; ++i) sinks[i]->Release();
  });
  t1.join();
  t2.join();
  // The count can only be compared once both threads have been joined, as they release the sinks.
  EXPECT_EQ(kivComponent::LiveCount(), live);

  // A buffer grown past the pooling limit is freed, not kept.
  IKIVMemoryDataSink* big = nullptr;
  ASSERT_TRUE(kivCreateMemoryDataSink(true, &big));
  // This is 4,194,304 bytes, against the 4000 whose buffer was kept in the previous test.
  const std::vector<uint8> huge(4 << 20, 1);
  big->GetDataSink()->Write(huge.data(), uint32(huge.size()));
  const uint8* big_buffer = big->GetPointer();
  big->Release();
  ASSERT_TRUE(kivCreateMemoryDataSink(true, &big));
  big->GetDataSink()->WriteUInt8(1);
  EXPECT_NE(big->GetPointer(), big_buffer);
  big->Release();
}

TEST(MemoryDataSource, ReadsCallerBytesWithACount) {
  const Bytes bytes = {1, 0, 0, 0, 'z', 9};
  IKIVDataSource* source = nullptr;
  ASSERT_TRUE(kivCreateMemoryDataSource(bytes.data(), uint32(bytes.size()), &source));
  kivString text;
  EXPECT_TRUE(source->ReadString(text));
  EXPECT_EQ(text, "z");
  EXPECT_EQ(source->GetRemaining(), 1u);
  uint32 u32 = 0;
  // Only the trailing 9 is left after the five-byte string, too few for a four-byte integer.
  EXPECT_FALSE(source->ReadUInt32(u32));
  void* out = nullptr;
  ASSERT_TRUE(source->QueryInterface("IKIVDataSource", &out));
  EXPECT_EQ(source->Release(), 1u);
  EXPECT_EQ(source->Release(), 0u);
  // A null pointer with a nonzero size is refused at creation, before any read.
  EXPECT_FALSE(kivCreateMemoryDataSource(nullptr, 4, &source));
}

}  // namespace
