// JSON lines of alerts.
#include "plugins/alertlog/alert_json.h"

#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "system/kiv_variant.h"
#include "system/template/bexSmartPointer.h"

namespace alertlog {

namespace {

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t ValidSequence(std::string_view s) {
  // Reads without a bounds check, so `s` must not be empty; later bytes are read only after cont
  // has checked that they exist.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // C0 and C1 are left out because they could only start overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // Stray continuation bytes (80 to BF) and the lead bytes C0, C1 and F5 to FF end here.
  return 0;
}

// Null for an unknown severity, which AlertLine then writes as its number.
const char* SeverityName(uint32 severity) {
  switch (severity) {
    case kovaAlertInfo:
      return "info";
    case kovaAlertWarning:
      return "warning";
    case kovaAlertError:
      return "error";
    case kovaAlertCritical:
      return "critical";
    default:
      return nullptr;
  }
}

std::string Text(const kivString& s) { return EscapeInvalidUtf8(s.view()); }

// Converts by the variant's own type, so numbers and booleans stay unquoted in the JSON. A type
// without a case becomes null.
nlohmann::ordered_json VariantJson(IKIVVariant* v) {
  switch (v->GetType()) {
    case kivVariantBool: {
      bool b = false;
      v->GetBool(b);
      return b;
    }
    case kivVariantInteger: {
      int64 i = 0;
      v->GetInteger(i);
      return i;
    }
    case kivVariantUnsigned: {
      uint64 u = 0;
      v->GetUnsigned(u);
      return u;
    }
    case kivVariantDouble: {
      double d = 0;
      v->GetDouble(d);
      return d;  // not finite: written as null
    }
    case kivVariantStringPack: {
      // Made an array explicitly, so an empty or unobtainable pack is written as [] and not as
      // null.
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      bexSmartPointer<IKIVStringPack> pack;
      if (v->GetStringPack(&pack)) {
        kivString s;
        for (uint32 i = 0; i < pack->GetCount(); ++i) {
          // A string that cannot be read is left out, and later ones move up a place.
          if (pack->GetString(i, s)) list.push_back(Text(s));
        }
      }
      return list;
    }
    case kivVariantString:
    case kivVariantStringMsg:
    case kivVariantStringPackMsg: {
      kivString s;
      v->GetString(s);
      return Text(s);
    }
    default:
      return nullptr;
  }
}

}  // namespace

std::string EscapeInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  static const char kHex[] = "0123456789abcdef";
  while (!text.empty()) {
    const size_t n = ValidSequence(text);
    if (n == 0) {
      const auto c = static_cast<unsigned char>(text[0]);
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
      // Only one byte is dropped, so a valid character right after a broken sequence survives: E2
      // 82 41 becomes \xe2\x82A.
      text.remove_prefix(1);
    } else {
      out.append(text.substr(0, n));
      text.remove_prefix(n);
    }
  }
  return out;
}

// Splits the count into whole seconds and a six-digit remainder: 1500000 gives
// 1970-01-01T00:00:01.500000Z. The zero padding matters, as a remainder of 42 must read .000042.
std::string FormatTime(uint64 microseconds) {
  const time_t seconds = static_cast<time_t>(microseconds / 1000000);
  struct tm utc {};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06uZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<unsigned>(microseconds % 1000000));
  return text;
}

std::string AlertLine(IKOVAAlert* alert) {
  // The ordered variant keeps keys in insertion order, so the assignments below fix the field
  // order of the line.
  nlohmann::ordered_json line;
  const uint64 time = alert->GetTime();
  line["time"] = FormatTime(time);
  line["time-us"] = time;
  const uint32 severity = alert->GetSeverity();
  if (const char* name = SeverityName(severity)) {
    line["severity"] = name;
  } else {
    line["severity"] = severity;
  }
  // One buffer serves all three getters; Text copies its content into the JSON before the next
  // call reuses it.
  kivString s;
  alert->GetOrigin(s);
  line["origin"] = Text(s);
  alert->GetText(s);
  line["text"] = Text(s);
  alert->GetId(s);
  line["id"] = Text(s);
  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  for (uint32 i = 0; i < alert->GetDetailCount(); ++i) {
    kivString name;
    bexSmartPointer<IKIVVariant> value;
    // A detail that cannot be read or has no value is skipped; the rest of the alert is still
    // logged.
    if (!alert->GetDetail(i, name, &value) || !value.IsAttached()) continue;
    // The nested braces, pairs that each start with a string, make nlohmann build an object here,
    // not a list of lists.
    details.push_back({{"name", Text(name)}, {"value", VariantJson(value.get())}});
  }
  line["details"] = std::move(details);
  // Every string was made valid above; should one still not be, it is
  // replaced rather than thrown over.
  std::string text = line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // The compact dump escapes newlines inside strings, so this is the only one in the line and one
  // line stays one alert.
  text.push_back('\n');
  return text;
}

}  // namespace alertlog
