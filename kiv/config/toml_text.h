// Helpers shared by the configuration store for turning TOML trees into text
// and for walking them in the order an administrator wrote them: key and path
// quoting, single "key = value" lines, the whole-document writer used when a
// change cannot be patched into the old text, and semantic tree comparison.
//
// Pure functions over values the caller owns; safe from any thread as long as
// the caller keeps the trees it passes from changing during the call.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

namespace kiv {

// Segments of a node's path from the root, unquoted ("downlinks", "site-a").
using ConfigPath = std::vector<std::string>;

// Keys created in memory carry this line in their source position, and a
// creation sequence number as their column, so that they sort after every key
// read from the file and among themselves in creation order.
inline constexpr toml::source_index kNewKeyLine = 0xFFFFFFFFu;

// A key for `name` that sorts after all existing keys, as the `sequence`-th
// created key.
toml::key MakeNewKey(std::string_view name, uint32_t sequence);

// The entries of `table` in file order (keys read from a file by position,
// keys created since by creation order).
std::vector<std::pair<const toml::key*, const toml::node*>> OrderedEntries(const toml::table& table);

// True for an array holding at least one table that is not inline: such an
// array is written as [[name]] sections, never as a single value.
bool IsArrayOfTables(const toml::node& node);

// True when `text` is well-formed UTF-8.
bool IsValidUtf8(std::string_view text);

// `segment` as a bare key when it can be one, otherwise as a quoted key.
std::string QuoteKey(std::string_view segment);
// "downlinks.site-a", with segments quoted where TOML needs it.
std::string FormatPath(const ConfigPath& path);
// `before` "[path]" or "[[path]]" (for an element of an array of tables) and
// a newline: one header line.
std::string FormatHeader(std::string_view before, const ConfigPath& path, bool array_element = false);

// "key = value" (no newline) for a value that is not a table section; inline
// tables are written inline.
std::string FormatKeyValue(std::string_view key, const toml::node& value);
// The text of `value` alone, as it stands to the right of "key = ".
std::string FormatValue(const toml::node& value);

// The whole document in file order, without comments: each table's values,
// then its sub-tables as [sections], then its arrays of tables as [[sections]].
std::string FormatDocument(const toml::table& root);
// The whole document as the TOML library writes it (keys sorted): the last
// resort when FormatDocument does not read back as the same tree.
std::string FormatDocumentPlain(const toml::table& root);

// Semantic equality: same keys, types and values (NaN equals NaN); layout,
// source positions and inline-ness are ignored.
bool SameNode(const toml::node& a, const toml::node& b);

// True when `table`, or a table or array anywhere below it, has a key named
// `name`.
bool HasKeyAnywhere(const toml::node& node, std::string_view name);

}  // namespace kiv
