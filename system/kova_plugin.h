// Plug-in interfaces: targets (receive alerts), monitors (receive changes)
// and agents (run beside the daemon and write through write contexts).
//
// Initialise, Activate and Shutdown come once each on the host thread; the
// change notifications come on the daemon's worker thread and must not
// block; RaiseAlert comes on a thread of the target's own, one alert at a
// time in order, between Initialise and Shutdown (it may take its time: the
// alerts wait in a bounded queue). Every pointer passed in is lent for the
// call; an alert is shared with the daemon's other listeners and must not
// be changed.
// Components are listed under the classes "kova-target", "kova-monitor" and
// "kova-agent".
#pragma once

#include "system/kiv_config.h"
#include "system/kova_alert.h"
#include "system/kova_daemon.h"

class IKOVATarget : public IKIVInterface {
 public:
  virtual bool Initialise(IKOVADaemon* daemon, const char* name, IKIVConfigNode* config) = 0;  // slot 3
  virtual bool Shutdown() = 0;                                                                 // slot 4
  virtual bool RaiseAlert(IKOVAAlert* alert) = 0;                                              // slot 5

 protected:
  ~IKOVATarget() = default;
};

class IKOVAMonitor : public IKIVInterface {
 public:
  virtual bool Initialise(IKOVADaemon* daemon, const char* name, IKIVConfigNode* config) = 0;  // slot 3
  virtual bool Activate() = 0;                                                                 // slot 4
  virtual bool Shutdown() = 0;                                                                 // slot 5
  virtual bool SetAttribute(const char* path, const char* name, IKIVVariant* value) = 0;       // slot 6
  virtual bool DeleteAttribute(const char* path, const char* name) = 0;                        // slot 7
  virtual bool CreateContainer(const char* path) = 0;                                          // slot 8
  virtual bool DeleteContainer(const char* path) = 0;                                          // slot 9

 protected:
  ~IKOVAMonitor() = default;
};

class IKOVAAgent : public IKIVInterface {
 public:
  virtual bool Initialise(IKOVADaemon* daemon, IKIVConfigNode* config) = 0;  // slot 3
  virtual bool Activate() = 0;                                               // slot 4
  virtual bool Shutdown() = 0;                                               // slot 5

 protected:
  ~IKOVAAgent() = default;
};
