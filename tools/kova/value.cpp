// Value parsing and formatting of the kova tool.
#include "tools/kova/value.h"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace kova_tool {
namespace {

// Drops one leading '+', which from_chars does not take; a sign after it is
// refused by leaving it in place (from_chars then fails or, for '-', the
// caller's own check does).
std::string_view WithoutPlus(std::string_view text, bool& ok) {
  // Empty text, or a lone '+', leaves ok true, so callers must test for emptiness themselves.
  ok = true;
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this check "+-5" would lose its plus and be parsed as -5.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) ok = false;
  }
  return text;
}

bool ParseInt64(std::string_view text, int64& out) {
  bool ok = false;
  const std::string_view digits = WithoutPlus(text, ok);
  if (!ok || digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, out);
  // from_chars stops quietly at the first character it cannot use, so p == end is what refuses
  // "12x"; ec catches values outside 64 bits.
  return ec == std::errc() && p == end;
}

bool ParseUInt64(std::string_view text, uint64& out) {
  bool ok = false;
  const std::string_view digits = WithoutPlus(text, ok);
  if (!ok || digits.empty() || digits.front() == '-') return false;
  const char* end = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), end, out);
  return ec == std::errc() && p == end;
}

// A double from decimal text; "inf" and "nan" are accepted, overflow is not.
bool ParseDouble(std::string_view text, double& out) {
  bool ok = false;
  const std::string_view digits = WithoutPlus(text, ok);
  if (!ok || digits.empty()) return false;
  const char* end = digits.data() + digits.size();
  // from_chars ignores the locale, so the decimal separator is a point on every system.
  auto [p, ec] = std::from_chars(digits.data(), end, out, std::chars_format::general);
  return ec == std::errc() && p == end;
}

// [-]digits.
bool IsDigits(std::string_view text) {
  std::string_view d = text;
  if (!d.empty() && d.front() == '-') d.remove_prefix(1);
  if (d.empty()) return false;
  for (char c : d) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// [-]digits with no leading zero (0 itself is fine).
bool IsPlainInteger(std::string_view text) {
  if (!IsDigits(text)) return false;
  // IsDigits has already ruled out empty text, which makes front() valid. The sign is skipped so
  // that "-07" counts as having a leading zero while "-7" and "-0" do not.
  const std::string_view d = text.front() == '-' ? text.substr(1) : text;
  return d.size() == 1 || d.front() != '0';
}

// Decimal number text: digits, at most one point, an optional exponent.
bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  // Digits on both sides of the point are counted together, so ".5" and "5." pass but "." alone
  // does not.
  size_t mantissa_digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      ++mantissa_digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return false;
  if (i == text.size()) return true;
  // A second point also ends the mantissa loop and is refused here: "1.2.3" stops at the second
  // '.', which is no exponent mark.
  if (text[i] != 'e' && text[i] != 'E') return false;
  ++i;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  size_t exponent_digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) ++exponent_digits;
  // Both conditions are needed: the first refuses "1e", the second "1e5x".
  return exponent_digits > 0 && i == text.size();
}

bool ParseBool(std::string_view text, bool& out) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") {
    out = true;
    return true;
  }
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") {
    out = false;
    return true;
  }
  return false;
}

std::string FormatDouble(double value) {
  // Handled before to_chars so that these words never reach the step that appends ".0".
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[64];
  // Without a precision, to_chars writes the shortest text that reads back as exactly the same
  // double.
  auto [p, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  std::string text(buffer, ec == std::errc() ? p : buffer);
  // Keeps a whole double apart from an integer: 3.0 is written as "3" and becomes "3.0", while
  // "1e+22" already shows its exponent. InferType then sees a double again.
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

Ref<IKIVVariant> NewVariant() {
  IKIVVariant* raw = nullptr;
  if (!create_IKIVVariant(&raw)) return nullptr;
  // The Ref adopts the reference that the create call handed out, without adding one, and releases
  // it when it goes.
  return Ref<IKIVVariant>(raw);
}

ValueType InferType(std::string_view text) {
  // Only these exact spellings are inferred. "True", "yes" and "on" become strings, though
  // ParseBool takes them when a bool is asked for explicitly.
  if (text == "true" || text == "false") return ValueType::kBool;
  if (IsPlainInteger(text)) {
    int64 i = 0;
    uint64 u = 0;
    // The signed type is tried first, so uint appears only above its maximum: 9223372036854775807
    // is an int, 9223372036854775808 a uint and 18446744073709551616 a double. A number below the
    // int64 minimum also ends as a double, because ParseUInt64 refuses the minus.
    if (ParseInt64(text, i)) return ValueType::kInt;
    if (ParseUInt64(text, u)) return ValueType::kUInt;
    return ValueType::kDouble;
  }
  // "007" or a zip code: digits whose leading zeros would be lost.
  if (IsDigits(text)) return ValueType::kString;
  double d = 0;
  // The shape test comes first because ParseDouble alone would accept the words "inf" and "nan",
  // which should stay strings here. The parse then turns down well-formed but too large text such
  // as "1e999", which stays a string too.
  if (IsDecimalNumber(text) && ParseDouble(text, d)) return ValueType::kDouble;
  return ValueType::kString;
}

bool ParseValue(std::string_view text, ValueType type, IKIVVariant* value, std::string& error) {
  if (value == nullptr) {
    error = "no variant to fill";
    return false;
  }
  // Resolved before the switch, so an inferred value goes through the same parser and checks as
  // one whose type was given.
  if (type == ValueType::kInfer) type = InferType(text);
  const std::string quoted = "'" + std::string(text) + "'";
  switch (type) {
    case ValueType::kString:
      if (text.find('\0') != std::string_view::npos) {
        error = "a string value cannot hold a NUL byte";
        return false;
      }
      // The length is passed explicitly because a string_view need not end in a NUL.
      return value->SetString(text.data(), static_cast<int>(text.size()));
    case ValueType::kInt: {
      int64 i = 0;
      if (!ParseInt64(text, i)) {
        error = quoted + " is not a signed 64-bit integer";
        return false;
      }
      return value->SetInteger(i);
    }
    case ValueType::kUInt: {
      uint64 u = 0;
      if (!ParseUInt64(text, u)) {
        error = quoted + " is not an unsigned 64-bit integer";
        return false;
      }
      return value->SetUnsigned(u);
    }
    case ValueType::kBool: {
      bool b = false;
      if (!ParseBool(text, b)) {
        error = quoted + " is not a boolean (true/false, yes/no, on/off, 1/0)";
        return false;
      }
      return value->SetBool(b);
    }
    case ValueType::kDouble: {
      double d = 0;
      // An explicit double is wider than inference: "inf" and "nan" are accepted here, and so is
      // "007", which gives 7.
      if (!ParseDouble(text, d)) {
        error = quoted + " is not a number";
        return false;
      }
      return value->SetDouble(d);
    }
    case ValueType::kInfer:
      // Not reached through InferType, which always picks a concrete type; the case keeps the
      // switch complete.
      break;
  }
  error = "unknown value type";
  return false;
}

const char* VariantTypeName(kivVariantType type) {
  switch (type) {
    case kivVariantEmpty: return "empty";
    case kivVariantBool: return "bool";
    case kivVariantInteger: return "int";
    case kivVariantUnsigned: return "uint";
    case kivVariantDouble: return "double";
    case kivVariantString: return "string";
    case kivVariantStringMsg: return "string-message";
    case kivVariantStringPack: return "string-pack";
    case kivVariantStringPackMsg: return "string-pack-message";
  }
  return "unknown";
}

std::string FormatValue(IKIVVariant* value) {
  // A null pointer, an empty variant and an empty string all give the same empty text; use
  // VariantTypeName or ValueToJson where the difference matters.
  if (value == nullptr) return std::string();
  switch (value->GetType()) {
    case kivVariantEmpty: return std::string();
    case kivVariantBool: {
      bool b = false;
      value->GetBool(b);
      return b ? "true" : "false";
    }
    case kivVariantInteger: {
      int64 i = 0;
      value->GetInteger(i);
      return std::to_string(i);
    }
    case kivVariantUnsigned: {
      uint64 u = 0;
      value->GetUnsigned(u);
      return std::to_string(u);
    }
    case kivVariantDouble: {
      double d = 0;
      value->GetDouble(d);
      return FormatDouble(d);
    }
    case kivVariantString: {
      kivString s;
      value->GetString(s);
      return s.str();
    }
    // String packs and both message kinds have no plain scalar form, so the variant formats
    // itself.
    default: {
      kivString s;
      value->Format(s);
      return s.str();
    }
  }
}

nlohmann::json ValueToJson(IKIVVariant* value) {
  // Null and empty variants become JSON null, which keeps them distinct from an empty string.
  if (value == nullptr) return nullptr;
  switch (value->GetType()) {
    case kivVariantEmpty: return nullptr;
    case kivVariantBool: {
      bool b = false;
      value->GetBool(b);
      return b;
    }
    case kivVariantInteger: {
      int64 i = 0;
      value->GetInteger(i);
      return i;
    }
    case kivVariantUnsigned: {
      uint64 u = 0;
      value->GetUnsigned(u);
      return u;
    }
    case kivVariantDouble: {
      double d = 0;
      value->GetDouble(d);
      // The result is then a JSON string such as "inf", so a consumer can meet text where it
      // expects a number.
      if (!std::isfinite(d)) return FormatDouble(d);  // JSON has no NaN or infinity
      return d;
    }
    case kivVariantString: {
      kivString s;
      value->GetString(s);
      return s.str();
    }
    case kivVariantStringPack: {
      nlohmann::json array = nlohmann::json::array();
      IKIVStringPack* raw = nullptr;
      if (value->GetStringPack(&raw)) {
        // Takes ownership of the pack so that it is released even if building the array throws.
        // When GetStringPack fails, the result is an empty array, not null.
        Ref<IKIVStringPack> pack(raw);
        for (uint32 i = 0; i < pack->GetCount(); ++i) {
          kivString s;
          pack->GetString(i, s);
          array.push_back(s.str());
        }
      }
      return array;
    }
    case kivVariantStringMsg:
    case kivVariantStringPackMsg: {
      uint32 message = 0;
      kivString s;
      value->GetMessage(message);
      value->GetString(s);
      // nlohmann reads a braced list as an object only when each element is a pair starting with a
      // string; adding an element of another shape would turn this into an array.
      return nlohmann::json{{"message", message}, {"text", s.str()}};
    }
  }
  return nullptr;
}

}  // namespace kova_tool
