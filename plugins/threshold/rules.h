// Threshold rules: which attribute of which containers is compared with a
// limit, and the state of each container the rule has raised an alert for.
//
// A rule is one child node of the monitor's node:
//   [monitors.limits.cpu-busy]
//   path = "sys.cpu"         # a container path, or a glob: * within one segment,
//                            # ** across segments, ? one character
//   attribute = "busy"
//   comparison = ">"         # >, >=, <, <=, ==, !=
//   limit = 90
//   hysteresis = 5           # optional: recover only once 5 below (above) the limit
//   severity = "warning"     # optional: info, warning, error, critical
//   text = "CPU busy {value}% on {path}"  # optional; {path} {attribute} {value} {limit}
//
// Not thread-safe: used on the daemon's worker thread only.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>

#include "system/kiv_config.h"
#include "system/kiv_types.h"

namespace threshold {

enum class Comparison { kAbove, kAtLeast, kBelow, kAtMost, kEqual, kNotEqual };

// Hashing that lets sets of strings be searched by string_view without
// making a string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>()(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

struct Rule {
  std::string name;
  std::string path;  // pattern when `glob`
  bool glob = false;
  size_t literal = 0;  // length of the pattern's start before its first wildcard
  std::string attribute;
  Comparison comparison = Comparison::kAbove;
  std::string comparison_text;
  double limit = 0;
  double hysteresis = 0;
  uint32 severity = 1;
  std::string text;
  StringSet raised;  // containers whose value crossed the limit and has not come back

  bool MatchesPath(std::string_view container) const;
  // Whether `value` is past the limit (the rule's condition holds).
  bool Crossed(double value) const;
  // Whether a raised value has come back past the limit and the hysteresis.
  bool Recovered(double value) const;
  // The alert text with its placeholders filled in.
  std::string Expand(const char* container, double value) const;
};

// Reads rule `name` from `node`. False with the key at fault and what is
// wrong with it when the rule does not parse.
bool ParseRule(IKIVConfigNode* node, const char* name, Rule& rule, std::string& key, std::string& reason);

// Glob match of a dotted path: * any characters but '.', ** any characters,
// ? one character but '.'.
bool GlobMatch(std::string_view pattern, std::string_view path);

// "95", "95.5": the number a value's text holds.
std::string FormatNumber(double value);

}  // namespace threshold
