// IKOVAUplinkConnection ("kovacore:uplink-conn"): forwards this daemon's
// changes and alerts to one upstream daemon's kova-uplink endpoint, and
// IKOVAUplinkContext, what the connector reports connection changes to.
//
// Forwarding calls are safe from any thread and never block; while no
// connection is up they are dropped. The connector reports on its own
// threads. Releasing its last reference stops it and joins its work.
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_variant.h"
#include "system/kova_alert.h"

class IKOVAUplinkContext : public IKIVInterface {
 public:
  virtual void uplinkConnectionLost(uint32 cookie) = 0;              // slot 3
  virtual void uplinkConnected(uint32 cookie) = 0;                   // slot 4

 protected:
  ~IKOVAUplinkContext() = default;
};

class IKOVAUplinkConnection : public IKIVInterface {
 public:
  // The context is counted by the connector until its last reference goes.
  virtual bool Initialise(IKOVAUplinkContext* context, uint32 cookie, const char* hostname, uint16 port,
                          const char* ident, const char* password) = 0;                   // slot 3
  virtual bool SetAttribute(const char* path, const char* name, IKIVVariant* value) = 0;  // slot 4
  virtual bool DeleteAttribute(const char* path, const char* name) = 0;                   // slot 5
  virtual bool CreateContainer(const char* path) = 0;                                     // slot 6
  virtual bool DeleteContainer(const char* path) = 0;                                     // slot 7
  virtual bool RaiseAlert(IKOVAAlert* alert) = 0;                                         // slot 8

 protected:
  ~IKOVAUplinkConnection() = default;
};
