#include <gtest/gtest.h>

#include "kovacore/components.h"
#include "system/kova_alert.h"

TEST(AlertSmoke, Create) {
  IKIVInterface* unknown = kovacore::CreateAlert();
  ASSERT_NE(unknown, nullptr);
  IKOVAAlert* alert = nullptr;
  ASSERT_TRUE(unknown->QueryInterface("IKOVAAlert", reinterpret_cast<void**>(&alert)));
  unknown->Release();
  kivString id;
  alert->GetId(id);
  EXPECT_FALSE(id.IsEmpty());
  alert->Release();
}
