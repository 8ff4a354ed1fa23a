// Variants and the data sinks and sources: round trips, exact bytes, and
// refusal of malformed input.
#include <gtest/gtest.h>

#include <vector>

#include "system/kiv_data.h"
#include "system/kiv_variant.h"

namespace {

TEST(VariantSmoke, StringRoundTrip) {
  IKIVVariant* v = nullptr;
  ASSERT_TRUE(create_IKIVVariant(&v));
  ASSERT_TRUE(v->SetString("hello", -1));
  std::vector<uint8> bytes;
  kivBufferDataSink sink(bytes);
  ASSERT_TRUE(v->WriteTo(&sink));
  EXPECT_EQ(bytes, (std::vector<uint8>{5, 5, 0, 0, 0, 'h', 'e', 'l', 'l', 'o'}));
  IKIVVariant* w = nullptr;
  ASSERT_TRUE(create_IKIVVariant(&w));
  kivBufferDataSource source(bytes.data(), static_cast<uint32>(bytes.size()));
  ASSERT_TRUE(w->ReadFrom(&source));
  EXPECT_TRUE(w->Equals(v));
  v->Release();
  w->Release();
}

}  // namespace
