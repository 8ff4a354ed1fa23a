// Errors: the per-thread last error, error messages with cause chains, the
// error builder, and the scoped saver that keeps a last error across calls.
//
// An error has a class (1 to 4), a module name, a code, up to twelve string
// arguments and an optional cause. Its text comes from the module's message
// table (messages/<module>.toml in the data directory); a missing table or
// entry is not fatal, the error keeps its codes and arguments.
// Error classes: 1 request refused or malformed, 2 not found, 3 conflict or
// busy, 4 access denied.
// Last errors are per thread; the objects are reference-counted components.
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"

class IKIVErrorMessage : public IKIVInterface {
 public:
  virtual uint32 GetErrorClass() = 0;                                // slot 3
  virtual void GetModule(kivString& module) = 0;                     // slot 4
  virtual uint32 GetErrorCode() = 0;                                 // slot 5
  virtual uint32 GetArgumentCount() = 0;                             // slot 6
  // False when index >= GetArgumentCount().
  virtual bool GetArgument(uint32 index, kivString& text) = 0;       // slot 7
  // The cause with a new reference, or false (and *out null) when none.
  virtual bool GetCause(IKIVErrorMessage** out) = 0;                 // slot 8
  // The message text formatted from the module's table; empty when unknown.
  virtual void GetText(kivString& text) = 0;                         // slot 9
  // "module code: text (cause: ...)" for logs and tools.
  virtual void Describe(kivString& text) = 0;                        // slot 10

 protected:
  ~IKIVErrorMessage() = default;
};

class IKIVErrorBuilder : public IKIVInterface {
 public:
  virtual void SetError(uint32 error_class, const char* module, uint32 code) = 0;  // slot 3
  virtual void SetErrorClass(uint32 error_class) = 0;                // slot 4
  virtual void SetErrorCode(uint32 code) = 0;                        // slot 5
  virtual void AddArgument(const char* text) = 0;                    // slot 6
  virtual void AddUnsignedArgument(uint64 value) = 0;                // slot 7
  virtual void ClearArguments() = 0;                                 // slot 8
  virtual void SetCause(IKIVErrorMessage* cause) = 0;                // slot 9
  // The error built so far, with a new reference.
  virtual bool GetError(IKIVErrorMessage** out) = 0;                 // slot 10
  // Makes the built error the calling thread's last error.
  virtual void Commit() = 0;                                         // slot 11

 protected:
  ~IKIVErrorBuilder() = default;
};

// Sets the calling thread's last error. Arguments after the last non-null one
// are ignored; pass null for the rest.
KIV_API void kivSetLastError(uint32 error_class, const char* module, uint32 code,
                             const char* a1 = nullptr, const char* a2 = nullptr,
                             const char* a3 = nullptr, const char* a4 = nullptr,
                             const char* a5 = nullptr, const char* a6 = nullptr,
                             const char* a7 = nullptr, const char* a8 = nullptr,
                             const char* a9 = nullptr, const char* a10 = nullptr,
                             const char* a11 = nullptr, const char* a12 = nullptr);
// Replaces the calling thread's last error with `error` (null clears it).
KIV_API void kivSetLastErrorObject(IKIVErrorMessage* error);
// The calling thread's last error with a new reference; false when none.
KIV_API bool kivGetLastError(IKIVErrorMessage** out);
KIV_API void kivClearLastError();
KIV_API bool create_IKIVErrorBuilder(IKIVErrorBuilder** out);

// Formats message `code` of `module` with `%1`...`%12` replaced by `args`.
// False (text empty) when the module's table has no such entry.
KIV_API bool kivFormatMessage(const char* module, uint32 code, const char* const* args, uint32 argc,
                              kivString& text);

// Keeps the calling thread's last error across the calls made in its scope.
class KIV_API kivSaveErrorInfo {
 public:
  kivSaveErrorInfo();
  ~kivSaveErrorInfo();
  kivSaveErrorInfo(const kivSaveErrorInfo&) = delete;
  kivSaveErrorInfo& operator=(const kivSaveErrorInfo&) = delete;

 private:
  IKIVErrorMessage* m_saved;
};
