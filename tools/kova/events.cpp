// Decoding and showing of viewer notifications.
#include "tools/kova/events.h"
#include "tools/kova/snapshot.h"

#include "system/kiv_ipc_client.h"
#include "system/kiv_error.h"
#include "system/kiv_module.h"
#include "tools/kova/text.h"
#include "kovacore/packets.h"

namespace kova_tool {
namespace {

// The framework's description of the last error a failed read left.
std::string LastErrorText() {
  // With no error recorded the fixed words stand in. Otherwise the error's own text is preferred,
  // and Describe is asked only when that text is empty. The Ref takes over the raw pointer, so no
  // path here has to release it.
  IKIVErrorMessage* raw = nullptr;
  if (!kivGetLastError(&raw)) return "malformed field";
  Ref<IKIVErrorMessage> error(raw);
  kivString text;
  error->GetText(text);
  if (text.IsEmpty()) error->Describe(text);
  return text.str();
}

// Call this straight after the decoder that failed: it reads the framework's last error, which a
// later call could replace. It returns false so that a caller can report and leave in one
// statement.
bool Fail(std::string& error, const char* packet) {
  error = std::string(packet) + " notification could not be decoded: " + LastErrorText();
  return false;
}

}  // namespace

// The caller may reuse one Event for many packets, so the fields are cleared first; a container
// event then cannot carry the name or value of an earlier one. After a false return the event may
// be half filled, and for an unknown number `kind` still has its earlier value, so use it only
// after true.
bool DecodeNotification(uint32 number, std::span<const uint8> data, Event& event, std::string& error) {
  event.path.Empty();
  event.name.Empty();
  event.value.reset();
  event.alert.reset();
  switch (number) {
    case 1:
    case 2:
      // The cast holds because the enum's values are the packet numbers themselves: 1 is
      // kCreateContainer and 2 is kDeleteContainer.
      event.kind = static_cast<Notification>(number);
      if (!kovaDecodePathPacket(data, event.path)) return Fail(error, number == 1 ? "CreateContainer" : "DeleteContainer");
      return true;
    case 3:
      event.kind = Notification::kSetAttribute;
      // The decoder writes into an existing variant, so one has to be made before the call.
      event.value = NewVariant();
      if (!event.value) {
        error = "cannot create a variant";
        return false;
      }
      if (!kovaDecodeSetAttributePacket(data, event.path, event.name, event.value.get())) {
        return Fail(error, "SetAttribute");
      }
      return true;
    case 4:
      event.kind = Notification::kDeleteAttribute;
      if (!kovaDecodePathNamePacket(data, event.path, event.name)) return Fail(error, "DeleteAttribute");
      return true;
    case 5: {
      event.kind = Notification::kRaiseAlert;
      void* raw = nullptr;
      if (!kivCreateComponent("kovacore:alert", "IKOVAAlert", &raw)) {
        error = "cannot create an alert object: " + LastErrorText();
        return false;
      }
      // The static_cast is right only because the component was requested by the same interface
      // name, IKOVAAlert. The event holds the pointer before decoding starts, so the failure
      // return below needs no release.
      event.alert.reset(static_cast<IKOVAAlert*>(raw));
      if (!kovaDecodeAlertPacket(data, event.alert.get())) return Fail(error, "RaiseAlert");
      return true;
    }
    default:
      error = "unknown notification packet " + std::to_string(number);
      return false;
  }
}

// The null for other values is part of the contract: both formatters below test for it and show
// the number instead.
const char* SeverityName(uint32 severity) {
  switch (severity) {
    case kovaAlertInfo: return "info";
    case kovaAlertWarning: return "warning";
    case kovaAlertError: return "error";
    case kovaAlertCritical: return "critical";
    default: return nullptr;
  }
}

bool ParseSeverity(std::string_view name, uint32& severity) {
  std::string lower(name);
  // Only ASCII letters are folded, by hand, so the result does not depend on the locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // This walk expects each value from info to critical to have a name. A severity added inside
  // that range must be added to SeverityName too, because comparing a string with a null pointer
  // is undefined.
  for (uint32 s = kovaAlertInfo; s <= kovaAlertCritical; ++s) {
    if (lower == SeverityName(s)) {
      severity = s;
      return true;
    }
  }
  return false;
}

std::string FormatEventText(const Event& event) {
  std::string line;
  switch (event.kind) {
    case Notification::kCreateContainer:
      return "+ " + QuoteToken(event.path.view());
    case Notification::kDeleteContainer:
      return "- " + QuoteToken(event.path.view());
    case Notification::kSetAttribute:
      return "= " + QuoteToken(event.path.view()) + " " + QuoteToken(event.name.view()) + " " +
             QuoteToken(FormatValue(event.value.get()));
    case Notification::kDeleteAttribute:
      return "- " + QuoteToken(event.path.view()) + " " + QuoteToken(event.name.view());
    case Notification::kRaiseAlert: {
      IKOVAAlert* alert = event.alert.get();
      if (alert == nullptr) return "!";
      const char* severity = SeverityName(alert->GetSeverity());
      kivString origin;
      kivString text;
      alert->GetOrigin(origin);
      alert->GetText(text);
      line = "! ";
      // Both branches become a std::string, so a severity without a name appears as its decimal
      // number and the line keeps its token positions.
      line += severity != nullptr ? severity : std::to_string(alert->GetSeverity());
      line += " " + QuoteToken(origin.view()) + " " + QuoteToken(text.view());
      for (uint32 i = 0; i < alert->GetDetailCount(); ++i) {
        kivString name;
        IKIVVariant* raw = nullptr;
        // A detail that cannot be fetched is left out and the rest are still shown.
        if (!alert->GetDetail(i, name, &raw)) continue;
        Ref<IKIVVariant> value(raw);
        // Name and value are quoted separately, which keeps the joining '=' outside the quotes.
        line += " " + QuoteToken(name.view()) + "=" + QuoteToken(FormatValue(value.get()));
      }
      return line;
    }
  }
  return line;
}

nlohmann::json AlertToJson(IKOVAAlert* alert) {
  if (alert == nullptr) return nullptr;
  kivString origin;
  kivString text;
  kivString id;
  alert->GetOrigin(origin);
  alert->GetText(text);
  alert->GetId(id);
  const char* severity = SeverityName(alert->GetSeverity());
  nlohmann::json details = nlohmann::json::array();
  for (uint32 i = 0; i < alert->GetDetailCount(); ++i) {
    kivString name;
    IKIVVariant* raw = nullptr;
    if (!alert->GetDetail(i, name, &raw)) continue;
    Ref<IKIVVariant> value(raw);
    // Each inner pair starts with a string, so the JSON library builds an object here and not a
    // nested array.
    details.push_back({{"name", name.str()},
                       {"type", VariantTypeName(value->GetType())},
                       {"value", ValueToJson(value.get())}});
  }
  nlohmann::json json = {{"origin", origin.str()}, {"text", text.str()}, {"id", id.str()},
                         {"time", alert->GetTime()}, {"details", std::move(details)}};
  // The type of "severity" varies: a string for the four named levels, a number for other values.
  // Readers of the JSON have to accept both.
  if (severity != nullptr) {
    json["severity"] = severity;
  } else {
    json["severity"] = alert->GetSeverity();
  }
  return json;
}

nlohmann::json EventToJson(const Event& event) {
  switch (event.kind) {
    case Notification::kCreateContainer:
      return {{"event", "create"}, {"path", event.path.str()}};
    case Notification::kDeleteContainer:
      return {{"event", "delete"}, {"path", event.path.str()}};
    case Notification::kSetAttribute:
      return {{"event", "set"},
              {"path", event.path.str()},
              {"name", event.name.str()},
              {"type", event.value ? VariantTypeName(event.value->GetType()) : "empty"},
              {"value", ValueToJson(event.value.get())}};
    case Notification::kDeleteAttribute:
      return {{"event", "unset"}, {"path", event.path.str()}, {"name", event.name.str()}};
    case Notification::kRaiseAlert: {
      nlohmann::json json = AlertToJson(event.alert.get());
      // AlertToJson gives JSON null for a missing alert; indexing null with a key turns it into an
      // object, so the result is then {"event":"alert"}.
      json["event"] = "alert";
      return json;
    }
  }
  return nullptr;
}

std::string DumpJsonLine(const nlohmann::json& json) {
  // Indent -1 keeps the document on one line, and line breaks inside strings are escaped. Without
  // the replace handler, dump throws on invalid UTF-8.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The first readable detail called "daemon" decides. If it is not a string the result is empty,
// and later details are not looked at. The alert must not be null.
std::string AlertDaemon(IKOVAAlert* alert) {
  const uint32 count = alert->GetDetailCount();
  for (uint32 i = 0; i < count; ++i) {
    kivString name;
    IKIVVariant* got = nullptr;
    if (!alert->GetDetail(i, name, &got)) continue;
    const Ref<IKIVVariant> value(got);
    if (name.Compare("daemon") != 0) continue;
    kivString text;
    if (value->GetType() == kivVariantString && value->GetString(text)) return std::string(text.view());
    return std::string();
  }
  return std::string();
}

bool AlertUnder(std::string_view origin, std::string_view daemon, std::string_view prefix) {
  if (PathUnder(origin, prefix)) return true;
  if (daemon.empty()) return false;
  if (PathUnder(daemon, prefix)) return true;
  // This covers a prefix that lies deeper than the daemon's path. With daemon "downlink.site1",
  // origin "app.disk" and prefix "downlink.site1.app", neither earlier test matches, but the
  // joined "downlink.site1.app.disk" lies under the prefix.
  std::string seen(daemon);
  seen += '.';
  seen += origin;
  return PathUnder(seen, prefix);
}

}  // namespace kova_tool
