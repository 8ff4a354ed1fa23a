// Factories of the kovacore components. Each returns a new component with
// one reference, as the module manager expects.
#pragma once

#include "system/kiv_component.h"

namespace kovacore {

IKIVInterface* CreateCache();
IKIVInterface* CreateAlert();
IKIVInterface* CreateUplinkConnection();

}  // namespace kovacore

// The component table: X(cid, factory). Components not built yet are left out.
#define KOVACORE_COMPONENTS(X)                  \
  X("kovacore:cache", &kovacore::CreateCache)   \
  X("kovacore:alert", &kovacore::CreateAlert)   \
  X("kovacore:uplink-conn", &kovacore::CreateUplinkConnection)
