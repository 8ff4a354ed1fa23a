// Layout-preserving edits of a TOML document: turns the text an administrator
// wrote into a text that holds a changed tree, touching only what changed, so
// comments, order, blank lines and spacing of everything else stay byte for
// byte.
//
// Edits made:
//  - a value whose content changed is rewritten where it stands (its key, the
//    spacing around it and a trailing comment stay);
//  - a new value goes on a line of its own after the last key of its table's
//    section (values of the root: before the first section);
//  - a deleted value that stands alone on its lines loses those lines;
//  - a new table is appended at the end as "[dotted.path]" with its values
//    and its own new sub-tables;
//  - a deleted table is cut out together with all its sub-tables, wherever
//    their sections stand. A section runs from the comment block written
//    directly above its header (no blank line between) to the comment block
//    of the next section, so each comment goes with the table it describes;
//    the text before the first header is the file's preamble and stays.
//
// A pure function; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include <toml++/toml.h>

namespace kiv {

// Rewrites `text`, whose parse is `base` (with its source positions), into a
// text meant to hold `target`. False when some change fits none of the edits
// above; the caller then writes the whole tree. The caller must parse the
// result and compare it with `target`: layouts the edits do not foresee (keys
// defined through dotted names, inline tables extended by a header) can give
// a different or invalid document, and that check turns them into a
// whole-tree write as well.
bool PatchText(std::string_view text, const toml::table& base, const toml::table& target, std::string& out);

}  // namespace kiv
