// The kova packet codec: every packet of each endpoint survives a round trip
// through the byte decoders and the data-source decoders alike, every
// truncation of every shape fails with a data error, and
// strings that cannot be encoded leave the buffer as it was.
#include "kovacore/packets.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "system/kiv_data.h"
#include "system/kiv_error.h"
#include "system/kiv_ipc_client.h"
#include "system/kiv_module.h"
#include "system/kiv_variant.h"
#include "system/kova_alert.h"
#include "system/template/bexSmartPointer.h"

namespace {

// Names the field layout of a packet. Several packet numbers share one layout, so Encode,
// DecodeBytes, ReadSource and ExpectSame all switch on the shape and not on the number; a new
// value needs a case in each of the four.
enum class Shape { kPath, kPathName, kSetAttribute, kAlert };

struct PacketCase {
  const char* endpoint;
  // Used only in failure messages and in the name of the test instance. It is never handed to the
  // codec, because the packets carry their fields without it.
  uint32 number;
  Shape shape;
};

// Every packet of kova-source (and so of kova-uplink, 1 to 5) and kova-viewer.
const PacketCase kPackets[] = {
    {"source", uint32(kovaSourcePacket::DeleteContainer), Shape::kPath},
    {"source", uint32(kovaSourcePacket::CreateContainer), Shape::kPath},
    {"source", uint32(kovaSourcePacket::DeleteAttribute), Shape::kPathName},
    {"source", uint32(kovaSourcePacket::SetAttribute), Shape::kSetAttribute},
    {"source", uint32(kovaSourcePacket::RaiseAlert), Shape::kAlert},
    {"source", uint32(kovaSourcePacket::SetDropAction_DeleteContainer), Shape::kPath},
    {"source", uint32(kovaSourcePacket::SetDropAction_DeleteAttribute), Shape::kPathName},
    {"viewer", uint32(kovaViewerPacket::CreateContainer), Shape::kPath},
    {"viewer", uint32(kovaViewerPacket::DeleteContainer), Shape::kPath},
    {"viewer", uint32(kovaViewerPacket::SetAttribute), Shape::kSetAttribute},
    {"viewer", uint32(kovaViewerPacket::DeleteAttribute), Shape::kPathName},
    {"viewer", uint32(kovaViewerPacket::RaiseAlert), Shape::kAlert},
};

// Creation is checked with EXPECT_TRUE because the ASSERT macros return without a value and so
// compile only in void functions.
bexSmartPointer<IKIVVariant> NewVariant() {
  bexSmartPointer<IKIVVariant> v;
  EXPECT_TRUE(create_IKIVVariant(&v));
  return v;
}

// The cast to void** hides the pointer type from the compiler, so the interface name in the call
// has to stay in step with the type of the smart pointer.
bexSmartPointer<IKOVAAlert> NewAlert() {
  bexSmartPointer<IKOVAAlert> a;
  EXPECT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&a)));
  return a;
}

// Gives 0 when no error is recorded. The last error outlives the call that set it, so the tests
// clear it before each decode that must fail; otherwise the code of an earlier failure could
// satisfy the check.
uint32 LastErrorCode() {
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) return 0;
  return error->GetErrorCode();
}

// What one decoded packet holds, compared field by field.
struct Decoded {
  kivString path;
  kivString name;
  // The decoders fill objects that the caller supplies, so each Decoded brings its own fresh
  // variant and alert, and nothing from an earlier decode can make a comparison pass.
  bexSmartPointer<IKIVVariant> value = NewVariant();
  bexSmartPointer<IKOVAAlert> alert = NewAlert();
};

// Builds the packet of one shape from fixed texts, which ExpectSame repeats and which must be
// changed in both places. Only kSetAttribute uses the value and only kAlert uses the alert; the
// other shapes ignore them.
std::vector<uint8> Encode(Shape shape, IKIVVariant* value, IKOVAAlert* alert) {
  std::vector<uint8> out = {0xEE};  // encoders append; what was there stays
  bool ok = false;
  switch (shape) {
    case Shape::kPath: ok = kovaAppendPathPacket(out, "sys.disk.root"); break;
    case Shape::kPathName: ok = kovaAppendPathNamePacket(out, "sys.cpu", "load avg"); break;
    case Shape::kSetAttribute: ok = kovaAppendSetAttributePacket(out, "@leaf.sys", "uptime", value); break;
    case Shape::kAlert: ok = kovaAppendAlertPacket(out, alert); break;
  }
  EXPECT_TRUE(ok);
  EXPECT_EQ(out[0], 0xEE);
  // With the marker gone, index 0 is the first byte of the packet, so the caller can cut the
  // result at any length.
  out.erase(out.begin());
  return out;
}

// Fills only the members of d that the shape has and passes on the decoder's result. The return
// after the switch is reached only by a value outside the enum.
bool DecodeBytes(Shape shape, std::span<const uint8> data, Decoded& d) {
  switch (shape) {
    case Shape::kPath: return kovaDecodePathPacket(data, d.path);
    case Shape::kPathName: return kovaDecodePathNamePacket(data, d.path, d.name);
    case Shape::kSetAttribute: return kovaDecodeSetAttributePacket(data, d.path, d.name, d.value.get());
    case Shape::kAlert: return kovaDecodeAlertPacket(data, d.alert.get());
  }
  return false;
}

// The counterpart of DecodeBytes for a data source. Reading moves the source forward, which lets
// the caller check afterwards how many bytes were left alone.
bool ReadSource(Shape shape, IKIVDataSource* data, Decoded& d) {
  switch (shape) {
    case Shape::kPath: return kovaReadPathPacket(data, d.path);
    case Shape::kPathName: return kovaReadPathNamePacket(data, d.path, d.name);
    case Shape::kSetAttribute: return kovaReadSetAttributePacket(data, d.path, d.name, d.value.get());
    case Shape::kAlert: return kovaReadAlertPacket(data, d.alert.get());
  }
  return false;
}

// Checks the decoded fields against the texts written by Encode, and the variant with its own
// Equals.
void ExpectSame(Shape shape, Decoded& d, IKIVVariant* value, IKOVAAlert* alert, const std::string& where) {
  switch (shape) {
    case Shape::kPath: EXPECT_EQ(d.path, "sys.disk.root") << where; break;
    case Shape::kPathName:
      EXPECT_EQ(d.path, "sys.cpu") << where;
      EXPECT_EQ(d.name, "load avg") << where;
      break;
    case Shape::kSetAttribute:
      EXPECT_EQ(d.path, "@leaf.sys") << where;
      EXPECT_EQ(d.name, "uptime") << where;
      EXPECT_TRUE(d.value->Equals(value)) << where;
      break;
    case Shape::kAlert: {
      // Alerts are compared by their bytes: the decoded alert is encoded again and must match the
      // encoding of the original, which covers severity, id, origin, text, time and details in one
      // comparison.
      std::vector<uint8> again;
      ASSERT_TRUE(kovaAppendAlertPacket(again, d.alert.get()));
      EXPECT_EQ(again, Encode(Shape::kAlert, value, alert)) << where;
      break;
    }
  }
}

class PacketCodec : public ::testing::TestWithParam<PacketCase> {};

TEST_P(PacketCodec, RoundTripsAndRefusesEveryTruncation) {
  const PacketCase& c = GetParam();
  const std::string where = std::string(c.endpoint) + " packet " + std::to_string(c.number);
  auto value = NewVariant();
  // This variant serves twice, as the value of the attribute packet and as the "free" detail of
  // the alert.
  value->SetUnsigned(86400);
  auto alert = NewAlert();
  alert->SetSeverity(kovaAlertCritical);
  alert->SetId("leaf-17");
  alert->SetOrigin("sys.disk");
  alert->SetText("disk full");
  alert->SetTime(1'700'000'000'000'000ull);
  alert->AddDetail("free", value.get());

  const std::vector<uint8> data = Encode(c.shape, value.get(), alert.get());
  Decoded from_bytes;
  ASSERT_TRUE(DecodeBytes(c.shape, data, from_bytes)) << where;
  ExpectSame(c.shape, from_bytes, value.get(), alert.get(), where);

  // Extra bytes after the last field are ignored; the source keeps them.
  std::vector<uint8> longer = data;
  longer.push_back(0x55);
  // The source is one byte longer than the packet. For the path shape that is a four-byte length
  // and the 13 characters of "sys.disk.root", 17 bytes in all, then 0x55 as the 18th; a remainder
  // of 1 shows that the reader stopped exactly at the end of its last field.
  kivBufferDataSource source(longer.data(), uint32(longer.size()));
  Decoded from_source;
  ASSERT_TRUE(ReadSource(c.shape, &source, from_source)) << where;
  ExpectSame(c.shape, from_source, value.get(), alert.get(), where);
  EXPECT_EQ(source.GetRemaining(), 1u) << where;

  // Runs from the empty input to one byte short of the packet, so 0 to 16 for a 17-byte path
  // packet. The full length is left out because it decodes.
  for (size_t n = 0; n < data.size(); ++n) {
    // An exact heap copy, so that a read past the end is an ASan report.
    std::vector<uint8> cut(data.begin(), data.begin() + long(n));
    cut.shrink_to_fit();
    Decoded d;
    kivClearLastError();
    EXPECT_FALSE(DecodeBytes(c.shape, cut, d)) << where << " cut to " << n;
    // An alert whose detail count promises more than is left is refused
    // as malformed before its details are read; anything else is cut short.
    const uint32 code = LastErrorCode();
    // Only an alert may report malformed data here. An alert with some other code, or with none
    // recorded, still goes on to the check below and fails there.
    if (c.shape == Shape::kAlert && code == kivDataMalformed) continue;
    EXPECT_EQ(code, uint32(kivDataTruncated)) << where << " cut to " << n;
  }
}

// The generator joins endpoint and number, giving names such as source4. GoogleTest wants these
// names unique and made of letters, digits and underscores, so a new endpoint text has to keep to
// that and no pair may appear twice.
INSTANTIATE_TEST_SUITE_P(EveryPacket, PacketCodec, ::testing::ValuesIn(kPackets),
                         [](const auto& info) {
                           return std::string(info.param.endpoint) + std::to_string(info.param.number);
                         });

TEST(PacketCodec, MalformedFieldsFailAsMalformed) {
  struct Case {
    const char* what;
    std::vector<uint8> data;
    Shape shape;
  };
  // A string is a four-byte length, low byte first, then its bytes: {2, 0, 0, 0, 'a', 0} declares
  // two bytes, the second of them NUL. In the attribute rows the path "a" and the name "b" are
  // followed by the variant tag; 9 is no known tag, while 1 announces a bool whose byte is then 2.
  // No string is cut short, so the expected error is malformed and not truncated.
  const Case cases[] = {
      {"NUL inside the path", {2, 0, 0, 0, 'a', 0}, Shape::kPath},
      {"NUL inside the name", {1, 0, 0, 0, 'a', 1, 0, 0, 0, 0}, Shape::kPathName},
      {"unknown variant tag", {1, 0, 0, 0, 'a', 1, 0, 0, 0, 'b', 9}, Shape::kSetAttribute},
      {"bool that is not 0 or 1", {1, 0, 0, 0, 'a', 1, 0, 0, 0, 'b', 1, 2}, Shape::kSetAttribute},
      {"alert of an unknown version", {7, 0}, Shape::kAlert},
  };
  for (const Case& c : cases) {
    Decoded d;
    kivClearLastError();
    EXPECT_FALSE(DecodeBytes(c.shape, c.data, d)) << c.what;
    EXPECT_EQ(LastErrorCode(), uint32(kivDataMalformed)) << c.what;
  }
}

TEST(PacketCodec, WhatCannotBeEncodedLeavesTheBufferAsItWas) {
  const std::vector<uint8> before = {1, 2, 3};
  std::vector<uint8> out = before;
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL inside the view, which is three characters long here. A plain C
  // string would end at "a" and encode without trouble.
  EXPECT_FALSE(kovaAppendPathPacket(out, "a\0b"sv));
  // The path is valid and only the name is refused, so an encoder that had already appended the
  // path would be caught by the comparison after these calls.
  EXPECT_FALSE(kovaAppendPathNamePacket(out, "ok", "x\0"sv));
  EXPECT_FALSE(kovaAppendSetAttributePacket(out, "ok", "n\0"sv, nullptr));
  EXPECT_FALSE(kovaAppendAlertPacket(out, nullptr));
  EXPECT_EQ(out, before);

  // A null variant travels as the empty value.
  ASSERT_TRUE(kovaAppendSetAttributePacket(out, "p", "n", nullptr));
  Decoded d;
  // The buffer still starts with the three earlier bytes, so the packet begins at offset 3.
  ASSERT_TRUE(kovaDecodeSetAttributePacket(std::span(out).subspan(3), d.path, d.name, d.value.get()));
  EXPECT_EQ(d.value->GetType(), kivVariantEmpty);
}

// Level 3: Sync and Synced (the token alone) and WriteRefused (packet,
// unreported count, the framework's error record with its cause).
TEST(PacketCodec, LevelThreePacketsRoundTripAndRefuseEveryTruncation) {
  std::vector<uint8> sync = {0xEE};
  ASSERT_TRUE(kovaAppendSyncPacket(sync, 0x0102030405060708ull));
  // All eight bytes of the token differ, so this pins the byte order as well as the length: the
  // low byte 08 comes first.
  EXPECT_EQ(sync, (std::vector<uint8>{0xEE, 8, 7, 6, 5, 4, 3, 2, 1}));
  sync.erase(sync.begin());
  uint64 token = 0;
  ASSERT_TRUE(kovaDecodeSyncPacket(sync, token));
  EXPECT_EQ(token, 0x0102030405060708ull);
  kivBufferDataSource source(sync.data(), uint32(sync.size()));
  // Reset so that the value left by the byte decoder cannot pass for the result of the source
  // reader.
  token = 0;
  ASSERT_TRUE(kovaReadSyncPacket(&source, token));
  EXPECT_EQ(token, 0x0102030405060708ull);
  for (size_t n = 0; n < sync.size(); ++n) {
    std::vector<uint8> cut(sync.begin(), sync.begin() + long(n));
    cut.shrink_to_fit();
    kivClearLastError();
    EXPECT_FALSE(kovaDecodeSyncPacket(cut, token)) << "cut to " << n;
    EXPECT_EQ(LastErrorCode(), uint32(kivDataTruncated)) << "cut to " << n;
  }

  bexSmartPointer<IKIVErrorBuilder> builder;
  ASSERT_TRUE(create_IKIVErrorBuilder(&builder));
  // The truncation error is recorded only to be fetched as an object, which then becomes the cause
  // of the error under construction.
  kivSetLastError(1, "kiv", kivDataTruncated, "string");
  bexSmartPointer<IKIVErrorMessage> cause;
  ASSERT_TRUE(kivGetLastError(&cause));
  builder->SetError(1, "kovad", 10);
  builder->AddArgument("SetAttribute");
  builder->SetCause(cause.get());
  bexSmartPointer<IKIVErrorMessage> error;
  ASSERT_TRUE(builder->GetError(&error));

  std::vector<uint8> refused = {0xEE};
  // Without an error object the packet is refused, and the size of 1 shows that only the marker is
  // in the buffer.
  EXPECT_FALSE(kovaAppendWriteRefusedPacket(refused, 4, 0, nullptr));
  EXPECT_EQ(refused.size(), 1u);
  ASSERT_TRUE(kovaAppendWriteRefusedPacket(refused, 4, 17, error.get()));
  EXPECT_EQ(refused[0], 0xEE);
  refused.erase(refused.begin());
  uint32 packet = 0;
  uint32 unreported = 0;
  kivIpcError got;
  ASSERT_TRUE(kovaDecodeWriteRefusedPacket(refused, packet, unreported, got));
  EXPECT_EQ(packet, 4u);
  EXPECT_EQ(unreported, 17u);
  EXPECT_EQ(got.error_class, 1u);
  EXPECT_EQ(got.module, "kovad");
  EXPECT_EQ(got.code, 10u);
  ASSERT_EQ(got.arguments.size(), 1u);
  EXPECT_EQ(got.arguments[0], "SetAttribute");
  // Fatal, because the following lines dereference the cause.
  ASSERT_NE(got.cause, nullptr);
  EXPECT_EQ(got.cause->module, "kiv");
  EXPECT_EQ(got.cause->code, uint32(kivDataTruncated));
  for (size_t n = 0; n < refused.size(); ++n) {
    std::vector<uint8> cut(refused.begin(), refused.begin() + long(n));
    cut.shrink_to_fit();
    kivClearLastError();
    // The same got is passed on every round. It enters the first one still filled by the
    // successful decode above, so the IsSet check proves that a failed decode clears the old
    // error.
    EXPECT_FALSE(kovaDecodeWriteRefusedPacket(cut, packet, unreported, got)) << "cut to " << n;
    const uint32 code = LastErrorCode();
    EXPECT_TRUE(code == kivDataTruncated || code == kivDataMalformed) << "cut to " << n << ": " << code;
    EXPECT_FALSE(got.IsSet()) << "cut to " << n;
  }
}

// Pins names to the numbers 4 and 7. The numbers 0 and 8 lie just outside the seven source packets
// and have no name, which is a null pointer and not an empty string.
TEST(PacketCodec, SourcePacketNames) {
  EXPECT_STREQ(kovaSourcePacketName(4), "SetAttribute");
  EXPECT_STREQ(kovaSourcePacketName(7), "SetDropAction_DeleteAttribute");
  EXPECT_EQ(kovaSourcePacketName(0), nullptr);
  EXPECT_EQ(kovaSourcePacketName(8), nullptr);
}

}  // namespace

// The attribute packet sized and stored in one step must carry exactly the
// bytes of the field-by-field encoding through a data sink, for every value
// type and for strings of every size class.
TEST(PacketCodec, SetAttributeBytesMatchTheSinkEncodingForEveryValue) {
  // A case stores a function instead of a variant, so every path and value pair starts from a new
  // variant. The functions that capture do so by reference, so the pack and the texts must outlive
  // the loops.
  struct ValueCase {
    const char* what;
    std::function<void(IKIVVariant*)> set;
  };
  // The length 70000 does not fit in 16 bits, so a length field handled too narrowly would show
  // up.
  const std::string long_text(70000, 'x');
  const std::string page_text(4096, 'p');
  bexSmartPointer<IKIVStringPack> pack;
  ASSERT_TRUE(create_IKIVStringPack(&pack));
  pack->Append("one");
  pack->Append("");
  pack->Append("three");
  const ValueCase cases[] = {
      {"empty", [](IKIVVariant* v) { v->SetEmpty(); }},
      {"bool true", [](IKIVVariant* v) { v->SetBool(true); }},
      {"bool false", [](IKIVVariant* v) { v->SetBool(false); }},
      {"int64 min", [](IKIVVariant* v) { v->SetInteger(INT64_MIN); }},
      {"int64 -2", [](IKIVVariant* v) { v->SetInteger(-2); }},
      {"uint64 max", [](IKIVVariant* v) { v->SetUnsigned(UINT64_MAX); }},
      {"uint64 0x0102...", [](IKIVVariant* v) { v->SetUnsigned(0x0102030405060708ull); }},
      {"double", [](IKIVVariant* v) { v->SetDouble(-1.5e300); }},
      {"string empty", [](IKIVVariant* v) { v->SetString("", -1); }},
      {"string 1", [](IKIVVariant* v) { v->SetString("a", -1); }},
      {"string 8", [](IKIVVariant* v) { v->SetString("v0000001", -1); }},
      {"string 4096", [&](IKIVVariant* v) { v->SetString(page_text.c_str(), -1); }},
      {"string 70000", [&](IKIVVariant* v) { v->SetString(long_text.c_str(), -1); }},
      {"string utf-8", [](IKIVVariant* v) { v->SetString("gr\xC3\xBC\xC3\x9F", -1); }},
      {"message", [](IKIVVariant* v) { v->SetStringMsg("disk %1 full", 0x01020304); }},
      {"message empty", [](IKIVVariant* v) { v->SetStringMsg("", 0); }},
      {"pack", [&](IKIVVariant* v) { v->SetStringPack(pack.get()); }},
      {"pack message", [](IKIVVariant* v) { v->SetStringPackMsg("a,b", 77); }},
  };
  // Texts of every length around the inline copies (0-3, 4-7, 8-16, 17+).
  std::vector<std::string> lengths;
  // The text at index n has exactly n characters, which the choice of paths below relies on. The
  // letters run from a to z and start again, so a chunk copied to the wrong offset changes the
  // text.
  for (size_t n = 0; n <= 33; ++n) {
    std::string text;
    for (size_t i = 0; i < n; ++i) text.push_back(static_cast<char>('a' + i % 26));
    lengths.push_back(text);
  }
  std::vector<ValueCase> all(std::begin(cases), std::end(cases));
  for (const std::string& text : lengths) {
    // The lambda refers to the string inside lengths, so that vector must not grow once this loop
    // has begun.
    all.push_back({"string of some length", [&text](IKIVVariant* v) { v->SetString(text.c_str(), -1); }});
  }
  std::vector<std::string> paths = {"", "p", "w1.c1234"};
  // Paths take lengths on both sides of the copy limits. With 9 paths, 18 listed values and 34
  // text lengths this makes 9 * 52 = 468 combinations.
  for (size_t n : {3u, 4u, 7u, 15u, 16u, 17u}) paths.push_back(lengths[n]);
  for (const std::string& path_text : paths) {
    const char* path = path_text.c_str();
    for (const ValueCase& c : all) {
      bexSmartPointer<IKIVVariant> value = NewVariant();
      c.set(value.get());
      // The reference bytes: path, name and value written one after another through the sink,
      // behind the same marker that the other buffers start with.
      std::vector<uint8> want = {0xEE};
      {
        kivBufferDataSink sink(want);
        ASSERT_TRUE(sink.WriteString(path, -1));
        ASSERT_TRUE(sink.WriteString("attr1000", -1));
        ASSERT_TRUE(value->WriteTo(&sink)) << c.what;
      }
      std::vector<uint8> got = {0xEE};
      ASSERT_TRUE(kovaAppendSetAttributePacket(got, path, "attr1000", value.get())) << c.what;
      EXPECT_EQ(got, want) << c.what << " at '" << path << "'";
      std::vector<uint8> from_views = {0xEE};
      ASSERT_TRUE(kovaAppendSetAttributePacket(from_views, std::string_view(path), std::string_view("attr1000"),
                                               value.get()));
      EXPECT_EQ(from_views, want) << c.what << " (string views)";
      kovaSizedSetAttribute sized;
      // Sizing fills the record that the store step needs, so it has to come first and succeed.
      if (kovaSizeSetAttributePacket(path, "attr1000", value.get(), sized)) {
        // One marker byte plus exactly the announced size. Comparing whole vectors checks that
        // size too, and a packet byte left unwritten would remain 0xEE.
        std::vector<uint8> stored(1 + sized.size, 0xEE);
        kovaStoreSetAttributePacket(sized, stored.data() + 1);
        EXPECT_EQ(stored, want) << c.what << " (sized and stored)";
      } else {
        // Refusing to size is accepted for a string pack alone; any other type that ends up here
        // fails the test.
        EXPECT_EQ(value->GetType(), kivVariantStringPack) << c.what << ": only a pack writes itself";
      }
      Decoded d;
      ASSERT_TRUE(kovaDecodeSetAttributePacket(std::span(got).subspan(1), d.path, d.name, d.value.get())) << c.what;
      EXPECT_TRUE(d.value->Equals(value.get())) << c.what;
    }
  }
}
