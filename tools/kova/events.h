// Viewer notifications as the kova tool sees them: decoding the five packets
// of the kova-viewer endpoint, and showing each as one text line or one JSON
// object. Pure functions; safe from any thread.
//
// Text lines (tokens quoted as text.h describes):
//   + PATH                          container created
//   - PATH                          container deleted
//   = PATH NAME VALUE               attribute set
//   - PATH NAME                     attribute deleted
//   ! SEVERITY ORIGIN TEXT [NAME=VALUE ...]   alert
#pragma once

#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "system/kova_alert.h"
#include "tools/kova/value.h"

namespace kova_tool {

// Packet numbers of the kova-viewer endpoint (daemon to viewer).
enum class Notification : uint32 {
  kCreateContainer = 1,
  kDeleteContainer = 2,
  kSetAttribute = 3,
  kDeleteAttribute = 4,
  kRaiseAlert = 5,
};

struct Event {
  Notification kind = Notification::kCreateContainer;
  kivString path;
  kivString name;
  Ref<IKIVVariant> value;   // kSetAttribute
  Ref<IKOVAAlert> alert;    // kRaiseAlert
};

// Decodes one notification packet. False with `error` for an unknown number
// or a malformed field.
bool DecodeNotification(uint32 number, std::span<const uint8> data, Event& event, std::string& error);

// "info", "warning", "error", "critical"; null for other values.
const char* SeverityName(uint32 severity);
// The severity of a name above (case-insensitive); false when unknown.
bool ParseSeverity(std::string_view name, uint32& severity);

// The "daemon" detail of an alert: where, in this daemon's cache, the data
// of the daemon that raised it lies (the daemons on the way up add it);
// empty for an alert raised on the daemon it is read from.
std::string AlertDaemon(IKOVAAlert* alert);
// Whether an alert belongs under `prefix`: its origin lies under it, or the
// daemon that raised it does, or its origin does as seen from here (under
// that daemon's path). An empty prefix takes every alert.
bool AlertUnder(std::string_view origin, std::string_view daemon, std::string_view prefix);

std::string FormatEventText(const Event& event);
// {"event": "create"|"delete"|"set"|"unset"|"alert", ...}.
nlohmann::json EventToJson(const Event& event);
// An alert as JSON: severity, origin, text, id, time (microseconds since
// 1970 UTC) and details.
nlohmann::json AlertToJson(IKOVAAlert* alert);

// One JSON document per line, invalid UTF-8 replaced rather than failing.
std::string DumpJsonLine(const nlohmann::json& json);

}  // namespace kova_tool
