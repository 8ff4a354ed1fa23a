// The IKIVConfigNode component (one object per handed-out node, standing for
// a table of a ConfigFile) and the functions that open configuration files.
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include <toml++/toml.h>

#include "kiv/config/config_file.h"
#include "kiv/config/toml_text.h"
#include "system/kiv_config.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"

namespace {

using kiv::ConfigFile;
using kiv::ConfigPath;

// A key or table name we are willing to write: not empty, UTF-8, no control
// characters (TOML could quote them, but nobody means them).
bool IsValidName(const char* name) {
  // Null and empty names are refused before the loop. The loop then stops at control bytes, so
  // "a\tb" fails on the tab (0x09), while bytes of 0x80 and above are left to the UTF-8 check.
  if (name == nullptr || *name == '\0') return false;
  for (const char* p = name; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return kiv::IsValidUtf8(name);
}

std::string Describe(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    case toml::node_type::none: break;
  }
  return "nothing";
}

// Holds no table pointer, just the file and a path: each operation takes the file's lock and looks
// the table up again through Locked. Several objects may stand for one table; they see the same
// data, and DeleteChildNode detaches them together.
class ConfigNode final : public kivComponent, public IKIVConfigNode {
 public:
  ConfigNode(const std::shared_ptr<ConfigFile>& file, ConfigPath path) KIV_CONFIG_REQUIRES(file->mutex())
      : file_(file) {
    anchor_.path = std::move(path);
    x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVConfigNode*>(this)), nullptr);
    x_SetInterface("IKIVConfigNode", static_cast<IKIVConfigNode*>(this), nullptr);
    // The file keeps the address of anchor_, so it must stay registered no longer than this object
    // lives; the destructor removes it.
    file->Register(&anchor_);
  }
  ~ConfigNode() override {
    // The guard ends with the destructor's body, before file_ is released. That order matters when
    // this is the last node: the mutex is unlocked while the ConfigFile that contains it still
    // exists.
    kivAutoLockFastMutex lock(file_->mutex());
    file_->Unregister(&anchor_);
  }
  KIV_COMPONENT_FORWARDING

  void GetName(kivString& name) override {
    // Goes through Guard without the lock, since the path never changes after construction. This
    // also lets a detached node still tell its name. The root, whose path is empty, gives an empty
    // name.
    Guard([&] {
      name.Set(anchor_.path.empty() ? std::string_view() : std::string_view(anchor_.path.back()));
      return true;
    });
  }
  void GetPath(kivString& path) override {
    Guard([&] {
      path.Set(kiv::FormatPath(anchor_.path));
      return true;
    });
  }
  void GetFileName(kivString& path) override {
    Guard([&] {
      path.Set(file_->path());
      return true;
    });
  }
  bool IsDetached() override {
    kivAutoLockFastMutex lock(file_->mutex());
    return file_->Find(anchor_) == nullptr;
  }

  bool HasChildNode(const char* name) override {
    return Locked([&](toml::table& table) { return name != nullptr && table.get_as<toml::table>(name) != nullptr; });
  }
  bool GetChildNode(const char* name, IKIVConfigNode** out) override {
    if (out == nullptr) return false;
    *out = nullptr;
    // `*out` was cleared beforehand, so it stays null when the node is detached, the name is
    // missing or an exception is caught.
    return Locked([&](toml::table& table) {
      // The lambda runs under the lock taken in Locked, which the thread-safety analysis cannot
      // see from here.
      file_->AssertHeld();
      if (name == nullptr || table.get_as<toml::table>(name) == nullptr) return false;
      *out = NewChild(name);
      return true;
    });
  }
  bool GetChildNames(kivStringArray& names) override {
    return Locked([&](toml::table& table) {
      // Reached only for an attached node, so a failed call leaves the caller's list as it was.
      names.Empty();
      for (const auto& [key, node] : kiv::OrderedEntries(table)) {
        // Inline tables count as child nodes too. An array of tables is not a table itself, so
        // GetValueNames lists it instead.
        if (node->is_table()) names.Append(kivString(key->str()));
      }
      return true;
    });
  }
  bool CreateChildNode(const char* name, IKIVConfigNode** out) override {
    if (out != nullptr) *out = nullptr;
    if (!IsValidName(name)) return false;
    return Locked([&](toml::table& table) {
      file_->AssertHeld();
      // A value of the same name blocks the creation just as a table does; neither is overwritten.
      if (table.contains(name)) return false;
      toml::table child;
      child.is_inline(table.is_inline());  // an inline table cannot hold a section
      table.insert(file_->NewKey(name), std::move(child));
      if (out != nullptr) *out = NewChild(name);
      return true;
    });
  }
  bool DeleteChildNode(const char* name) override {
    return Locked([&](toml::table& table) {
      file_->AssertHeld();
      if (name == nullptr || table.get_as<toml::table>(name) == nullptr) return false;
      // The erase and the detaching happen under one lock, so no other node of this file can see
      // the table gone while its nodes still count as attached. The full path is needed because
      // anchors are matched from the root.
      table.erase(name);
      ConfigPath path = anchor_.path;
      path.emplace_back(name);
      file_->DetachBelow(path);
      return true;
    });
  }
  bool GetValueNames(kivStringArray& names) override {
    return Locked([&](toml::table& table) {
      names.Empty();
      for (const auto& [key, node] : kiv::OrderedEntries(table)) {
        if (!node->is_table()) names.Append(kivString(key->str()));
      }
      return true;
    });
  }
  bool HasValue(const char* key) override {
    return Locked([&](toml::table& table) {
      const toml::node* node = key == nullptr ? nullptr : table.get(key);
      return node != nullptr && !node->is_table();
    });
  }
  bool DeleteValue(const char* key) override {
    return Locked([&](toml::table& table) {
      const toml::node* node = key == nullptr ? nullptr : table.get(key);
      // Tables are refused here because erasing one must also detach its nodes, which
      // DeleteChildNode does.
      if (node == nullptr || node->is_table()) return false;
      table.erase(key);
      return true;
    });
  }
  bool Commit() override {
    // Writes the whole file, including changes made through other nodes of it, not just this
    // table. A detached node cannot commit: Locked returns false before the body runs.
    return Locked([&](toml::table&) {
      file_->AssertHeld();
      return file_->Commit();
    });
  }

  bool GetString(const char* key, kivString& value) override {
    return Get(key, "a string", [&](const toml::node& node) {
      const auto* s = node.as_string();
      if (s != nullptr) value.Set(std::string_view(s->get()));
      return s != nullptr;
    });
  }
  bool SetString(const char* key, const char* value) override {
    if (value == nullptr || !kiv::IsValidUtf8(value)) return false;
    // Guard is needed around Set because the std::string is built before Locked puts its own guard
    // in place.
    return Guard([&] { return Set(key, std::string(value)); });
  }
  bool GetInt64(const char* key, int64& value) override { return GetInteger(key, value, "a 64-bit integer"); }
  bool SetInt64(const char* key, int64 value) override { return Set(key, static_cast<int64_t>(value)); }
  bool GetUInt64(const char* key, uint64& value) override {
    return GetInteger(key, value, "an unsigned 64-bit integer");
  }
  bool SetUInt64(const char* key, uint64 value) override {
    // TOML integers are held as int64_t. 9223372036854775807 is stored, while 9223372036854775808
    // is refused here; the cast below would turn it into a negative number.
    if (value > static_cast<uint64>(std::numeric_limits<int64_t>::max())) {
      return Guard([&] {
        kivDebug(ConfigFile::DebugCode(), "WARNING: %s: key '%s' cannot hold %llu: integers are signed 64-bit",
                 file_->path().c_str(), KeyPath(key).c_str(), static_cast<unsigned long long>(value));
        return false;
      });
    }
    return Set(key, static_cast<int64_t>(value));
  }
  bool GetUInt16(const char* key, uint16& value) override {
    return GetInteger(key, value, "an unsigned 16-bit integer");
  }
  bool SetUInt16(const char* key, uint16 value) override { return Set(key, static_cast<int64_t>(value)); }
  bool GetUInt32(const char* key, uint32& value) override {
    return GetInteger(key, value, "an unsigned 32-bit integer");
  }
  bool SetUInt32(const char* key, uint32 value) override { return Set(key, static_cast<int64_t>(value)); }
  bool GetInt32(const char* key, int32& value) override { return GetInteger(key, value, "a 32-bit integer"); }
  bool SetInt32(const char* key, int32 value) override { return Set(key, static_cast<int64_t>(value)); }
  bool GetDouble(const char* key, double& value) override {
    return Get(key, "a number", [&](const toml::node& node) {
      if (const auto* f = node.as_floating_point()) {
        value = f->get();
        return true;
      }
      // An integer is accepted as well, so `ratio = 2` reads as 2.0. Integers beyond 2^53 may be
      // rounded: 9007199254740993 becomes 9007199254740992.
      if (const auto* i = node.as_integer()) {
        value = static_cast<double>(i->get());
        return true;
      }
      return false;
    });
  }
  bool SetDouble(const char* key, double value) override { return Set(key, value); }
  bool GetBool(const char* key, bool& value) override {
    return Get(key, "a boolean", [&](const toml::node& node) {
      const auto* b = node.as_boolean();
      if (b != nullptr) value = b->get();
      return b != nullptr;
    });
  }
  bool SetBool(const char* key, bool value) override { return Set(key, value); }
  bool GetStringArray(const char* key, kivStringArray& value) override {
    return Get(key, "an array of strings", [&](const toml::node& node) {
      const toml::array* array = node.as_array();
      if (array == nullptr) return false;
      // Collected in a local list so that a non-string element found halfway leaves `value`
      // untouched. ["a", 1] fails without changing it; an empty array succeeds and gives an empty
      // list.
      kivStringArray items;
      for (const toml::node& element : *array) {
        const auto* s = element.as_string();
        if (s == nullptr) return false;
        items.Append(kivString(std::string_view(s->get())));
      }
      value = std::move(items);
      return true;
    });
  }
  bool SetStringArray(const char* key, const kivStringArray& value) override {
    return Guard([&] {
      toml::array array;
      for (const kivString& item : value) {
        // One invalid string refuses the whole array before Set is called, so the tree never gets
        // a part of it.
        if (!kiv::IsValidUtf8(item.view())) return false;
        array.push_back(item.str());
      }
      return Set(key, std::move(array));
    });
  }

 private:
  // Runs `body` and turns an exception (only allocation can throw) into a
  // failed call.
  template <typename Body>
  bool Guard(Body&& body) noexcept {
    // The calls of the interface report failure by their result, so an exception is traced and
    // becomes false here. When the body came from Locked, unwinding has already released the
    // file's lock by the time the handler traces.
    try {
      return body();
    } catch (const std::exception& e) {
      kivDebug(ConfigFile::DebugCode(), "ERROR %s: %s", file_->path().c_str(), e.what());
    } catch (...) {
      kivDebug(ConfigFile::DebugCode(), "ERROR %s: unknown exception", file_->path().c_str());
    }
    return false;
  }

  // Runs `body` on this node's table under the file's lock; false when the
  // node is detached.
  template <typename Body>
  bool Locked(Body&& body) noexcept {
    // The lock sits inside the guarded body, so it is released on a normal return and on an
    // exception alike. `body` gets a table that is valid only while it runs, and must not call
    // Locked or a public method that takes the lock again.
    return Guard([&] {
      kivAutoLockFastMutex lock(file_->mutex());
      toml::table* table = file_->Find(anchor_);
      return table != nullptr && body(*table);
    });
  }

  IKIVConfigNode* NewChild(const char* name) KIV_CONFIG_REQUIRES(file_->mutex()) {
    ConfigPath path = anchor_.path;
    path.emplace_back(name);
    return new ConfigNode(file_, std::move(path));
  }

  // Needs no lock, as the anchor's path is constant. A null key is shown as an empty last segment,
  // which lets SetUInt64 trace before the key has been checked.
  std::string KeyPath(const char* key) const {
    ConfigPath path = anchor_.path;
    path.emplace_back(key == nullptr ? "" : key);
    return kiv::FormatPath(path);
  }

  void Warn(const char* key, const std::string& found, const char* expected) {
    kivDebug(ConfigFile::DebugCode(), "WARNING: %s: key '%s' is %s, expected %s", file_->path().c_str(),
             KeyPath(key).c_str(), found.c_str(), expected);
  }

  // Looks `key` up and lets `read` take the value; a value `read` refuses
  // draws the WARNING that names what it is.
  template <typename Read>
  bool Get(const char* key, const char* expected, Read&& read) {
    return Locked([&](toml::table& table) {
      const toml::node* node = key == nullptr ? nullptr : table.get(key);
      // A missing key is an ordinary answer and draws no warning; callers can keep their default.
      if (node == nullptr) return false;
      if (read(*node)) return true;
      std::string found = Describe(*node);
      if (const toml::array* array = node->as_array()) {
        for (const toml::node& element : *array) {
          // Names the first element that is not a string: ["a", 1, true] is reported as "an array
          // holding an integer". An array of strings read as another type stays "an array".
          if (element.is_string()) continue;
          found = "an array holding " + Describe(element);
          break;
        }
      }
      Warn(key, found, expected);
      return false;
    });
  }

  template <typename T>
  bool GetInteger(const char* key, T& value, const char* expected) {
    return Locked([&](toml::table& table) {
      const toml::node* node = key == nullptr ? nullptr : table.get(key);
      if (node == nullptr) return false;
      const auto* integer = node->as_integer();
      if (integer == nullptr) {
        Warn(key, Describe(*node), expected);
        return false;
      }
      const int64_t v = integer->get();
      // A value out of range is refused, not truncated, and the warning shows the number itself.
      // For uint16, 65535 is returned, while 70000 gives "is 70000, expected an unsigned 16-bit
      // integer" and -1 fails the same way.
      if (!std::in_range<T>(v)) {
        Warn(key, std::to_string(v), expected);
        return false;
      }
      value = static_cast<T>(v);
      return true;
    });
  }

  template <typename V>
  bool Set(const char* key, V&& value) {
    if (!IsValidName(key)) return false;
    return Locked([&](toml::table& table) {
      const toml::node* existing = table.get(key);
      file_->AssertHeld();
      if (existing != nullptr && existing->is_table()) return false;  // never replaces a node
      // Assigning under an existing key keeps that key with its source position, so the entry
      // holds its place in the order and can be patched where it stands. NewKey is for names not
      // yet in the table; it places them after the existing ones.
      if (existing != nullptr) {
        table.insert_or_assign(std::string_view(key), std::forward<V>(value));
      } else {
        table.insert(file_->NewKey(key), std::forward<V>(value));
      }
      return true;
    });
  }

  const std::shared_ptr<ConfigFile> file_;
  ConfigFile::Anchor anchor_;  // path constant; detached guarded by file_->mutex()
};

bool FailOpen(const char* path, const char* reason) {
  kivDebug(ConfigFile::DebugCode(), "FAILED cannot open configuration file %s: %s", path, reason);
  kivSetLastError(1, "kiv", 11, path, reason);
  return false;
}

}  // namespace

bool kivOpenConfigFile(const char* path, IKIVConfigNode** root) {
  if (root == nullptr) return false;
  *root = nullptr;
  if (path == nullptr || *path == '\0') return FailOpen("", "no file name given");
  try {
    std::shared_ptr<ConfigFile> file = ConfigFile::Open(path);
    // Open has already traced the failure and set the last error, so FailOpen must not overwrite
    // it.
    if (file == nullptr) return false;
    // The constructor registers the anchor and requires the lock. Each successful call makes a
    // ConfigFile of its own, so two opens of one path share neither the tree nor the lock.
    kivAutoLockFastMutex lock(file->mutex());
    *root = new ConfigNode(file, ConfigPath());
    return true;
  } catch (const std::exception& e) {
    return FailOpen(path, e.what());
  }
}

bool kivOpenSystemConfigFile(const char* name, IKIVConfigNode** root) {
  if (root == nullptr) return false;
  *root = nullptr;
  if (name == nullptr || *name == '\0') return FailOpen("", "no file name given");
  const std::string_view text(name);
  // Keeps the name inside the configuration directory. The test looks for ".." anywhere, so "a..b"
  // is refused as well.
  if (text.find('/') != std::string_view::npos || text.find("..") != std::string_view::npos) {
    return FailOpen(name, "a system configuration file name may not hold '/' or '..'");
  }
  std::string path;
  try {
    path = std::string(kivGetConfigDirectory()) + "/" + name;
  } catch (const std::exception& e) {
    return FailOpen(name, e.what());
  }
  return kivOpenConfigFile(path.c_str(), root);
}
