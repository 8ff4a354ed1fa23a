// TOML text helpers of the configuration store: quoting, value lines, the
// whole-document writer and semantic comparison.
#include "kiv/config/toml_text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace kiv {

namespace {

// Escapes for basic strings; UTF-8 is kept as it is.
constexpr toml::format_flags kFormatFlags = toml::format_flags::allow_unicode_strings;

bool IsBareKeyChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Makes every table inside `node` inline, so that the library writes the
// whole value on one line.
void MakeInline(toml::node& node) {
  if (toml::table* t = node.as_table()) {
    t->is_inline(true);
    for (auto&& [k, v] : *t) MakeInline(v);
  } else if (toml::array* a = node.as_array()) {
    for (auto& v : *a) MakeInline(v);
  }
}

std::string Stream(const toml::table& table) {
  std::ostringstream out;
  out << toml::toml_formatter(table, kFormatFlags);
  return out.str();
}

// Writes in three passes because of how TOML scopes lines: a plain "key = value" after a header
// belongs to that header, so the table's own values must come before its first sub-table or
// [[section]]. `path` names the current table; each recursive call is bracketed by a push and a
// pop, so the caller gets it back unchanged.
void EmitTable(const toml::table& table, ConfigPath& path, std::string& out) {
  const auto entries = OrderedEntries(table);
  for (const auto& [key, node] : entries) {
    const toml::table* sub = node->as_table();
    // Skips what the two later passes write. Inline tables, empty arrays and arrays whose tables
    // are all inline stay here, since they fit on one line.
    if ((sub != nullptr && !sub->is_inline()) || IsArrayOfTables(*node)) continue;
    out += FormatKeyValue(key->str(), *node);
    out += '\n';
  }
  for (const auto& [key, node] : entries) {
    const toml::table* sub = node->as_table();
    if (sub == nullptr || sub->is_inline()) continue;
    path.push_back(std::string(key->str()));
    // A blank line separates sections, except when nothing has been written yet, so the document
    // doesn't start with one.
    out += FormatHeader(out.empty() ? "" : "\n", path);
    EmitTable(*sub, path, out);
    path.pop_back();
  }
  for (const auto& [key, node] : entries) {
    if (!IsArrayOfTables(*node)) continue;
    path.push_back(std::string(key->str()));
    for (const toml::node& element : *node->as_array()) {
      out += FormatHeader(out.empty() ? "" : "\n", path, true);
      // The dereference relies on IsArrayOfTables having found a table in each element. An inline
      // element beside a non-inline one also becomes its own [[section]].
      EmitTable(*element.as_table(), path, out);
    }
    path.pop_back();
  }
}

}  // namespace

toml::key MakeNewKey(std::string_view name, uint32_t sequence) {
  const toml::source_position at{kNewKeyLine, sequence};
  return toml::key(name, toml::source_region{at, at, nullptr});
}

std::vector<std::pair<const toml::key*, const toml::node*>> OrderedEntries(const toml::table& table) {
  std::vector<std::pair<const toml::key*, const toml::node*>> entries;
  entries.reserve(table.size());
  // The entries point into `table` and copy nothing, so they hold only as long as the table is
  // neither changed nor destroyed.
  for (auto&& [key, node] : table) entries.emplace_back(&key, &node);
  // Keys without a position (none should exist) go between the file's keys
  // and the ones created in memory.
  auto rank = [](const toml::key* k) {
    const toml::source_position& p = k->source().begin;
    const uint64_t line = p.line == 0 ? kNewKeyLine - 1ull : p.line;
    return (line << 32) | p.column;
  };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
  return entries;
}

bool IsArrayOfTables(const toml::node& node) {
  const toml::array* array = node.as_array();
  // An empty array has no element to carry a [[section]], so it must be written as a value or it
  // would vanish from the document.
  if (array == nullptr || array->empty()) return false;
  bool any_section = false;
  for (const toml::node& element : *array) {
    const toml::table* t = element.as_table();
    // One element that isn't a table rules out sections for the whole array, as [[name]] can only
    // hold tables.
    if (t == nullptr) return false;
    if (!t->is_inline()) any_section = true;
  }
  return any_section;
}

bool IsValidUtf8(std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    // Lead bytes 0xC0 and 0xC1 could only start overlong forms of ASCII, and those above 0xF4
    // would exceed U+10FFFF, so none of these ranges admits them.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // Catches a sequence cut off by the end of the text before the loop below reads its
    // continuation bytes.
    if (len > n - i) return false;
    for (size_t k = 1; k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects values that would fit a shorter sequence (E0 80 80 decodes to 0), values past
    // U+10FFFF and the surrogates. Two-byte sequences need no such check, because a lead of 0xC2
    // already yields at least 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += len;
  }
  return true;
}

std::string QuoteKey(std::string_view segment) {
  // The empty segment has to be tested apart, since all_of is true for an empty range and a bare
  // key can't be empty.
  if (!segment.empty() &&
      std::all_of(segment.begin(), segment.end(), [](char c) { return IsBareKeyChar(static_cast<unsigned char>(c)); })) {
    return std::string(segment);
  }
  std::string out = "\"";
  for (char ch : segment) {
    const unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04X", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

std::string FormatPath(const ConfigPath& path) {
  std::string out;
  for (const std::string& segment : path) {
    // An empty `out` reliably means the first segment, because QuoteKey returns at least a pair of
    // quotes. The segments a, an empty one and b c give a.""."b c".
    if (!out.empty()) out += '.';
    out += QuoteKey(segment);
  }
  return out;
}

std::string FormatHeader(std::string_view before, const ConfigPath& path, bool array_element) {
  std::string out(before);
  out += array_element ? "[[" : "[";
  out += FormatPath(path);
  out += array_element ? "]]\n" : "]\n";
  return out;
}

std::string FormatKeyValue(std::string_view key, const toml::node& value) {
  toml::table holder;
  // visit supplies the concrete node type, so insert stores a copy in the temporary table.
  // MakeInline then changes only that copy, and the caller's tree keeps its inline flags.
  value.visit([&](const auto& v) { holder.insert(std::string(key), v); });
  if (toml::node* inserted = holder.get(key)) MakeInline(*inserted);
  std::string text = Stream(holder);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string FormatValue(const toml::node& value) {
  // Formats under a throwaway bare key and cuts the prefix off again: 42 becomes "k = 42", then
  // "42".
  std::string line = FormatKeyValue("k", value);
  constexpr std::string_view kPrefix = "k = ";
  if (line.compare(0, kPrefix.size(), kPrefix) == 0) line.erase(0, kPrefix.size());
  return line;
}

std::string FormatDocument(const toml::table& root) {
  std::string out;
  ConfigPath path;
  EmitTable(root, path, out);
  return out;
}

std::string FormatDocumentPlain(const toml::table& root) {
  std::string text = Stream(root);
  if (!text.empty() && text.back() != '\n') text += '\n';
  return text;
}

bool SameNode(const toml::node& a, const toml::node& b) {
  // Types must match before values are looked at, so integer 1 and float 1.0 count as different.
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& ta = *a.as_table();
      const toml::table& tb = *b.as_table();
      // With equal sizes, finding each key of `ta` in `tb` is enough; `tb` can't hold an extra
      // key, so no reverse lookup is needed.
      if (ta.size() != tb.size()) return false;
      for (auto&& [key, node] : ta) {
        const toml::node* other = tb.get(key.str());
        if (other == nullptr || !SameNode(node, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& aa = *a.as_array();
      const toml::array& ab = *b.as_array();
      if (aa.size() != ab.size()) return false;
      for (size_t i = 0; i < aa.size(); ++i) {
        if (!SameNode(aa[i], ab[i])) return false;
      }
      return true;
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get();
      const double y = b.as_floating_point()->get();
      // NaN compares unequal to itself, so without the second test a tree containing one would
      // never equal its own copy. Zero and negative zero count as the same.
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    case toml::node_type::none: return true;
  }
  return false;
}

bool HasKeyAnywhere(const toml::node& node, std::string_view name) {
  if (const toml::table* t = node.as_table()) {
    for (auto&& [key, child] : *t) {
      // Compares `name` with single unquoted keys, not dotted paths, and checks a key before
      // descending into its value. Scalars fall through to false.
      if (key.str() == name || HasKeyAnywhere(child, name)) return true;
    }
  } else if (const toml::array* a = node.as_array()) {
    for (const toml::node& child : *a) {
      if (HasKeyAnywhere(child, name)) return true;
    }
  }
  return false;
}

}  // namespace kiv
