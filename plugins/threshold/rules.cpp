// Threshold rules.
#include "plugins/threshold/rules.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "system/kova_alert.h"

namespace threshold {

namespace {

// One accepted spelling and its meaning; ParseRule keeps both, the enum for comparing and the
// spelling for the {comparison} placeholder.
struct ComparisonName {
  const char* text;
  Comparison comparison;
};
constexpr ComparisonName kComparisons[] = {
    {">", Comparison::kAbove},  {">=", Comparison::kAtLeast}, {"<", Comparison::kBelow},
    {"<=", Comparison::kAtMost}, {"==", Comparison::kEqual},   {"!=", Comparison::kNotEqual},
};

// The position is the number stored as the rule's severity, so "error" gives 2. ParseRule's loop
// has a fixed bound of 4 that must follow any change in length.
constexpr const char* kSeverities[] = {"info", "warning", "error", "critical"};

constexpr const char* kKeys[] = {"path", "attribute", "comparison", "limit", "hysteresis", "severity", "text"};

bool Holds(Comparison c, double value, double limit) {
  switch (c) {
    case Comparison::kAbove:
      return value > limit;
    case Comparison::kAtLeast:
      return value >= limit;
    case Comparison::kBelow:
      return value < limit;
    case Comparison::kAtMost:
      return value <= limit;
    case Comparison::kEqual:
      return value == limit;
    case Comparison::kNotEqual:
      return value != limit;
  }
  return false;
}

void ReplaceAll(std::string& text, std::string_view what, const std::string& with) {
  // The search resumes behind the inserted text, so a replacement that contains the placeholder
  // itself cannot make this loop endless.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Literal characters and ? are consumed in the loop; a wildcard tries each length it may take,
// shortest first, and recurses on the rest. With "sys.*" and "sys.cpu.0", the star can grow to
// "cpu" but leaves ".0" over, so the match fails, while "sys.**" succeeds.
bool GlobAt(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    // Tested before the single star, which would otherwise take the first half of the pair.
    if (p.substr(0, 2) == "**") {
      p.remove_prefix(2);
      for (size_t i = 0; i <= s.size(); ++i) {
        if (GlobAt(p, s.substr(i))) return true;
      }
      return false;
    }
    if (p[0] == '*') {
      p.remove_prefix(1);
      for (size_t i = 0; i <= s.size(); ++i) {
        if (GlobAt(p, s.substr(i))) return true;
        // Breaking after the attempt lets the star end just before a dot without ever taking it.
        if (i < s.size() && s[i] == '.') break;
      }
      return false;
    }
    if (s.empty()) return false;
    if (p[0] == '?' ? s[0] == '.' : p[0] != s[0]) return false;
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

}  // namespace

bool GlobMatch(std::string_view pattern, std::string_view path) { return GlobAt(pattern, path); }

std::string FormatNumber(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

bool Rule::MatchesPath(std::string_view container) const {
  // An exact rule compares whole strings, so its path is never read as a pattern.
  if (!glob) return path == container;
  // Most paths differ from a pattern before its first wildcard.
  if (container.size() < literal || std::memcmp(path.data(), container.data(), literal) != 0) return false;
  return GlobMatch(std::string_view(path).substr(literal), container.substr(literal));
}

bool Rule::Crossed(double value) const { return Holds(comparison, value, limit); }

// With comparison >, limit 90 and hysteresis 5, a raised value of 86 stays raised and 85 recovers,
// since 85 > 85 is false. With >=, 85 still holds and only a lower value recovers.
bool Rule::Recovered(double value) const {
  switch (comparison) {
    case Comparison::kAbove:
    case Comparison::kAtLeast:
      return !Holds(comparison, value, limit - hysteresis);
    case Comparison::kBelow:
    case Comparison::kAtMost:
      return !Holds(comparison, value, limit + hysteresis);
    default:
      // Equality has no side to move the limit to, so hysteresis has no effect here.
      return !Holds(comparison, value, limit);
  }
}

std::string Rule::Expand(const char* container, double value) const {
  std::string out = text;
  ReplaceAll(out, "{path}", container);
  ReplaceAll(out, "{attribute}", attribute);
  ReplaceAll(out, "{value}", FormatNumber(value));
  ReplaceAll(out, "{limit}", FormatNumber(limit));
  ReplaceAll(out, "{comparison}", comparison_text);
  return out;
}

// The key is set before each setting is checked, so an early return leaves it naming the one at
// fault. On failure the rule may be partly filled.
bool ParseRule(IKIVConfigNode* node, const char* name, Rule& rule, std::string& key, std::string& reason) {
  rule.name = name;
  kivStringArray keys;
  node->GetValueNames(keys);
  for (const kivString& k : keys) {
    bool known = false;
    for (const char* allowed : kKeys) known = known || k == allowed;
    if (!known) {
      key = k.str();
      reason = "is not a rule setting (path, attribute, comparison, limit, hysteresis, severity, text)";
      return false;
    }
  }
  kivString text;
  key = "path";
  if (!node->GetString("path", text) || text.IsEmpty()) {
    reason = "must be a container path or glob";
    return false;
  }
  rule.path = text.str();
  // Without a wildcard the search gives npos, which min turns into the full length, so glob
  // becomes false. "sys.*.busy" gives 4.
  rule.literal = std::min(rule.path.find_first_of("*?"), rule.path.size());
  rule.glob = rule.literal < rule.path.size();
  key = "attribute";
  if (!node->GetString("attribute", text) || text.IsEmpty()) {
    reason = "must name the attribute to compare";
    return false;
  }
  rule.attribute = text.str();
  key = "comparison";
  bool found = false;
  if (node->GetString("comparison", text)) {
    for (const ComparisonName& c : kComparisons) {
      if (text == c.text) {
        rule.comparison = c.comparison;
        rule.comparison_text = c.text;
        found = true;
      }
    }
  }
  if (!found) {
    reason = "must be one of >, >=, <, <=, ==, !=";
    return false;
  }
  key = "limit";
  if (!node->GetDouble("limit", rule.limit) || !std::isfinite(rule.limit)) {
    reason = "must be a number";
    return false;
  }
  key = "hysteresis";
  rule.hysteresis = 0;
  // GetDouble also fails for an absent key, so HasValue tells an omitted setting from a bad one. A
  // negative number would put the recovery point on the crossed side of the limit.
  if (node->HasValue("hysteresis") &&
      (!node->GetDouble("hysteresis", rule.hysteresis) || !std::isfinite(rule.hysteresis) || rule.hysteresis < 0)) {
    reason = "must be a number of at least 0";
    return false;
  }
  key = "severity";
  rule.severity = kovaAlertWarning;
  if (node->HasValue("severity")) {
    // Still true from the comparison lookup, so it must be reset.
    found = false;
    if (node->GetString("severity", text)) {
      for (uint32 i = 0; i < 4; ++i) {
        if (text == kSeverities[i]) {
          rule.severity = i;
          found = true;
        }
      }
    }
    if (!found) {
      reason = "must be one of info, warning, error, critical";
      return false;
    }
  }
  key = "text";
  rule.text = "{path} {attribute} is {value} ({comparison} {limit})";
  if (node->HasValue("text")) {
    if (!node->GetString("text", text)) {
      reason = "must be a string";
      return false;
    }
    rule.text = text.str();
  }
  key.clear();
  return true;
}

}  // namespace threshold
