// ConfigFile: one configuration file in memory. It holds the text last read
// or written, the parse of that text (with source positions, for the
// layout-preserving edits) and the working tree that the nodes change, and it
// writes the tree back on Commit.
//
// Threading: every node of one file shares the file's one lock, mutex(). The
// path is constant; everything else may be used only with the lock held, so
// each node operation is atomic with respect to all others on the same file.
// Shared by its nodes through std::shared_ptr; the last node frees it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "kiv/config/toml_text.h"
#include "system/kiv_sync.h"
#include "system/kiv_types.h"

// The caller must hold the named lock (checked by clang's -Wthread-safety).
#define KIV_CONFIG_REQUIRES(...) KIV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))

namespace kiv {

class ConfigFile {
 public:
  // Where one node object stands in the tree. Deleting its table (or one
  // above it) detaches it for good, even if a table of the same name is
  // created again later.
  struct Anchor {
    ConfigPath path;
    bool detached = false;
  };

  // Reads and parses `path`; a missing file gives an empty tree. Null when the
  // file cannot be read or does not parse: the failure is traced and is the
  // thread's last error (module "kiv", code 11 or 10).
  static std::shared_ptr<ConfigFile> Open(const std::string& path);

  ConfigFile(const ConfigFile&) = delete;
  ConfigFile& operator=(const ConfigFile&) = delete;

  kivFastMutex& mutex() KIV_THREAD_ANNOTATION(lock_returned(mutex_)) { return mutex_; }
  // Declares, for the thread-safety analysis, that the caller holds mutex():
  // for callbacks that run under a lock taken by their caller.
  void AssertHeld() KIV_THREAD_ANNOTATION(assert_capability(mutex_)) {}
  // The path the file was opened with. Constant.
  const std::string& path() const { return path_; }
  // The debug code "kiv.config".
  static uint32 DebugCode();

  // REQUIRES: mutex() held, for every member below.

  // The table `anchor` stands for, or null when it was detached.
  toml::table* Find(const Anchor& anchor) KIV_CONFIG_REQUIRES(mutex_);
  void Register(Anchor* anchor) KIV_CONFIG_REQUIRES(mutex_);
  void Unregister(Anchor* anchor) KIV_CONFIG_REQUIRES(mutex_);
  // Detaches every registered node at `path` or below it.
  void DetachBelow(const ConfigPath& path) KIV_CONFIG_REQUIRES(mutex_);
  // A key for a new entry: it lists after every existing key of its table,
  // in creation order.
  toml::key NewKey(std::string_view name) KIV_CONFIG_REQUIRES(mutex_);
  // Writes the tree to the file, atomically, keeping the administrator's
  // layout where the changes allow. False, with the last error (code 12)
  // naming the file and the cause, when it cannot be written; the file on
  // disk is then unchanged. A tree that did not change since the last read
  // or write of an existing file is not written again.
  bool Commit() KIV_CONFIG_REQUIRES(mutex_);

 private:
  ConfigFile(std::string path, std::string text, toml::table base, bool on_disk);
  // The new text of the file: the old text patched, or the whole tree.
  bool BuildText(std::string& text, toml::table& parsed) KIV_CONFIG_REQUIRES(mutex_);
  // True when `text` parses to a tree equal to tree_ (stored in `parsed`).
  bool ReadsBack(const std::string& text, toml::table& parsed) const KIV_CONFIG_REQUIRES(mutex_);

  const std::string path_;
  kivFastMutex mutex_;
  std::string text_ KIV_GUARDED_BY(mutex_);   // as last read or written
  toml::table base_ KIV_GUARDED_BY(mutex_);   // parse of text_
  toml::table tree_ KIV_GUARDED_BY(mutex_);   // the working tree
  bool on_disk_ KIV_GUARDED_BY(mutex_);       // the file exists
  uint32 next_key_ KIV_GUARDED_BY(mutex_) = 0;
  std::vector<Anchor*> anchors_ KIV_GUARDED_BY(mutex_);
};

}  // namespace kiv
