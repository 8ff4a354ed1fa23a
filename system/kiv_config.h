// System configuration files: a tree of nodes stored as a TOML file
// <config-dir>/<name>. A node is a table; child nodes are sub-tables; values
// are keys. Getters return false for an absent key and for a value of the
// wrong type or range (that case also traces a "WARNING:" naming the file,
// the key and what was expected). Commit writes the whole file atomically and
// keeps the administrator's comments and layout wherever it can.
//
// Nodes of one file share one lock: any thread may use them, and every
// operation is atomic with respect to the others. Each open reads the file
// afresh; two opens of one file are independent trees, and the later Commit
// wins.
//
// Setters create the key when it is missing and never replace a child node;
// names must be non-empty UTF-8 without control characters, and strings
// UTF-8. TOML integers are signed 64-bit, so SetUInt64 refuses values above
// INT64_MAX. A node whose table was deleted (by DeleteChildNode on it or on a
// node above it) is detached: every operation on it returns false or empty.
// Nodes handed out through out-parameters carry one reference for the caller.
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"

class IKIVConfigNode : public IKIVInterface {
 public:
  virtual void GetName(kivString& name) = 0;                                  // slot 3
  virtual bool HasChildNode(const char* name) = 0;                            // slot 4
  virtual bool GetChildNode(const char* name, IKIVConfigNode** out) = 0;      // slot 5
  // The names of the sub-tables, in file order.
  virtual bool GetChildNames(kivStringArray& names) = 0;                      // slot 6
  // Creates an empty sub-table; false when it exists already or the name is
  // not a valid key.
  virtual bool CreateChildNode(const char* name, IKIVConfigNode** out) = 0;   // slot 7
  virtual bool DeleteChildNode(const char* name) = 0;                         // slot 8
  // The names of the values (keys that are not sub-tables), in file order.
  virtual bool GetValueNames(kivStringArray& names) = 0;                      // slot 9
  virtual bool HasValue(const char* key) = 0;                                 // slot 10
  virtual bool DeleteValue(const char* key) = 0;                              // slot 11
  // "downlinks.site-a": the dotted path of this node from the root.
  virtual void GetPath(kivString& path) = 0;                                  // slot 12
  // The file this node belongs to.
  virtual void GetFileName(kivString& path) = 0;                              // slot 13
  // True when the node was deleted from its file (further use changes nothing).
  virtual bool IsDetached() = 0;                                              // slot 14
  // Writes the file back atomically; false (last error "kiv" 12 with the file
  // and the cause) when it cannot be written, the old file then untouched.
  // Changes that do not fit the layout-preserving edits rewrite the whole
  // file without its comments.
  virtual bool Commit() = 0;                                                  // slot 15
  virtual bool GetString(const char* key, kivString& value) = 0;             // slot 16
  virtual bool SetString(const char* key, const char* value) = 0;            // slot 17
  virtual bool GetInt64(const char* key, int64& value) = 0;                  // slot 18
  virtual bool SetInt64(const char* key, int64 value) = 0;                   // slot 19
  virtual bool GetUInt64(const char* key, uint64& value) = 0;                // slot 20
  virtual bool SetUInt64(const char* key, uint64 value) = 0;                 // slot 21
  virtual bool GetUInt16(const char* key, uint16& value) = 0;                // slot 22
  virtual bool SetUInt16(const char* key, uint16 value) = 0;                 // slot 23
  virtual bool GetUInt32(const char* key, uint32& value) = 0;                // slot 24
  virtual bool SetUInt32(const char* key, uint32 value) = 0;                 // slot 25
  virtual bool GetInt32(const char* key, int32& value) = 0;                  // slot 26
  virtual bool SetInt32(const char* key, int32 value) = 0;                   // slot 27
  virtual bool GetDouble(const char* key, double& value) = 0;                // slot 28
  virtual bool GetBool(const char* key, bool& value) = 0;                    // slot 29
  virtual bool SetBool(const char* key, bool value) = 0;                     // slot 30
  virtual bool SetDouble(const char* key, double value) = 0;                 // slot 31
  virtual bool GetStringArray(const char* key, kivStringArray& value) = 0;   // slot 32
  virtual bool SetStringArray(const char* key, const kivStringArray& value) = 0;  // slot 33

 protected:
  ~IKIVConfigNode() = default;
};

// Opens <config-dir>/<name>; `name` may hold neither '/' nor "..". A missing
// file opens as an empty root, created by the first Commit. False, with the
// last error (module "kiv": 10 with the file, line, column and description
// when the file does not parse, 11 when it cannot be read or the name is
// refused), and *root null.
KIV_API bool kivOpenSystemConfigFile(const char* name, IKIVConfigNode** root);
// Opens a configuration file by its full path (tools and tests).
KIV_API bool kivOpenConfigFile(const char* path, IKIVConfigNode** root);

// The directory system configuration files live in (the host sets it from
// --config-dir; default /etc/<product>).
KIV_API void kivSetConfigDirectory(const char* dir);
KIV_API const char* kivGetConfigDirectory();

// Test seam: the next Commit of any file fails with `error` (an errno value)
// after its temporary file was created, as a full disk would make it fail.
// 0 clears it.
KIV_API void TEST_kivConfigInjectWriteError(int error);
