// Metric names, label escaping and sample values of the text exposition.
#include "tools/kova-web/prometheus.h"

#include <charconv>
#include <cmath>

namespace kova_web {
namespace {

// Takes an unsigned char so that bytes of 0x80 and above compare as large values and fail the
// tests. The spelled-out ranges keep the result independent of the locale.
bool IsNameByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
size_t Utf8Length(std::string_view s) {
  // Reads s[0] at once, so `s` must not be empty.
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n = 0;
  // The bounds of the second byte. E0 and F0 raise `lo` to refuse overlong forms, and F4 lowers
  // `hi` to stay within U+10FFFF.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The size test has to come first, because b(1) may lie past the end of a cut-off sequence.
  if (s.size() < n || b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

template <typename T>
void AppendInteger(std::string& out, T value) {
  // The longest values, such as -9223372036854775808, take 20 characters, so to_chars cannot run
  // out of room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

}  // namespace

MetricName AttributeMetricName(std::string_view attribute) {
  MetricName out;
  std::string sanitised;
  sanitised.reserve(attribute.size());
  for (char c : attribute) sanitised.push_back(IsNameByte(static_cast<unsigned char>(c)) ? c : '_');
  out.name_label = sanitised != attribute;
  if (sanitised.starts_with("web_")) {
    out.name = "kova_attr_" + sanitised;
    // Without the label, "web_x" would share the series of an attribute named "attr_web_x", which
    // also becomes kova_attr_web_x but has no label.
    out.name_label = true;
  } else {
    out.name = "kova_" + sanitised;
  }
  return out;
}

void AppendLabelValue(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      const size_t n = Utf8Length(text.substr(i));
      if (n == 0) {
        // Skips a single byte and tries again from the next, so a cut-off E2 82 gives two
        // replacement characters and valid text after it survives.
        out += "\xEF\xBF\xBD";
        ++i;
        continue;
      }
      out.append(text.substr(i, n));
      i += n;
      continue;
    }
    ++i;
  }
}

bool AppendSampleValue(std::string& out, const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::boolean:
      out.push_back(value.get<bool>() ? '1' : '0');
      return true;
    case nlohmann::json::value_t::number_integer:
      AppendInteger(out, value.get<int64_t>());
      return true;
    // Kept apart from the signed case because values above the int64_t maximum would turn negative
    // there.
    case nlohmann::json::value_t::number_unsigned:
      AppendInteger(out, value.get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float: {
      const double d = value.get<double>();
      if (std::isnan(d)) {
        out += "NaN";
      } else if (std::isinf(d)) {
        out += d > 0 ? "+Inf" : "-Inf";
      } else {
        // The shortest text that reads back as the same double.
        char buffer[32];
        out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, d).ptr);
      }
      return true;
    }
    default:
      return false;
  }
}

}  // namespace kova_web
