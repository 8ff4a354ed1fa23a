// The alert component: a new alert's defaults, details, the wire encoding
// (round trip and exact bytes) and refusal of malformed input.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "kovacore/components.h"
#include "system/kiv_data.h"
#include "system/kiv_error.h"
#include "system/kiv_module.h"
#include "system/kova_alert.h"

namespace {

using Bytes = std::vector<uint8>;

template <typename T>
struct ReleaseDeleter {
  // Gives back one reference instead of deleting, since the component frees itself when its last
  // reference goes. unique_ptr skips the deleter for a null pointer, so p is not null here.
  void operator()(T* p) const { p->Release(); }
};
template <typename T>
using Ref = std::unique_ptr<T, ReleaseDeleter<T>>;

// Created by class name, as the daemon's handlers create them.
Ref<IKOVAAlert> NewAlert() {
  IKOVAAlert* alert = nullptr;
  // EXPECT rather than ASSERT, because gtest's fatal assertions return without a value and so only
  // compile in void functions. The same holds for the other helpers that return something.
  EXPECT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  return Ref<IKOVAAlert>(alert);
}

Ref<IKIVVariant> NewVariant() {
  IKIVVariant* v = nullptr;
  EXPECT_TRUE(create_IKIVVariant(&v));
  return Ref<IKIVVariant>(v);
}

Bytes Encode(IKOVAAlert* alert) {
  Bytes bytes;
  // The sink writes into the local vector, so the bytes must be declared before it and outlive it.
  kivBufferDataSink sink(bytes);
  EXPECT_TRUE(alert->WriteTo(&sink));
  return bytes;
}

// Reads from a heap block of exactly the bytes' size, so that ASan reports
// any read past the end.
bool ReadExact(IKOVAAlert* alert, const Bytes& bytes) {
  std::unique_ptr<uint8[]> exact(new uint8[bytes.size()]);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  // The zero-length new above is valid and still leaves nothing readable.
  if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
  kivBufferDataSource source(exact.get(), uint32(bytes.size()));
  return alert->ReadFrom(&source);
}

// Gives the code and first argument of the last error, or {0, ""} when there is none. Tests call
// kivClearLastError before the read they check, or an older error could be taken for the new one.
std::pair<uint32, std::string> LastError() {
  IKIVErrorMessage* error = nullptr;
  if (!kivGetLastError(&error)) return {0, ""};
  kivString field;
  error->GetArgument(0, field);
  // Code and field are copied out before Release, after which the error object must not be
  // touched.
  const uint32 code = error->GetErrorCode();
  error->Release();
  return {code, field.str()};
}

// Lowest byte first: 0x0102 becomes 2, 1, 0, 0. Each cast keeps only the low eight bits.
Bytes Le32(uint32 v) { return {uint8(v), uint8(v >> 8), uint8(v >> 16), uint8(v >> 24)}; }
// A 32-bit length, then the characters without a terminator: "id" becomes 2, 0, 0, 0, 'i', 'd'.
// The length comes from the std::string, so an embedded NUL is kept.
Bytes Str(const std::string& s) {
  // Element by element: g++ 12 at -O2 misreads a range insert here as an
  // out-of-bounds copy.
  Bytes b = Le32(uint32(s.size()));
  for (char c : s) b.push_back(static_cast<uint8>(c));
  return b;
}
// Joins the parts in order. A braced part such as {0} is a vector of one zero byte, while Bytes(8,
// 0) in parentheses is eight zero bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// An alert with every kind of field filled, details of several types.
Ref<IKOVAAlert> FullAlert() {
  auto alert = NewAlert();
  alert->SetSeverity(kovaAlertCritical);
  alert->SetId("host-a/17");
  alert->SetOrigin("sys.disk./var");
  alert->SetText("disk almost full");
  alert->SetTime(1'700'000'000'123'456ull);
  auto v = NewVariant();
  v->SetUnsigned(97);
  alert->AddDetail("percent", v.get());
  // The same variant is refilled for the next detail. This works only because AddDetail copies the
  // value it is given.
  v->SetString("/dev/sda1", -1);
  alert->AddDetail("device", v.get());
  v->SetStringMsg("threshold", 12);
  // An empty name is accepted, and so is a null value on the next line; both count as details,
  // which makes four.
  alert->AddDetail("", v.get());
  alert->AddDetail("none", nullptr);
  return alert;
}

TEST(Alert, NewAlertHasAFreshIdAndTheCurrentTime) {
  using namespace std::chrono;
  // Taken once before the first alert, while the upper bound is read after each creation, so every
  // alert's time must lie between the two, in microseconds since the epoch.
  const uint64 before = uint64(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
  std::set<std::string> ids;
  // Sixteen lowercase hex digits, a dash and a decimal number.
  const std::regex shape("[0-9a-f]{16}-[0-9]+");
  for (int i = 0; i < 100; ++i) {
    auto alert = NewAlert();
    kivString id;
    alert->GetId(id);
    EXPECT_TRUE(std::regex_match(id.str(), shape)) << id.str();
    ids.insert(id.str());
    const uint64 after = uint64(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
    EXPECT_GE(alert->GetTime(), before);
    EXPECT_LE(alert->GetTime(), after);
    EXPECT_EQ(alert->GetSeverity(), uint32(kovaAlertInfo));
    kivString text;
    alert->GetOrigin(text);
    EXPECT_TRUE(text.IsEmpty());
    alert->GetText(text);
    EXPECT_TRUE(text.IsEmpty());
    EXPECT_EQ(alert->GetDetailCount(), 0u);
  }
  // The set drops duplicates, so a size of 100 means that no two ids were equal.
  EXPECT_EQ(ids.size(), 100u);
}

TEST(Alert, SeverityAndDetailsAreCopies) {
  auto alert = NewAlert();
  EXPECT_TRUE(alert->SetSeverity(kovaAlertError));
  // 4 is outside the accepted severities; the refused call must leave the earlier one in place.
  EXPECT_FALSE(alert->SetSeverity(4));
  EXPECT_EQ(alert->GetSeverity(), uint32(kovaAlertError));

  auto v = NewVariant();
  v->SetInteger(1);
  ASSERT_TRUE(alert->AddDetail("n", v.get()));
  v->SetInteger(2);  // the alert kept its own copy
  kivString name;
  IKIVVariant* got = nullptr;
  ASSERT_TRUE(alert->GetDetail(0, name, &got));
  int64 value = 0;
  EXPECT_TRUE(got->GetInteger(value));
  EXPECT_EQ(value, 1);
  EXPECT_EQ(name, "n");
  got->SetInteger(3);  // and hands out copies
  // GetDetail hands the caller a reference, so it is released before the pointer is reused for the
  // next call.
  got->Release();
  ASSERT_TRUE(alert->GetDetail(0, name, &got));
  EXPECT_TRUE(got->GetInteger(value));
  EXPECT_EQ(value, 1);
  got->Release();
  EXPECT_FALSE(alert->GetDetail(1, name, &got));
  // got still held the released pointer from the call before, so this shows that a failed
  // GetDetail sets it to null.
  EXPECT_EQ(got, nullptr);
}

TEST(Alert, RoundTripsEveryField) {
  auto alert = FullAlert();
  const Bytes bytes = Encode(alert.get());
  auto back = NewAlert();
  kivBufferDataSource source(bytes.data(), uint32(bytes.size()));
  ASSERT_TRUE(back->ReadFrom(&source));
  // The reader must stop exactly at the end of the encoding, neither leaving bytes nor asking for
  // more.
  EXPECT_EQ(source.GetRemaining(), 0u);

  kivString a, b;
  alert->GetId(a);
  back->GetId(b);
  EXPECT_EQ(a, b);
  back->GetOrigin(b);
  EXPECT_EQ(b, "sys.disk./var");
  back->GetText(b);
  EXPECT_EQ(b, "disk almost full");
  EXPECT_EQ(back->GetSeverity(), uint32(kovaAlertCritical));
  EXPECT_EQ(back->GetTime(), 1'700'000'000'123'456ull);
  ASSERT_EQ(back->GetDetailCount(), 4u);
  for (uint32 i = 0; i < 4; ++i) {
    IKIVVariant* want = nullptr;
    IKIVVariant* got = nullptr;
    ASSERT_TRUE(alert->GetDetail(i, a, &want));
    ASSERT_TRUE(back->GetDetail(i, b, &got));
    EXPECT_EQ(a, b);
    // Also covers the detail added with a null value: it comes back as a variant object that can
    // be compared.
    EXPECT_TRUE(got->Equals(want));
    want->Release();
    got->Release();
  }
  // Writing the copy again catches a difference that the getters above would not show.
  EXPECT_EQ(Encode(back.get()), bytes);
}

TEST(Alert, WritesTheExactBytesOfTheProtocol) {
  auto alert = NewAlert();
  alert->SetSeverity(kovaAlertWarning);
  alert->SetId("a1");
  alert->SetOrigin("o");
  alert->SetText("");
  // Eight different bytes, so that a wrong byte order cannot go unnoticed.
  alert->SetTime(0x0102030405060708ull);
  auto v = NewVariant();
  v->SetBool(true);
  alert->AddDetail("n", v.get());
  const Bytes expected = {1,    1,                                         // version, severity
                          2,    0, 0, 0, 'a', '1',                         // id
                          1,    0, 0, 0, 'o',                              // origin
                          0,    0, 0, 0,                                   // text
                          8,    7, 6, 5, 4, 3, 2, 1,                       // time
                          1,    0, 0, 0,                                   // count
                          1,    0, 0, 0, 'n', 1, 1};                       // name, bool true
  EXPECT_EQ(Encode(alert.get()), expected);
}

TEST(Alert, EveryTruncatedEncodingFailsAndLeavesTheAlertUnchanged) {
  // The temporary alert lives until the end of this statement, long enough for Encode to use it.
  const Bytes bytes = Encode(FullAlert().get());
  auto target = NewAlert();
  target->SetText("before");
  const Bytes unchanged = Encode(target.get());
  // Stops one short of the full size, as the whole encoding would be accepted.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    kivClearLastError();
    EXPECT_FALSE(ReadExact(target.get(), Bytes(bytes.begin(), bytes.begin() + long(n))));
    const auto [code, field] = LastError();
    // A cut inside a field gives 7. A cut after the count can instead give 8 for "alert.count",
    // when too few bytes are left for the four details it announces.
    EXPECT_TRUE(code == 7 || (code == 8 && field == "alert.count")) << code << " " << field;
    // A failed read must not leave fields half replaced, even when the early ones had decoded
    // well.
    EXPECT_EQ(Encode(target.get()), unchanged);
  }
}

TEST(Alert, RefusesMalformedEncodings) {
  // What lies between severity and count in a valid encoding: three strings and eight zero bytes
  // of time. Each case can then break one thing around it.
  const Bytes head = Cat({Str("id"), Str("origin"), Str("text"), Bytes(8, 0)});
  // In "count beyond data", three details need at least 15 bytes (four of name length and one of
  // tag each) but only 12 follow. The NUL case passes the length 3 explicitly, since a plain
  // literal would end at the NUL.
  struct Bad {
    const char* name;
    Bytes bytes;
    uint32 code;
    const char* field;
  } cases[] = {
      {"version 0", Cat({{0, 0}, head, Le32(0)}), 8, "alert.version"},
      {"version 2", Cat({{2, 0}, head, Le32(0)}), 8, "alert.version"},
      {"severity 4", Cat({{1, 4}, head, Le32(0)}), 8, "alert.severity"},
      {"NUL in id", Cat({{1, 0}, Str(std::string("i\0d", 3)), Str(""), Str(""), Bytes(8, 0), Le32(0)}), 8,
       "alert.id"},
      {"huge count", Cat({{1, 0}, head, Le32(0xffffffff), Str("n"), {0}}), 8, "alert.count"},
      {"count beyond data", Cat({{1, 0}, head, Le32(3), Str("n"), {0}, Str("m"), {0}}), 8, "alert.count"},
      {"bad detail tag", Cat({{1, 0}, head, Le32(1), Str("n"), {9}}), 8, "variant.tag"},
      {"bad detail bool", Cat({{1, 0}, head, Le32(1), Str("n"), {1, 7}}), 8, "variant.bool"},
      {"huge detail name", Cat({{1, 0}, head, Le32(1), Le32(0x7fffffff), {0}}), 7, "alert.detail.name"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.name);
    // A filled alert for each case, so that a partly applied read would show in the comparison
    // with its earlier bytes.
    auto alert = FullAlert();
    const Bytes before = Encode(alert.get());
    kivClearLastError();
    EXPECT_FALSE(ReadExact(alert.get(), c.bytes));
    const auto [code, field] = LastError();
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(field, c.field);
    EXPECT_EQ(Encode(alert.get()), before);
  }
}

// Random damage to a valid alert: a read either fails with the alert left as
// it was, or gives an alert that writes back the very bytes it consumed.
TEST(Alert, DamagedEncodingsFailCleanlyOrDecodeStably) {
  const Bytes original = Encode(FullAlert().get());
  // A fixed seed makes a failing round repeatable.
  std::mt19937 random(1812);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes = original;
    const int damage = 1 + int(random() % 4);
    // Up to four bytes are overwritten. A position can be hit twice or get the value it had, so a
    // round may leave the encoding intact.
    for (int i = 0; i < damage; ++i) bytes[random() % bytes.size()] = uint8(random());
    // A quarter of the rounds also cut the data, to any length from 0 to the full size.
    if (random() % 4 == 0) bytes.resize(random() % (bytes.size() + 1));
    auto alert = NewAlert();
    const Bytes before = Encode(alert.get());
    kivClearLastError();
    if (!ReadExact(alert.get(), bytes)) {
      const uint32 code = LastError().first;
      EXPECT_TRUE(code == 7 || code == 8) << code;
      EXPECT_EQ(Encode(alert.get()), before);
      continue;
    }
    const Bytes again = Encode(alert.get());
    // Must hold before the comparison below, which would otherwise run past the end of bytes.
    ASSERT_LE(again.size(), bytes.size());
    // Only a prefix is compared: if damage turns the count from 4 into 3, the read may succeed and
    // leave the last detail's bytes unread.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), bytes.begin()));
  }
}

TEST(Alert, DirectFactoryGivesTheSameComponent) {
  IKIVInterface* unknown = kovacore::CreateAlert();
  ASSERT_NE(unknown, nullptr);
  IKOVAAlert* alert = nullptr;
  ASSERT_TRUE(unknown->QueryInterface("IKOVAAlert", reinterpret_cast<void**>(&alert)));
  // QueryInterface gave alert a reference of its own, so the component outlives this one.
  unknown->Release();
  kivString id;
  alert->GetId(id);
  EXPECT_FALSE(id.IsEmpty());
  alert->Release();
}

TEST(Alert, AnswersItsInterfacesAndFreesEverything) {
  // Compared with a starting value instead of zero, as other components may be alive in the
  // process. The inner block ends the alert's life before the second count.
  const uint64 live = kivComponent::LiveCount();
  {
    auto alert = FullAlert();
    void* out = nullptr;
    ASSERT_TRUE(alert->QueryInterface("IKIVInterface", &out));
    // A successful query added a reference that must be given back; the refused query below adds
    // none.
    static_cast<IKIVInterface*>(out)->Release();
    EXPECT_FALSE(alert->QueryInterface("IKIVVariant", &out));
  }
  EXPECT_EQ(kivComponent::LiveCount(), live);
}

}  // namespace
