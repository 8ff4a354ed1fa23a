// Source writes: parsing, checking and sending.
#include "tools/kova/writes.h"

#include <vector>

#include "system/kiv_error.h"
#include "system/kiv_module.h"
#include "tools/kova/events.h"
#include "tools/kova/snapshot.h"
#include "tools/kova/text.h"
#include "kovacore/packets.h"

namespace kova_tool {
namespace {

// One row of the publish grammar. ParsePublishLine finds the row by the line's first token, checks
// the operand count against min_args and lets has_name decide whether the second operand goes into
// SourceWrite::name.
struct Verb {
  const char* name;
  SourceWrite::Kind kind;
  // A lower bound for set and alert, whose last operand may span several tokens; the exact count
  // for the other verbs.
  size_t min_args;  // after the verb (and a type flag)
  bool has_name;
};

// A new verb needs a row here, a case in Usage and SendWrite, a place in the error text of
// ParsePublishLine and, if it takes a path or name that must not be empty, in the conditions of
// ValidateWrite.
constexpr Verb kVerbs[] = {
    {"set", SourceWrite::Kind::kSet, 3, true},
    {"unset", SourceWrite::Kind::kUnset, 2, true},
    {"mkdir", SourceWrite::Kind::kMkdir, 1, false},
    {"rmdir", SourceWrite::Kind::kRmdir, 1, false},
    {"alert", SourceWrite::Kind::kAlert, 2, false},
    {"drop-container", SourceWrite::Kind::kDropContainer, 1, false},
    {"drop-attribute", SourceWrite::Kind::kDropAttribute, 2, true},
};

const char* Usage(SourceWrite::Kind kind) {
  switch (kind) {
    case SourceWrite::Kind::kSet: return "set [--TYPE] PATH NAME VALUE";
    case SourceWrite::Kind::kUnset: return "unset PATH NAME";
    case SourceWrite::Kind::kMkdir: return "mkdir PATH";
    case SourceWrite::Kind::kRmdir: return "rmdir PATH";
    case SourceWrite::Kind::kAlert: return "alert SEVERITY TEXT";
    case SourceWrite::Kind::kDropContainer: return "drop-container PATH";
    case SourceWrite::Kind::kDropAttribute: return "drop-attribute PATH NAME";
  }
  return "";
}

// Writes `type` only on a match, so the caller's kInfer survives when the token is not a flag.
bool TypeFlag(std::string_view token, ValueType& type) {
  if (token == "--string") type = ValueType::kString;
  else if (token == "--int") type = ValueType::kInt;
  else if (token == "--uint") type = ValueType::kUInt;
  else if (token == "--bool") type = ValueType::kBool;
  else if (token == "--double") type = ValueType::kDouble;
  else return false;
  return true;
}

}  // namespace

Ref<IKOVAAlert> NewAlert(uint32 severity, std::string_view origin, std::string_view text, std::string& error) {
  void* raw = nullptr;
  if (!kivCreateComponent("kovacore:alert", "IKOVAAlert", &raw)) {
    error = "cannot create an alert object";
    return nullptr;
  }
  Ref<IKOVAAlert> alert(static_cast<IKOVAAlert*>(raw));
  if (!alert->SetSeverity(severity)) {
    error = "bad alert severity " + std::to_string(severity);
    return nullptr;
  }
  // A string_view need not end in NUL, so each text is copied into a std::string before c_str();
  // the copy lives until the call returns.
  alert->SetOrigin(std::string(origin).c_str());
  alert->SetText(std::string(text).c_str());
  return alert;
}

bool ValidateWrite(SourceWrite& write, std::string& error) {
  using Kind = SourceWrite::Kind;
  // An alert carries no path or name, so there is nothing to check or normalise.
  if (write.kind == Kind::kAlert) return true;
  for (const std::string* field : {&write.path, &write.name}) {
    if (field->find('\0') != std::string::npos) {
      error = "paths and names cannot hold NUL bytes";
      return false;
    }
  }
  // Rewrites the caller's record in place, and must come before the emptiness test so that the
  // test sees the path that will be sent.
  write.path = NormalisePath(write.path);
  const bool container_op = write.kind == Kind::kMkdir || write.kind == Kind::kRmdir || write.kind == Kind::kDropContainer;
  if (container_op && write.path.empty()) {
    error = write.kind == Kind::kMkdir ? "the path is empty" : "the root container cannot be deleted";
    return false;
  }
  // An empty path is accepted here, unlike for the container kinds: it means an attribute of the
  // root.
  const bool names_attribute = write.kind == Kind::kSet || write.kind == Kind::kUnset || write.kind == Kind::kDropAttribute;
  if (names_attribute && write.name.empty()) {
    error = "the attribute name is empty";
    return false;
  }
  return true;
}

LineResult ParsePublishLine(std::string_view line, std::string_view alert_origin, SourceWrite& write,
                            std::string& error) {
  // Lines from CRLF input keep their '\r'; left in place, it would make a blank line look like it
  // has content, since the test below skips only spaces and tabs.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const size_t first = line.find_first_not_of(" \t");
  if (first == std::string_view::npos || line[first] == '#') return LineResult::kSkip;
  std::vector<std::string> tokens;
  if (!Tokenize(line, tokens, error)) return LineResult::kError;

  const Verb* verb = nullptr;
  for (const Verb& v : kVerbs) {
    if (tokens[0] == v.name) verb = &v;
  }
  if (verb == nullptr) {
    error = "unknown command '" + tokens[0] +
            "' (expected set, unset, mkdir, rmdir, alert, drop-container or drop-attribute)";
    return LineResult::kError;
  }
  size_t next = 1;
  ValueType type = ValueType::kInfer;
  // Only set takes a type flag. "set --int a n 5" has five tokens, so next is 2 and args is 3,
  // just enough. An unrecognised flag is not consumed and counts as PATH.
  if (verb->kind == SourceWrite::Kind::kSet && tokens.size() > 1 && TypeFlag(tokens[1], type)) next = 2;
  const size_t args = tokens.size() - next;
  const bool takes_rest = verb->kind == SourceWrite::Kind::kSet || verb->kind == SourceWrite::Kind::kAlert;
  if (args < verb->min_args || (!takes_rest && args > verb->min_args)) {
    error = std::string("usage: ") + Usage(verb->kind);
    return LineResult::kError;
  }

  // Clears whatever an earlier line left in a reused record. Errors before this point leave
  // `write` untouched; later ones can leave it partly filled, so use it only after kWrite.
  write = SourceWrite();
  write.kind = verb->kind;
  if (verb->kind == SourceWrite::Kind::kAlert) {
    uint32 severity = 0;
    if (!ParseSeverity(tokens[next], severity)) {
      error = "unknown severity '" + tokens[next] + "' (expected info, warning, error or critical)";
      return LineResult::kError;
    }
    write.alert = NewAlert(severity, alert_origin, JoinTokens(tokens, next + 1), error);
    return write.alert ? LineResult::kWrite : LineResult::kError;
  }
  write.path = tokens[next];
  if (verb->has_name) write.name = tokens[next + 1];
  if (verb->kind == SourceWrite::Kind::kSet) {
    write.value = NewVariant();
    if (!write.value) {
      error = "cannot create a variant";
      return LineResult::kError;
    }
    // The value starts after PATH and NAME, hence next + 2; for an alert the text follows the
    // severity, hence next + 1.
    if (!ParseValue(JoinTokens(tokens, next + 2), type, write.value.get(), error)) return LineResult::kError;
  }
  return ValidateWrite(write, error) ? LineResult::kWrite : LineResult::kError;
}

// Does no checking of its own, so the record should have passed ValidateWrite, as those from
// ParsePublishLine have. The value or alert is lent as a raw pointer while the record keeps its
// reference.
bool SendWrite(kivIpcClient& client, const SourceWrite& write) {
  switch (write.kind) {
    case SourceWrite::Kind::kSet: return kovaSendSetAttribute(client, write.path, write.name, write.value.get());
    case SourceWrite::Kind::kUnset: return kovaSendDeleteAttribute(client, write.path, write.name);
    case SourceWrite::Kind::kMkdir: return kovaSendCreateContainer(client, write.path);
    case SourceWrite::Kind::kRmdir: return kovaSendDeleteContainer(client, write.path);
    case SourceWrite::Kind::kAlert: return kovaSendRaiseAlert(client, write.alert.get());
    case SourceWrite::Kind::kDropContainer: return kovaSendDropContainer(client, write.path);
    case SourceWrite::Kind::kDropAttribute: return kovaSendDropAttribute(client, write.path, write.name);
  }
  return false;
}

}  // namespace kova_tool
