// Layout-preserving edits of a TOML document (see text_patch.h).
#include "kiv/config/text_patch.h"

#include <algorithm>
#include <map>
#include <vector>

#include "kiv/config/toml_text.h"

namespace kiv {

namespace {

// A "[path]" or "[[path]]" line of the document.
struct Header {
  ConfigPath path;
  bool array_element = false;
  uint32_t line = 0;
  uint32_t last_content = 0;  // last line of a key/value in this section; 0: none
};

// Replaces text_[begin, end) with `text`; `order` sorts edits at one place.
struct Edit {
  size_t begin;
  size_t end;
  std::string text;
  uint64_t order;
};

// A block for the end of the document. It is kept apart from the edits because it has no position
// in the old text.
struct Append {
  uint64_t order;
  std::string text;
};

// A path counts as its own prefix, and an empty prefix matches everything.
bool HasPrefix(const ConfigPath& path, const ConfigPath& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

bool SameKeys(const toml::table& a, const toml::table& b) {
  if (a.size() != b.size()) return false;
  for (auto&& [key, node] : a) {
    if (!b.contains(key.str())) return false;
  }
  return true;
}

uint64_t CreationOrder(const toml::key& key) {
  const toml::source_position& p = key.source().begin;
  return (static_cast<uint64_t>(p.line) << 32) | p.column;
}

// Reads the path of a header line by letting the TOML parser read the line on
// its own: "[a.\"b c\"]" gives {a = {"b c" = {}}}.
bool ParseHeader(std::string_view line, Header& header) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  toml::table parsed;
  try {
    parsed = toml::parse(line);
  } catch (const toml::parse_error&) {
    return false;
  }
  const toml::table* current = &parsed;
  while (true) {
    // A header names one chain of keys, so each level must hold exactly one entry. "[a.b]" goes
    // down through a and ends at the empty table b; "[[a.b]]" ends at an array holding one empty
    // table. Whatever else starts with '[' is rejected.
    if (current->size() != 1) return false;
    const auto entry = current->begin();
    const toml::node& node = entry->second;
    header.path.push_back(std::string(entry->first.str()));
    if (const toml::table* t = node.as_table()) {
      if (t->empty()) return true;
      current = t;
      continue;
    }
    const toml::array* a = node.as_array();
    if (a == nullptr || a->size() != 1 || !(*a)[0].is_table() || !(*a)[0].as_table()->empty()) return false;
    header.array_element = true;
    return true;
  }
}

// Used once, in the order Index, Diff, Apply. Index maps lines and headers, Diff records edits as
// offsets into the unchanged text, and Apply puts the result together. A false from one of them
// means the change cannot be patched in, and the caller must discard the result.
class Patcher {
 public:
  Patcher(std::string_view text, bool crlf) : text_(text), crlf_(crlf) {}

  bool Index(const toml::table& base);
  bool Diff(const toml::table& base, const toml::table& target, ConfigPath& path);
  bool Apply(std::string& out);

 private:
  // line_starts_ has one entry more than there are lines, because the text ends with a newline:
  // "a\nb\n" gives {0, 2, 4} and two lines.
  uint32_t LineCount() const { return static_cast<uint32_t>(line_starts_.size() - 1); }
  // Offset of the first byte of `line` (1-based); LineCount()+1 is the end.
  size_t LineStart(uint32_t line) const {
    return line == 0 ? 0 : line_starts_[std::min<size_t>(line, line_starts_.size()) - 1];
  }
  std::string_view LineText(uint32_t line) const {
    const size_t begin = LineStart(line);
    // Leaves out the newline but keeps a '\r' before it, so callers have to allow for one.
    return text_.substr(begin, LineStart(line + 1) - 1 - begin);
  }
  bool Offset(const toml::source_position& p, size_t& out) const;
  bool Scan(const toml::table& table);
  bool IsCommentLine(uint32_t line) const;
  uint32_t AttachedStart(size_t header) const;
  size_t SectionEnd(size_t header) const;
  const Header* OwnSection(const ConfigPath& path) const;

  bool CutTable(const ConfigPath& path);
  void KeepImplicitTable(const ConfigPath& path, bool defined_by_append);
  bool DeleteEntry(const toml::key& key, const toml::node& value);
  bool Replace(const toml::node& old_value, const toml::node& new_value);
  bool InsertValue(const ConfigPath& path, const std::string& line, uint64_t order);
  bool FormatNewTable(const toml::table& table, ConfigPath& path, std::string& text);

  // New text in the file's own line endings.
  void AppendText(std::string& out, std::string_view text) const {
    // Text copied from the document does not come through here; its line endings stay as they are.
    if (!crlf_) {
      out += text;
      return;
    }
    for (char c : text) {
      if (c == '\n') out += '\r';
      out += c;
    }
  }

  std::string_view text_;  // ends with a newline unless empty
  bool crlf_;              // the first line ends with CR LF
  std::vector<size_t> line_starts_;
  std::vector<bool> continuation_;  // line begins inside a multi-line value
  std::vector<std::pair<uint32_t, uint32_t>> entries_;  // key line, last line of its value
  std::vector<Header> headers_;
  std::map<ConfigPath, size_t> own_sections_;  // "[path]" headers by path
  std::vector<bool> cut_;  // per header: its section is cut out
  size_t cut_count_ = 0;
  std::vector<ConfigPath> restored_;  // headers written for tables that lost all theirs
  uint32_t root_last_content_ = 0;
  std::vector<Edit> edits_;
  std::vector<Append> appends_;
  std::map<std::string, size_t> implicit_blocks_;  // path -> index in appends_
};

bool Patcher::Offset(const toml::source_position& p, size_t& out) const {
  if (p.line == 0 || p.line > LineCount() || p.column == 0) return false;
  // Columns count code points.
  const std::string_view line = LineText(p.line);
  // Steps over whole UTF-8 sequences. In "é = 1" the '=' is column 3, yet its offset in the line
  // is 3 and not 2, as the first letter takes two bytes. A column just past the last character is
  // allowed, since the end of a value may lie there.
  size_t i = 0;
  for (toml::source_index col = 1; col < p.column; ++col) {
    if (i >= line.size()) return false;
    ++i;
    while (i < line.size() && (static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) ++i;
  }
  out = LineStart(p.line) + i;
  return true;
}

bool Patcher::Scan(const toml::table& table) {
  for (auto&& [key, node] : table) {
    const toml::table* sub = node.as_table();
    // Inline tables are taken as one value below; tables with sections, and those built from
    // dotted keys, are searched for their own entries.
    if (sub != nullptr && !sub->is_inline()) {
      if (!Scan(*sub)) return false;
      continue;
    }
    if (IsArrayOfTables(node)) {
      for (const toml::node& element : *node.as_array()) {
        if (!Scan(*element.as_table())) return false;
      }
      continue;
    }
    const uint32_t key_line = key.source().begin.line;
    const uint32_t first = node.source().begin.line;
    const uint32_t last = node.source().end.line;
    // A line of 0 means the parser gave no position, and without one the entry cannot be placed.
    if (key_line == 0 || first == 0 || last < first || last > LineCount()) return false;
    for (uint32_t l = first + 1; l <= last; ++l) continuation_[l] = true;
    entries_.emplace_back(key_line, last);
  }
  return true;
}

bool Patcher::Index(const toml::table& base) {
  line_starts_.push_back(0);
  for (size_t i = 0; i < text_.size(); ++i) {
    if (text_[i] == '\n') line_starts_.push_back(i + 1);
  }
  continuation_.assign(LineCount() + 2, false);
  // Has to run before the search for headers, which depends on the continuation marks set here.
  if (!Scan(base)) return false;
  for (uint32_t l = 1; l <= LineCount(); ++l) {
    if (continuation_[l]) continue;
    const std::string_view line = LineText(l);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] != '[') continue;
    Header header;
    header.line = l;
    if (!ParseHeader(line, header)) return false;
    headers_.push_back(std::move(header));
  }
  cut_.assign(headers_.size(), false);
  for (size_t i = 0; i < headers_.size(); ++i) {
    // Headers of array elements stay out, since several of them share one path.
    if (!headers_[i].array_element) own_sections_.emplace(headers_[i].path, i);
  }
  for (const auto& [key_line, last] : entries_) {
    auto after = std::upper_bound(headers_.begin(), headers_.end(), key_line,
                                  [](uint32_t line, const Header& h) { return line < h.line; });
    uint32_t& content = after == headers_.begin() ? root_last_content_ : std::prev(after)->last_content;
    // The maximum is taken because entries arrive in the table's order, which need not be the
    // order of their lines.
    content = std::max(content, last);
  }
  return true;
}

bool Patcher::IsCommentLine(uint32_t line) const {
  if (continuation_[line]) return false;
  const std::string_view text = LineText(line);
  const size_t first = text.find_first_not_of(" \t");
  return first != std::string_view::npos && text[first] == '#';
}

uint32_t Patcher::AttachedStart(size_t header) const {
  uint32_t line = headers_[header].line;
  // Comments above the first header stay with the file, as they may describe all of it. For later
  // headers the comment lines directly above belong to the section; a blank line ends the run.
  if (header == 0) return line;
  while (line - 1 > headers_[header - 1].line && IsCommentLine(line - 1)) --line;
  return line;
}

size_t Patcher::SectionEnd(size_t header) const {
  // Ends where the next header's comments begin, so two neighbouring cuts meet without overlapping
  // and the next section keeps its comments.
  return header + 1 < headers_.size() ? LineStart(AttachedStart(header + 1)) : text_.size();
}

const Header* Patcher::OwnSection(const ConfigPath& path) const {
  auto it = own_sections_.find(path);
  return it == own_sections_.end() ? nullptr : &headers_[it->second];
}

bool Patcher::CutTable(const ConfigPath& path) {
  bool found = false;
  for (size_t i = 0; i < headers_.size(); ++i) {
    // Sub-tables may stand anywhere in the file, so each header at or below the path gets its own
    // cut. If there is none, as with a table made by dotted keys, the result is false and Diff
    // gives up.
    if (!HasPrefix(headers_[i].path, path)) continue;
    found = true;
    cut_[i] = true;
    ++cut_count_;
    edits_.push_back({LineStart(AttachedStart(i)), SectionEnd(i), std::string(), 0});
  }
  return found;
}

// A table that has no header of its own exists only through its sub-tables'
// headers; when every one of those is cut out but the table stays, it gets a
// header of its own where the first of them stood.
void Patcher::KeepImplicitTable(const ConfigPath& path, bool defined_by_append) {
  // Diff calls this after it has handled the sub-tables, so their cuts and restored headers are
  // known. With just [a.b] and [a.c] in the file and both deleted, "[a]" is written where [a.b]
  // stood; otherwise a would vanish on the next read.
  if (cut_count_ == 0 || path.empty() || defined_by_append || OwnSection(path) != nullptr) return;
  size_t first_cut = headers_.size();
  for (size_t i = 0; i < headers_.size(); ++i) {
    if (!HasPrefix(headers_[i].path, path)) continue;
    if (!cut_[i]) return;
    first_cut = std::min(first_cut, i);
  }
  if (first_cut == headers_.size()) return;
  for (const ConfigPath& restored : restored_) {
    // A header restored further down, such as [a.b], already defines a.
    if (HasPrefix(restored, path)) return;
  }
  const size_t at = LineStart(AttachedStart(first_cut));
  edits_.push_back({at, at, FormatHeader("", path), 0});
  restored_.push_back(path);
}

bool Patcher::DeleteEntry(const toml::key& key, const toml::node& value) {
  size_t key_at = 0;
  size_t value_end = 0;
  if (!Offset(key.source().begin, key_at) || !Offset(value.source().end, value_end)) return false;
  const uint32_t first = key.source().begin.line;
  const uint32_t last = value.source().end.line;
  // The entry must stand alone on its lines: only blanks before the key, and
  // only blanks or a comment after the value.
  const std::string_view before = text_.substr(LineStart(first), key_at - LineStart(first));
  if (before.find_first_not_of(" \t") != std::string_view::npos) return false;
  const std::string_view after = text_.substr(value_end, LineStart(last + 1) - value_end);
  const size_t rest = after.find_first_not_of(" \t\r\n");
  if (rest != std::string_view::npos && after[rest] != '#') return false;
  // Takes the lines whole, including a comment behind the value and the final newline.
  edits_.push_back({LineStart(first), LineStart(last + 1), std::string(), 0});
  return true;
}

bool Patcher::Replace(const toml::node& old_value, const toml::node& new_value) {
  size_t begin = 0;
  size_t end = 0;
  if (!Offset(old_value.source().begin, begin) || !Offset(old_value.source().end, end) || end < begin) return false;
  // Covers the value's bytes alone, so the key, the spacing and a trailing comment survive: in
  // "port = 80 # web" on the first line, [7, 9) becomes 8080.
  edits_.push_back({begin, end, FormatValue(new_value), 0});
  return true;
}

bool Patcher::InsertValue(const ConfigPath& path, const std::string& line, uint64_t order) {
  uint32_t after;  // the new line goes at the start of line after + 1
  if (path.empty()) {
    if (root_last_content_ > 0) {
      after = root_last_content_;
    } else {
      // Root values must come before the first header, or they would belong to that section.
      // Without headers they go to the end.
      after = headers_.empty() ? LineCount() : headers_.front().line - 1;
    }
  } else if (const Header* own = OwnSection(path)) {
    after = own->last_content > 0 ? own->last_content : own->line;
  } else {
    // A table that only exists through its sub-tables' headers gets a
    // section of its own at the end.
    auto [it, added] = implicit_blocks_.emplace(FormatPath(path), appends_.size());
    // The first value creates the block and sets its order; later ones for the same table join it,
    // since TOML does not allow a second [path] header.
    if (added) appends_.push_back({order, FormatHeader("\n", path)});
    appends_[it->second].text += line;
    appends_[it->second].text += '\n';
    return true;
  }
  const size_t at = LineStart(after + 1);
  std::string text = line;
  text += '\n';
  edits_.push_back({at, at, std::move(text), order});
  return true;
}

bool Patcher::FormatNewTable(const toml::table& table, ConfigPath& path, std::string& text) {
  text += FormatHeader("\n", path);
  const auto entries = OrderedEntries(table);
  // Values go first, in a pass of their own: after a sub-table's header is written, further keys
  // would belong to that sub-table.
  for (const auto& [key, node] : entries) {
    const toml::table* sub = node->as_table();
    if (sub != nullptr && !sub->is_inline()) continue;
    if (IsArrayOfTables(*node)) return false;
    text += FormatKeyValue(key->str(), *node);
    text += '\n';
  }
  for (const auto& [key, node] : entries) {
    const toml::table* sub = node->as_table();
    if (sub == nullptr || sub->is_inline()) continue;
    path.push_back(std::string(key->str()));
    const bool ok = FormatNewTable(*sub, path, text);
    path.pop_back();
    if (!ok) return false;
  }
  return true;
}

// Compares the old entries first, for deletions and changes, then adds the new ones. `path` names
// the table at hand and is restored after each recursion. Returning false leaves recorded edits
// behind, which is harmless because PatchText then drops the whole Patcher.
bool Patcher::Diff(const toml::table& base, const toml::table& target, ConfigPath& path) {
  for (auto&& [key, old_node] : base) {
    const toml::node* new_node = target.get(key.str());
    const toml::table* old_table = old_node.as_table();
    const bool old_section = old_table != nullptr && !old_table->is_inline();
    if (new_node == nullptr) {
      if (old_section) {
        path.push_back(std::string(key.str()));
        const bool ok = CutTable(path);
        path.pop_back();
        if (!ok) return false;
      } else if (IsArrayOfTables(old_node) || !DeleteEntry(key, old_node)) {
        return false;
      }
      continue;
    }
    const toml::table* new_table = new_node->as_table();
    if (old_section) {
      if (new_table == nullptr) return false;
      path.push_back(std::string(key.str()));
      const bool ok = Diff(*old_table, *new_table, path);
      path.pop_back();
      if (!ok) return false;
      continue;
    }
    if (SameNode(old_node, *new_node)) continue;
    if (old_table == nullptr && new_table != nullptr) return false;
    // With the same keys on both sides, recursion can reach nothing but changed values, so the
    // rest of the inline table keeps its spacing. If keys were added or removed, the whole inline
    // table is replaced below.
    if (old_table != nullptr && new_table != nullptr && SameKeys(*old_table, *new_table)) {
      // Values changed inside an inline table: rewrite just those values.
      path.push_back(std::string(key.str()));
      const bool ok = Diff(*old_table, *new_table, path);
      path.pop_back();
      if (!ok) return false;
      continue;
    }
    if (IsArrayOfTables(old_node) || IsArrayOfTables(*new_node)) return false;
    if (!Replace(old_node, *new_node)) return false;
  }
  bool defined_by_append = false;  // a section appended for this table or below it
  for (const auto& [key, node] : OrderedEntries(target)) {
    if (base.contains(key->str())) continue;
    const toml::table* table = node->as_table();
    if (table != nullptr && !table->is_inline()) {
      path.push_back(std::string(key->str()));
      std::string text;
      const bool ok = FormatNewTable(*table, path, text);
      path.pop_back();
      if (!ok) return false;
      appends_.push_back({CreationOrder(*key), std::move(text)});
      defined_by_append = true;
      continue;
    }
    if (IsArrayOfTables(*node)) return false;
    if (!InsertValue(path, FormatKeyValue(key->str(), *node), CreationOrder(*key))) return false;
    // The value went into an appended "[path]" block, so this table needs no restored header.
    defined_by_append = defined_by_append || (!path.empty() && OwnSection(path) == nullptr);
  }
  if (!target.is_inline()) KeepImplicitTable(path, defined_by_append);
  return true;
}

bool Patcher::Apply(std::string& out) {
  std::stable_sort(edits_.begin(), edits_.end(), [](const Edit& a, const Edit& b) {
    if (a.begin != b.begin) return a.begin < b.begin;
    // At the same start an insertion must precede a cut: [10, 10) before [10, 40). The other way
    // round, pos would already be 40 and the check below would fail. Insertions at one offset then
    // follow their creation order.
    if (a.end != b.end) return a.end < b.end;
    return a.order < b.order;
  });
  out.clear();
  size_t pos = 0;
  for (const Edit& e : edits_) {
    // Overlapping edits cannot be joined, so the patch is given up; `out` may hold a part of the
    // text by then.
    if (e.begin < pos || e.end < e.begin || e.end > text_.size()) return false;
    out.append(text_.substr(pos, e.begin - pos));
    AppendText(out, e.text);
    pos = e.end;
  }
  out.append(text_.substr(pos));
  std::stable_sort(appends_.begin(), appends_.end(),
                   [](const Append& a, const Append& b) { return a.order < b.order; });
  for (const Append& a : appends_) {
    std::string_view block = a.text;
    // New sections begin with a blank line to set them apart, which an empty document does not
    // need.
    if (out.empty() && !block.empty() && block.front() == '\n') block.remove_prefix(1);
    AppendText(out, block);
  }
  return true;
}

}  // namespace

bool PatchText(std::string_view text, const toml::table& base, const toml::table& target, std::string& out) {
  // A byte order mark is not part of the document's positions: patch what
  // follows it and put it back in front.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) {
    if (!PatchText(text.substr(kByteOrderMark.size()), base, target, out)) return false;
    out.insert(0, kByteOrderMark);
    return true;
  }
  const size_t newline = text.find('\n');
  const bool crlf = newline != std::string_view::npos && newline > 0 && text[newline - 1] == '\r';
  std::string normalized(text);
  // The line table and insertions at the end rely on a final newline. A document of "a = 1" alone
  // becomes "a = 1\n", so a new entry starts on its own line.
  if (!normalized.empty() && normalized.back() != '\n') normalized += crlf ? "\r\n" : "\n";
  Patcher patcher(normalized, crlf);
  ConfigPath path;
  return patcher.Index(base) && patcher.Diff(base, target, path) && patcher.Apply(out);
}

}  // namespace kiv
