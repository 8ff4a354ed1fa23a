// ConfigFile: reading, parsing and committing one configuration file.
#include "kiv/config/config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "kiv/config/atomic_file.h"
#include "kiv/config/text_patch.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"

namespace kiv {

namespace {

// Error class of a failed file operation: access denied or refused.
uint32 ErrorClassOf(int error) { return error == EACCES || error == EPERM || error == EROFS ? 4 : 1; }

struct ParseFailure {
  toml::source_position at;
  std::string description;
};

// `out` is assigned only once the whole text has parsed, so a failure leaves it as it was.
// `failure` may be null when the position and description are not wanted, as in ReadsBack.
bool ParseText(const std::string& text, const std::string& path, toml::table& out, ParseFailure* failure) {
  try {
    out = toml::parse(std::string_view(text), std::string_view(path));
    return true;
  } catch (const toml::parse_error& e) {
    if (failure != nullptr) {
      failure->at = e.source().begin;
      // Copied into a string because the view points into the exception, which is gone once the
      // handler ends.
      failure->description = std::string(e.description());
    }
    return false;
  }
}

}  // namespace

uint32 ConfigFile::DebugCode() {
  static const uint32 code = kivDebugAllocateCode("kiv.config");
  return code;
}

// base_ is declared before tree_, so it already holds the moved-in parse when tree_ copies it.
// Swapping the two declarations would copy an object that is not built yet.
ConfigFile::ConfigFile(std::string path, std::string text, toml::table base, bool on_disk)
    : path_(std::move(path)), text_(std::move(text)), base_(std::move(base)), tree_(base_), on_disk_(on_disk) {}

std::shared_ptr<ConfigFile> ConfigFile::Open(const std::string& path) {
  const uint32 code = DebugCode();
  kivDebugSeq seq(code, "ConfigFile::Open", "%s", path.c_str());
  std::string text;
  struct stat status {};
  const int error = ReadWholeFile(path, text, status);
  // ENOENT passes: on_disk becomes false, the parse is skipped, and the first Commit creates the
  // file.
  if (error != 0 && error != ENOENT) {
    const std::string reason = FileErrorText(error);
    kivDebug(code, "FAILED cannot read %s: %s", path.c_str(), reason.c_str());
    kivSetLastError(ErrorClassOf(error), "kiv", 11, path.c_str(), reason.c_str());
    return nullptr;
  }
  const bool on_disk = error == 0;
  toml::table base;
  ParseFailure failure;
  if (on_disk && !ParseText(text, path, base, &failure)) {
    const std::string line = std::to_string(failure.at.line);
    const std::string column = std::to_string(failure.at.column);
    const std::string& description = failure.description;
    kivDebug(code, "FAILED cannot parse %s at line %s, column %s: %s", path.c_str(), line.c_str(), column.c_str(),
             description.c_str());
    kivSetLastError(1, "kiv", 10, path.c_str(), line.c_str(), column.c_str(), description.c_str());
    return nullptr;
  }
  if (on_disk && (status.st_mode & (S_IRGRP | S_IROTH)) != 0 && HasKeyAnywhere(base, "password")) {
    kivDebug(code, "WARNING: %s holds a password and is readable by group or others", path.c_str());
  }
  return std::shared_ptr<ConfigFile>(new ConfigFile(path, std::move(text), std::move(base), on_disk));
}

// Walks down from the root on each call, because DeleteChildNode erases tables and Commit replaces
// tree_ as a whole. The pointer must not be kept past the lock or past a Commit. An empty path
// gives the root table.
toml::table* ConfigFile::Find(const Anchor& anchor) {
  if (anchor.detached) return nullptr;
  toml::table* table = &tree_;
  for (const std::string& segment : anchor.path) {
    table = table->get_as<toml::table>(segment);
    if (table == nullptr) return nullptr;
  }
  return table;
}

void ConfigFile::Register(Anchor* anchor) { anchors_.push_back(anchor); }

void ConfigFile::Unregister(Anchor* anchor) {
  auto it = std::find(anchors_.begin(), anchors_.end(), anchor);
  if (it != anchors_.end()) anchors_.erase(it);
}

// Whole segments are compared: {a} detaches the nodes at {a} and {a, b}, but not one at {ab}.
// Whoever erases a table must call this, since the flag is what keeps an old node from coming back
// to life when the name is used again.
void ConfigFile::DetachBelow(const ConfigPath& path) {
  for (Anchor* anchor : anchors_) {
    if (anchor->path.size() >= path.size() && std::equal(path.begin(), path.end(), anchor->path.begin())) {
      anchor->detached = true;
    }
  }
}

toml::key ConfigFile::NewKey(std::string_view name) { return MakeNewKey(name, next_key_++); }

bool ConfigFile::ReadsBack(const std::string& text, toml::table& parsed) const {
  return ParseText(text, path_, parsed, nullptr) && SameNode(parsed, tree_);
}

bool ConfigFile::BuildText(std::string& text, toml::table& parsed) {
  const uint32 code = DebugCode();
  // Three attempts, from the one that keeps most of the file to the plainest. Each counts only if
  // its text parses back equal to tree_, and `parsed` then belongs to the accepted text, which
  // Commit relies on for base_.
  if (PatchText(text_, base_, tree_, text) && ReadsBack(text, parsed)) return true;
  kivDebug(code, "WARNING: %s: the changes do not fit the file's layout, rewriting it whole without its comments",
           path_.c_str());
  text = FormatDocument(tree_);
  if (ReadsBack(text, parsed)) return true;
  text = FormatDocumentPlain(tree_);
  return ReadsBack(text, parsed);
}

bool ConfigFile::Commit() {
  const uint32 code = DebugCode();
  kivDebugSeq seq(code, "ConfigFile::Commit", "%s", path_.c_str());
  // A file that did not exist is written even if the tree is still empty.
  if (on_disk_ && SameNode(base_, tree_)) return true;

  std::string text;
  toml::table parsed;
  if (!BuildText(text, parsed)) {
    kivDebug(code, "FAILED cannot write %s: the tree does not read back as written", path_.c_str());
    kivSetLastError(1, "kiv", 12, path_.c_str(), "the configuration does not read back as written");
    return false;
  }

  std::string target;
  // The rename would put a plain file in place of a link, so the link is followed first.
  int error = ResolveSymlinks(path_, target);
  int dir_sync_error = 0;
  if (error == 0) error = ReplaceFileAtomically(target, text, dir_sync_error);
  if (error != 0) {
    const std::string reason = FileErrorText(error);
    kivDebug(code, "FAILED cannot write %s: %s", path_.c_str(), reason.c_str());
    kivSetLastError(ErrorClassOf(error), "kiv", 12, path_.c_str(), reason.c_str());
    return false;
  }
  if (dir_sync_error != 0) {
    kivDebug(code, "WARNING: %s was written but its directory could not be synced: %s", path_.c_str(),
             FileErrorText(dir_sync_error).c_str());
  }
  // Memory changes only after the file was replaced, so a failed Commit can be repeated from the
  // same state. text_ and base_ must change together, because the source positions in base_ are
  // used to find places in text_.
  text_ = std::move(text);
  base_ = std::move(parsed);
  tree_ = base_;
  on_disk_ = true;
  kivDebug(code, "SUCCESS wrote %s (%zu bytes)", path_.c_str(), text_.size());
  return true;
}

}  // namespace kiv
