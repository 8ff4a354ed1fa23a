// The IPC client: one connection to a kovad endpoint (or any server speaking
// the framework's wire protocol), plus helpers that build the packets of the
// kova-source endpoint and decode the notifications of kova-viewer.
//
// kivIpcError is a value class (copy freely). The client is described with
// its class below.
#pragma once

#include <memory>
#include <vector>

#include "system/kiv_error.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"

// An error as it travels on the wire: what the server sent in an ERROR or
// TRANSACTION_ERROR frame, or what the client found itself (a connection
// that failed, a malformed frame). Its text is the one the sender formatted;
// when empty, Describe() formats it from the local message table if it can.
struct KIV_API kivIpcError {
  uint32 error_class = 0;  // 0: no error
  kivString module;
  uint32 code = 0;
  std::vector<kivString> arguments;
  kivString text;
  std::shared_ptr<const kivIpcError> cause;

  bool IsSet() const { return error_class != 0 || code != 0 || !module.IsEmpty(); }
  // "text (module code N)", followed by "; cause: ..." for each cause.
  kivString Describe() const;
  // The error as a framework error object (its text formatted from the local
  // tables), with one reference; false when no error is set.
  bool ToErrorMessage(IKIVErrorMessage** out) const;
  // Copies `message` and its causes; null clears the error.
  void FromErrorMessage(IKIVErrorMessage* message);
};
