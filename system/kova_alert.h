// IKOVAAlert: one alert (severity, origin, text, UTC time in microseconds,
// an identifier unique per originating daemon, and ordered name/variant
// details). Alerts are never stored, only passed on by counted reference; an
// alert must not be changed once it has been raised: one object is read by
// several threads at once (a target's own thread while the worker encodes it
// for uplinks and viewers), its raiser and every receiver alike only read
// it. Created as the component "kovacore:alert".
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_data.h"
#include "system/kiv_string.h"
#include "system/kiv_variant.h"

enum kovaAlertSeverity : uint32 {
  kovaAlertInfo = 0,
  kovaAlertWarning = 1,
  kovaAlertError = 2,
  kovaAlertCritical = 3,
};

class IKOVAAlert : public IKIVInterface {
 public:
  // False for a value above kovaAlertCritical.
  virtual bool SetSeverity(uint32 severity) = 0;                     // slot 3
  virtual uint32 GetSeverity() = 0;                                  // slot 4
  virtual void SetOrigin(const char* origin) = 0;                    // slot 5
  virtual void GetOrigin(kivString& origin) = 0;                     // slot 6
  virtual void SetText(const char* text) = 0;                        // slot 7
  virtual void GetText(kivString& text) = 0;                         // slot 8
  // Appends a detail; the value is copied.
  virtual bool AddDetail(const char* name, IKIVVariant* value) = 0;  // slot 9
  virtual bool WriteTo(IKIVDataSink* sink) = 0;                      // slot 10
  // Replaces the whole alert with the one read; false on malformed input.
  virtual bool ReadFrom(IKIVDataSource* source) = 0;                 // slot 11
  virtual void SetId(const char* id) = 0;                            // slot 12
  virtual void GetId(kivString& id) = 0;                             // slot 13
  virtual void SetTime(uint64 microseconds) = 0;                     // slot 14
  virtual uint64 GetTime() = 0;                                      // slot 15
  virtual uint32 GetDetailCount() = 0;                               // slot 16
  // The detail's name and a new variant with its value.
  virtual bool GetDetail(uint32 index, kivString& name, IKIVVariant** value) = 0;  // slot 17

 protected:
  ~IKOVAAlert() = default;
};
