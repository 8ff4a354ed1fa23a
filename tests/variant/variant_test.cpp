// The variant: every type through its wire encoding, the exact bytes of the
// protocol, refusal of malformed input, and Assign/Equals/Format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "system/kiv_data.h"
#include "system/kiv_error.h"
#include "system/kiv_variant.h"

namespace {

using Bytes = std::vector<uint8>;

// Interface objects are reference counted, so the smart pointer gives back its reference instead
// of deleting the object. unique_ptr does not call its deleter for a null pointer, so no check is
// needed.
template <typename T>
struct ReleaseDeleter {
  void operator()(T* p) const { p->Release(); }
};
template <typename T>
using Ref = std::unique_ptr<T, ReleaseDeleter<T>>;

// The returned Ref owns the reference made by the create call. EXPECT_TRUE is used because the
// ASSERT macros return without a value and so cannot stand in a function that returns one.
Ref<IKIVVariant> NewVariant() {
  IKIVVariant* v = nullptr;
  EXPECT_TRUE(create_IKIVVariant(&v));
  return Ref<IKIVVariant>(v);
}

// Many callers write SetStringPack(NewPack({...}).get()). That temporary Ref is released at the
// end of the statement, so the variant must hold the strings or a reference of its own by then. A
// nullptr element is accepted and reads back as an empty string.
Ref<IKIVStringPack> NewPack(std::initializer_list<const char*> strings) {
  IKIVStringPack* p = nullptr;
  EXPECT_TRUE(create_IKIVStringPack(&p));
  for (const char* s : strings) p->Append(s);
  return Ref<IKIVStringPack>(p);
}

// Gives the wire form of the value. Tests compare these bytes as a check that does not depend on
// Equals().
Bytes Encode(IKIVVariant* v) {
  Bytes bytes;
  kivBufferDataSink sink(bytes);
  EXPECT_TRUE(v->WriteTo(&sink));
  return bytes;
}

// The last error's code and first argument, or {0, ""} when there is none.
std::pair<uint32, std::string> LastError() {
  IKIVErrorMessage* error = nullptr;
  if (!kivGetLastError(&error)) return {0, ""};
  kivString module, field;
  error->GetModule(module);
  // Argument 0 names the field that could not be read, such as "variant.tag".
  error->GetArgument(0, field);
  // Checked here so that every test asking for an error also verifies its module and class.
  EXPECT_EQ(module, "kiv");
  EXPECT_EQ(error->GetErrorClass(), 1u);
  const uint32 code = error->GetErrorCode();
  error->Release();
  return {code, field.str()};
}

// Lowest byte first: 0x10203 gives 3, 2, 1, 0.
Bytes Le32(uint32 v) { return {uint8(v), uint8(v >> 8), uint8(v >> 16), uint8(v >> 24)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// The wire form of a string: Str("a") is 1, 0, 0, 0, 'a'. It takes a std::string so that a text
// with a NUL inside can be built, which the variant's own setters would cut short.
Bytes Str(const std::string& s) { return Cat({Le32(uint32(s.size())), Bytes(s.begin(), s.end())}); }

// One value for the tests that run over all types: how to set it, the type it must report and the
// text Format() must give. The format pointer is not owned, so it must point to a literal or to
// something that outlives the table.
struct Case {
  const char* name;
  std::function<void(IKIVVariant*)> set;
  kivVariantType type;
  const char* format;
};

// At namespace scope because the table keeps its c_str() pointer after AllCases() has returned.
const std::string kLong(5000, 'x');

// Four tests loop over this table: round trip, truncation, random damage and Assign. A case added
// here is covered by all of them.
std::vector<Case> AllCases() {
  // Format() is not unique: the empty variant, the empty string, the empty pack and the pack of
  // one empty string all give "", so type and Equals() must tell them apart. The literal "\x1f"
  // "down" is split because the d would otherwise be taken as a further hex digit.
  return {
      {"empty", [](IKIVVariant* v) { v->SetEmpty(); }, kivVariantEmpty, ""},
      {"bool false", [](IKIVVariant* v) { v->SetBool(false); }, kivVariantBool, "false"},
      {"bool true", [](IKIVVariant* v) { v->SetBool(true); }, kivVariantBool, "true"},
      {"int zero", [](IKIVVariant* v) { v->SetInteger(0); }, kivVariantInteger, "0"},
      {"int min", [](IKIVVariant* v) { v->SetInteger(INT64_MIN); }, kivVariantInteger, "-9223372036854775808"},
      {"int max", [](IKIVVariant* v) { v->SetInteger(INT64_MAX); }, kivVariantInteger, "9223372036854775807"},
      {"uint max", [](IKIVVariant* v) { v->SetUnsigned(UINT64_MAX); }, kivVariantUnsigned,
       "18446744073709551615"},
      {"double", [](IKIVVariant* v) { v->SetDouble(0.1); }, kivVariantDouble, "0.1"},
      {"double -0", [](IKIVVariant* v) { v->SetDouble(-0.0); }, kivVariantDouble, "-0"},
      {"double inf", [](IKIVVariant* v) { v->SetDouble(INFINITY); }, kivVariantDouble, "inf"},
      {"double nan", [](IKIVVariant* v) { v->SetDouble(std::nan("")); }, kivVariantDouble, "nan"},
      {"double denormal", [](IKIVVariant* v) { v->SetDouble(std::numeric_limits<double>::denorm_min()); },
       kivVariantDouble, "5e-324"},
      {"string empty", [](IKIVVariant* v) { v->SetString("", -1); }, kivVariantString, ""},
      {"string", [](IKIVVariant* v) { v->SetString("hello world", -1); }, kivVariantString, "hello world"},
      {"string 8-bit", [](IKIVVariant* v) { v->SetString("\xff\x80\x01", -1); }, kivVariantString,
       "\xff\x80\x01"},
      {"string long", [](IKIVVariant* v) { v->SetString(kLong.c_str(), -1); }, kivVariantString,
       kLong.c_str()},
      {"message", [](IKIVVariant* v) { v->SetStringMsg("disk full", 42); }, kivVariantStringMsg,
       "#42 disk full"},
      {"message max", [](IKIVVariant* v) { v->SetStringMsg("", UINT32_MAX); }, kivVariantStringMsg,
       "#4294967295 "},
      {"pack empty", [](IKIVVariant* v) { v->SetStringPack(nullptr); }, kivVariantStringPack, ""},
      {"pack one empty",
       [](IKIVVariant* v) { v->SetStringPack(NewPack({""}).get()); }, kivVariantStringPack, ""},
      {"pack three",
       [](IKIVVariant* v) { v->SetStringPack(NewPack({"a", "", "bc"}).get()); }, kivVariantStringPack,
       "a,,bc"},
      {"pack message", [](IKIVVariant* v) { v->SetStringPackMsg("eth0\x1f" "down", 7); },
       kivVariantStringPackMsg, "#7 eth0\x1f" "down"},
  };
}

TEST(Variant, EveryTypeRoundTripsThroughBufferAndMemoryStreams) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    auto v = NewVariant();
    c.set(v.get());
    EXPECT_EQ(v->GetType(), c.type);
    kivString text;
    v->Format(text);
    EXPECT_EQ(text.str(), c.format);

    const Bytes bytes = Encode(v.get());
    auto back = NewVariant();
    // The target starts with another value, so the read has to replace it and not merely fill in a
    // fresh variant.
    back->SetString("previous value", -1);
    kivBufferDataSource source(bytes.data(), uint32(bytes.size()));
    ASSERT_TRUE(back->ReadFrom(&source));
    EXPECT_EQ(source.GetRemaining(), 0u);
    EXPECT_TRUE(back->Equals(v.get()));
    // Equality is checked from both sides, as each variant runs its own comparison.
    EXPECT_TRUE(v->Equals(back.get()));

    // The same through the counted memory sink and source.
    IKIVMemoryDataSink* memory = nullptr;
    ASSERT_TRUE(kivCreateMemoryDataSink(true, &memory));
    ASSERT_TRUE(v->WriteTo(memory->GetDataSink()));
    kivDataBlock block;
    memory->GetData(block);
    // The block is read after the sink has been released, so it must keep the contents by itself.
    // The released sink may serve the next case, where leftover bytes would show up in the
    // comparison below.
    memory->Release();
    EXPECT_EQ(Bytes(block.ptr(), block.ptr() + block.Size()), bytes);
    IKIVDataSource* counted = nullptr;
    ASSERT_TRUE(kivCreateMemoryDataSource(block.ptr(), block.Size(), &counted));
    auto again = NewVariant();
    EXPECT_TRUE(again->ReadFrom(counted));
    EXPECT_EQ(counted->GetRemaining(), 0u);
    counted->Release();
    EXPECT_TRUE(again->Equals(v.get()));
  }
}

TEST(Variant, WritesTheExactBytesOfTheProtocol) {
  const double one_and_half = 1.5;  // 0x3FF8000000000000
  // A round trip would still pass if writer and reader changed together; these literal bytes fix
  // the layout. A tag byte from 0 to 8 comes first, then the payload. The pack {"a", ""} is tag 7,
  // count 2, length 1, 'a', length 0. A message puts its number before its text, so 0x10203 with
  // "x" is 6, then 3, 2, 1, 0, then 1, 0, 0, 0, 'x'.
  struct Exact {
    const char* name;
    std::function<void(IKIVVariant*)> set;
    Bytes bytes;
  } cases[] = {
      {"empty", [](IKIVVariant* v) { v->SetEmpty(); }, {0}},
      {"bool", [](IKIVVariant* v) { v->SetBool(true); }, {1, 1}},
      {"int -2", [](IKIVVariant* v) { v->SetInteger(-2); }, {2, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
      {"uint", [](IKIVVariant* v) { v->SetUnsigned(0x0102030405060708ull); }, {3, 8, 7, 6, 5, 4, 3, 2, 1}},
      {"double", [&](IKIVVariant* v) { v->SetDouble(one_and_half); }, {4, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f}},
      {"string", [](IKIVVariant* v) { v->SetString("ab", -1); }, {5, 2, 0, 0, 0, 'a', 'b'}},
      {"message", [](IKIVVariant* v) { v->SetStringMsg("x", 0x10203); }, {6, 3, 2, 1, 0, 1, 0, 0, 0, 'x'}},
      {"pack",
       [](IKIVVariant* v) { v->SetStringPack(NewPack({"a", ""}).get()); },
       {7, 2, 0, 0, 0, 1, 0, 0, 0, 'a', 0, 0, 0, 0}},
      {"pack message", [](IKIVVariant* v) { v->SetStringPackMsg("", 1); }, {8, 1, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const Exact& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewVariant();
    c.set(v.get());
    EXPECT_EQ(Encode(v.get()), c.bytes);
  }
}

// Reads `bytes` from a heap block of exactly their size, so that ASan
// reports any read past the end.
bool ReadExact(IKIVVariant* v, const Bytes& bytes) {
  std::unique_ptr<uint8[]> exact(new uint8[bytes.size()]);
  // An empty vector may return a null data() pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  kivBufferDataSource source(exact.get(), uint32(bytes.size()));
  return v->ReadFrom(&source);
}

TEST(Variant, EveryTruncatedEncodingFailsAndEmptiesTheVariant) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    auto v = NewVariant();
    c.set(v.get());
    const Bytes bytes = Encode(v.get());
    // Every proper prefix; the long string only near its ends.
    for (size_t n = 0; n < bytes.size(); ++n) {
      // The long string takes 1 + 4 + 5000 = 5005 bytes, so cuts 0 to 16 and 4989 to 5004 are
      // tried. The other encodings are at most 20 bytes long, and none of their cuts is skipped.
      if (n > 16 && n + 16 < bytes.size()) continue;
      SCOPED_TRACE(n);
      auto back = NewVariant();
      // A value is set beforehand so that the type check below proves the failed read cleared it.
      back->SetInteger(5);
      kivClearLastError();
      EXPECT_FALSE(ReadExact(back.get(), Bytes(bytes.begin(), bytes.begin() + long(n))));
      EXPECT_EQ(back->GetType(), kivVariantEmpty);
      const auto [code, field] = LastError();
      // A pack whose whole count is there but no longer fits what follows
      // is malformed rather than truncated; every other cut is truncation.
      if (field == "variant.count" && n >= 5) {
        EXPECT_EQ(code, 8u);
      } else {
        EXPECT_EQ(code, 7u) << field;
      }
      // With a start position of 0, rfind can match only at the front, so this is a prefix test.
      // It also fails for the empty field that LastError() gives when no error was set.
      EXPECT_EQ(field.rfind("variant.", 0), 0u) << field;
    }
  }
}

TEST(Variant, RefusesMalformedEncodings) {
  // Code 7 means that the data ends too early, code 8 that the bytes present are not valid. A huge
  // string length is therefore 7, while a pack count that the remaining bytes cannot hold is 8.
  // Three strings need at least 12 bytes for their lengths, and the "pack count beyond data" case
  // has only 9.
  struct Bad {
    const char* name;
    // In these tables {5} becomes a vector holding the single byte 5, not five zeros, because a
    // braced list prefers the initializer_list constructor. A length of 0xffffffff also tests the
    // bounds check for wrapping: added to the 5 bytes already read, it would give 4 in 32 bits.
    Bytes bytes;
    uint32 code;
    const char* field;
  } cases[] = {
      {"unknown tag 9", {9}, 8, "variant.tag"},
      {"unknown tag 255", {255, 0, 0, 0, 0}, 8, "variant.tag"},
      {"bool byte 2", {1, 2}, 8, "variant.bool"},
      {"bool byte ff", {1, 0xff}, 8, "variant.bool"},
      {"NUL inside string", Cat({{5}, Str(std::string("a\0b", 3))}), 8, "variant.string"},
      {"NUL inside message text", Cat({{6}, Le32(1), Str(std::string("\0", 1))}), 8, "variant.text"},
      {"huge string length", Cat({{5}, Le32(0xffffffff), {'a', 'b'}}), 7, "variant.string"},
      {"string length one past end", Cat({{5}, Le32(3), {'a', 'b'}}), 7, "variant.string"},
      {"huge pack count", Cat({{7}, Le32(0xffffffff), Str("a")}), 8, "variant.count"},
      {"pack count beyond data", Cat({{7}, Le32(3), Str("a"), Str("")}), 8, "variant.count"},
      {"pack string cut", Cat({{7}, Le32(2), Str("a"), Le32(9), {'b'}}), 7, "variant.pack"},
      {"NUL inside pack string", Cat({{7}, Le32(1), Str(std::string("\0", 1))}), 8, "variant.pack"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = NewVariant();
    // A refused read does not keep the old value; the variant must end up empty.
    v->SetString("kept?", -1);
    kivClearLastError();
    EXPECT_FALSE(ReadExact(v.get(), c.bytes));
    EXPECT_EQ(v->GetType(), kivVariantEmpty);
    const auto [code, field] = LastError();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(field, c.field);
  }
}

// Random damage to valid encodings: every read either fails cleanly (empty
// variant, code 7 or 8) or yields a value that encodes and decodes stably.
TEST(Variant, DamagedEncodingsFailCleanlyOrDecodeStably) {
  // The seed is fixed and the standard defines this generator's output, so a failure comes back in
  // the same round on each run.
  std::mt19937 random(20261218);
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    auto v = NewVariant();
    c.set(v.get());
    const Bytes original = Encode(v.get());
    for (int round = 0; round < 300; ++round) {
      Bytes bytes = original;
      // One to three overwrites, which may hit the same byte twice or write the value already
      // there, so some rounds leave the encoding unchanged.
      const int damage = 1 + int(random() % 3);
      // An encoding has at least its tag byte, so the modulus is never zero. That holds only
      // because the cut below comes after the overwrites.
      for (int i = 0; i < damage; ++i) bytes[random() % bytes.size()] = uint8(random());
      // About one round in four is also cut, to any length from 0 up to the full size.
      if (random() % 4 == 0) bytes.resize(random() % (bytes.size() + 1));
      auto back = NewVariant();
      kivClearLastError();
      if (!ReadExact(back.get(), bytes)) {
        EXPECT_EQ(back->GetType(), kivVariantEmpty);
        const uint32 code = LastError().first;
        EXPECT_TRUE(code == 7 || code == 8) << code;
        continue;
      }
      const Bytes again = Encode(back.get());
      // The damaged value may end before the bytes do. If the tag becomes 0, for example, only
      // that byte is read and the variant encodes as {0}. The new encoding must therefore be a
      // prefix of the input, not equal to it.
      EXPECT_LE(again.size(), bytes.size());
      EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin()));
      auto third = NewVariant();
      ASSERT_TRUE(ReadExact(third.get(), again));
      // Damage can turn a double into a NaN; this still holds because Equals() compares bits.
      EXPECT_TRUE(third->Equals(back.get()));
    }
  }
}

TEST(Variant, ExtraBytesAfterTheValueAreLeftInTheSource) {
  auto v = NewVariant();
  const Bytes bytes = {1, 1, 0xaa, 0xbb};
  kivBufferDataSource source(bytes.data(), uint32(bytes.size()));
  ASSERT_TRUE(v->ReadFrom(&source));
  // ReadFrom() takes only the tag and the bool byte, so several values can follow one another in a
  // single source.
  EXPECT_EQ(source.GetRemaining(), 2u);
}

TEST(Variant, SettersAndGetters) {
  auto v = NewVariant();
  kivString text;
  uint32 message = 0;
  int64 i = 0;
  uint64 u = 0;
  double d = 0;
  bool b = false;

  EXPECT_TRUE(v->SetString("abcdef", 3));
  ASSERT_TRUE(v->GetString(text));
  EXPECT_EQ(text, "abc");
  // A NUL inside the given length ends the text: a string never holds one.
  EXPECT_TRUE(v->SetString("ab\0cd", 5));
  ASSERT_TRUE(v->GetString(text));
  // The setter shortens the text at the NUL and succeeds, unlike WriteString() on a data sink,
  // which refuses such input.
  EXPECT_EQ(text.GetLength(), 2u);
  EXPECT_TRUE(v->SetString(nullptr, -1));
  // A null text makes an empty string, not an empty variant.
  EXPECT_EQ(v->GetType(), kivVariantString);
  ASSERT_TRUE(v->GetString(text));
  EXPECT_TRUE(text.IsEmpty());
  // Only a value set with a message number has one to return; a plain string has none.
  EXPECT_FALSE(v->GetMessage(message));
  EXPECT_FALSE(v->GetInteger(i));

  EXPECT_TRUE(v->SetStringMsg("m", 9));
  ASSERT_TRUE(v->GetMessage(message));
  EXPECT_EQ(message, 9u);
  ASSERT_TRUE(v->GetString(text));
  EXPECT_EQ(text, "m");

  // The getters do not convert: an integer cannot be read as unsigned, double, bool or text, and
  // each wrong getter returns false.
  EXPECT_TRUE(v->SetInteger(-3));
  EXPECT_FALSE(v->GetUnsigned(u));
  EXPECT_FALSE(v->GetDouble(d));
  EXPECT_FALSE(v->GetBool(b));
  EXPECT_FALSE(v->GetString(text));
  ASSERT_TRUE(v->GetInteger(i));
  EXPECT_EQ(i, -3);

  // The null entry still takes a place in the pack, so the count is 3 and index 2 reads as an
  // empty string.
  EXPECT_TRUE(v->SetStringPack(NewPack({"x", "yz", nullptr}).get()));
  EXPECT_FALSE(v->GetString(text));
  IKIVStringPack* pack = nullptr;
  // The pack is handed out with a reference that the caller must release, as is done below.
  ASSERT_TRUE(v->GetStringPack(&pack));
  ASSERT_EQ(pack->GetCount(), 3u);
  ASSERT_TRUE(pack->GetString(1, text));
  EXPECT_EQ(text, "yz");
  ASSERT_TRUE(pack->GetString(2, text));
  EXPECT_TRUE(text.IsEmpty());
  // The index equals the count here, one past the last string.
  EXPECT_FALSE(pack->GetString(3, text));
  pack->Release();

  v->SetBool(true);
  // The pointer still holds the address of the pack released above. The failed getter must set it
  // to null so that callers do not use a stale one.
  EXPECT_FALSE(v->GetStringPack(&pack));
  EXPECT_EQ(pack, nullptr);
}

// Another implementation of IKIVVariant, so that Assign and Equals take the
// path that works through the interface only.
class ForeignVariant final : public IKIVVariant {
 public:
  // Borrows the variant without adding a reference, so the inner one must outlive the wrapper. In
  // the tests both are locals of the same loop body, with the wrapper declared later and so
  // destroyed first.
  explicit ForeignVariant(IKIVVariant* inner) : inner_(inner) {}
  // The wrapper lives on the stack and its lifetime does not depend on a count, so AddRef() and
  // Release() only return a constant.
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  // Refusing each query leaves the caller nothing but the virtual methods to learn the value from.
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  // This and the methods below forward to the inner variant, so the wrapper reports the same type,
  // value and bytes while being a different class.
  kivVariantType GetType() override { return inner_->GetType(); }
  bool WriteTo(IKIVDataSink* s) override { return inner_->WriteTo(s); }
  bool ReadFrom(IKIVDataSource* s) override { return inner_->ReadFrom(s); }
  void SetEmpty() override { inner_->SetEmpty(); }
  bool Assign(IKIVVariant* o) override { return inner_->Assign(o); }
  bool SetInteger(int64 v) override { return inner_->SetInteger(v); }
  bool SetUnsigned(uint64 v) override { return inner_->SetUnsigned(v); }
  bool SetString(const char* t, int n) override { return inner_->SetString(t, n); }
  bool SetDouble(double v) override { return inner_->SetDouble(v); }
  bool GetInteger(int64& v) override { return inner_->GetInteger(v); }
  bool GetUnsigned(uint64& v) override { return inner_->GetUnsigned(v); }
  bool GetDouble(double& v) override { return inner_->GetDouble(v); }
  bool SetBool(bool v) override { return inner_->SetBool(v); }
  bool SetStringPack(IKIVStringPack* p) override { return inner_->SetStringPack(p); }
  bool GetBool(bool& v) override { return inner_->GetBool(v); }
  bool SetStringMsg(const char* t, uint32 m) override { return inner_->SetStringMsg(t, m); }
  bool SetStringPackMsg(const char* t, uint32 m) override { return inner_->SetStringPackMsg(t, m); }
  bool GetString(kivString& t) override { return inner_->GetString(t); }
  bool GetMessage(uint32& m) override { return inner_->GetMessage(m); }
  bool GetStringPack(IKIVStringPack** p) override { return inner_->GetStringPack(p); }
  bool Equals(IKIVVariant* o) override { return inner_->Equals(o); }
  void Format(kivString& t) override { inner_->Format(t); }

 private:
  IKIVVariant* inner_;
};

TEST(Variant, AssignCopiesEveryTypeFromOwnAndForeignVariants) {
  for (const Case& c : AllCases()) {
    SCOPED_TRACE(c.name);
    auto source = NewVariant();
    c.set(source.get());
    ForeignVariant foreign(source.get());

    auto own_copy = NewVariant();
    // The targets start with a string or an integer, so Assign() also has to replace a value that
    // is often of another type.
    own_copy->SetString("old", -1);
    ASSERT_TRUE(own_copy->Assign(source.get()));
    EXPECT_TRUE(own_copy->Equals(source.get()));
    // Comparing the bytes as well catches a copy that is wrong in a way Equals() would miss.
    EXPECT_EQ(Encode(own_copy.get()), Encode(source.get()));

    auto foreign_copy = NewVariant();
    foreign_copy->SetInteger(1);
    ASSERT_TRUE(foreign_copy->Assign(&foreign));
    EXPECT_TRUE(foreign_copy->Equals(&foreign));
    // Compared with the original variant rather than the wrapper, so the copy made through the
    // interface must match the one made directly.
    EXPECT_EQ(Encode(foreign_copy.get()), Encode(source.get()));
  }
  auto v = NewVariant();
  v->SetInteger(1);
  // Assigning null is not an error; it empties the variant.
  EXPECT_TRUE(v->Assign(nullptr));
  EXPECT_EQ(v->GetType(), kivVariantEmpty);
  // Assigning a variant to itself must succeed too; v is empty at this point.
  EXPECT_TRUE(v->Assign(v.get()));
}

TEST(Variant, EqualsNeedsTheSameTypeAndTheSameBits) {
  // Only the NaN and bool pairs are equal. 0.0 and -0.0 compare equal with == but differ in the
  // sign bit, while a NaN is unequal to itself with == but has the same bits here. The pack pairs
  // show that order, the boundaries between strings and the count all matter, even where the
  // joined text is the same.
  struct Pair {
    const char* name;
    std::function<void(IKIVVariant*)> a, b;
    bool equal;
  } cases[] = {
      {"int 1 vs uint 1", [](IKIVVariant* v) { v->SetInteger(1); }, [](IKIVVariant* v) { v->SetUnsigned(1); }, false},
      {"0.0 vs -0.0", [](IKIVVariant* v) { v->SetDouble(0.0); }, [](IKIVVariant* v) { v->SetDouble(-0.0); }, false},
      {"nan vs same nan", [](IKIVVariant* v) { v->SetDouble(std::nan("")); },
       [](IKIVVariant* v) { v->SetDouble(std::nan("")); }, true},
      {"string vs message", [](IKIVVariant* v) { v->SetString("a", -1); },
       [](IKIVVariant* v) { v->SetStringMsg("a", 0); }, false},
      {"message vs pack message", [](IKIVVariant* v) { v->SetStringMsg("a", 1); },
       [](IKIVVariant* v) { v->SetStringPackMsg("a", 1); }, false},
      {"message numbers differ", [](IKIVVariant* v) { v->SetStringMsg("a", 1); },
       [](IKIVVariant* v) { v->SetStringMsg("a", 2); }, false},
      {"pack order", [](IKIVVariant* v) { v->SetStringPack(NewPack({"a", "b"}).get()); },
       [](IKIVVariant* v) { v->SetStringPack(NewPack({"b", "a"}).get()); }, false},
      {"pack split", [](IKIVVariant* v) { v->SetStringPack(NewPack({"ab"}).get()); },
       [](IKIVVariant* v) { v->SetStringPack(NewPack({"a", "b"}).get()); }, false},
      {"empty pack vs one empty string", [](IKIVVariant* v) { v->SetStringPack(nullptr); },
       [](IKIVVariant* v) { v->SetStringPack(NewPack({""}).get()); }, false},
      {"bools", [](IKIVVariant* v) { v->SetBool(true); }, [](IKIVVariant* v) { v->SetBool(true); }, true},
      {"empty vs empty string", [](IKIVVariant* v) { v->SetEmpty(); },
       [](IKIVVariant* v) { v->SetString("", -1); }, false},
  };
  for (const Pair& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = NewVariant();
    auto b = NewVariant();
    c.a(a.get());
    c.b(b.get());
    ForeignVariant foreign_b(b.get());
    EXPECT_EQ(a->Equals(b.get()), c.equal);
    EXPECT_EQ(b->Equals(a.get()), c.equal);
    // The same answer is required when the other side can be examined only through its interface.
    EXPECT_EQ(a->Equals(&foreign_b), c.equal);
  }
  auto v = NewVariant();
  // Null equals nothing, although Assign() accepts it as a source.
  EXPECT_FALSE(v->Equals(nullptr));
}

TEST(Variant, AnswersItsInterfaces) {
  auto v = NewVariant();
  void* out = nullptr;
  ASSERT_TRUE(v->QueryInterface("IKIVVariant", &out));
  // A successful query adds a reference, which is given back here. The void pointer must be cast
  // to the very interface that was asked for, since a cast from void adjusts no address.
  static_cast<IKIVVariant*>(out)->Release();
  ASSERT_TRUE(v->QueryInterface("IKIVInterface", &out));
  static_cast<IKIVInterface*>(out)->Release();
  // The pointer still holds the last answer, so the check below shows that an unknown name resets
  // it to null.
  EXPECT_FALSE(v->QueryInterface("IKOVAAlert", &out));
  EXPECT_EQ(out, nullptr);
}

}  // namespace
