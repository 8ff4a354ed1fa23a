// Writes of the kova tool to the kova-source endpoint: one record per
// container, attribute, alert or drop-action request, parsed from the
// command line or from a `kova publish` input line, and sent through an IPC
// client. Used from the tool's single thread.
//
// Publish line grammar (tokens as text.h describes; blank lines and lines
// starting with '#' are ignored):
//   set [--string|--int|--uint|--bool|--double] PATH NAME VALUE...
//   unset PATH NAME
//   mkdir PATH
//   rmdir PATH
//   alert SEVERITY TEXT...
//   drop-container PATH
//   drop-attribute PATH NAME
// VALUE and TEXT are the rest of the line, its tokens joined by one space.
#pragma once

#include <string>
#include <string_view>

#include "system/kiv_ipc_client.h"
#include "system/kova_alert.h"
#include "tools/kova/value.h"

namespace kova_tool {

struct SourceWrite {
  enum class Kind {
    kSet,
    kUnset,
    kMkdir,
    kRmdir,
    kAlert,
    kDropContainer,
    kDropAttribute,
  };
  Kind kind = Kind::kSet;
  std::string path;
  std::string name;
  Ref<IKIVVariant> value;  // kSet
  Ref<IKOVAAlert> alert;   // kAlert
};

// A new alert object with severity, origin and text set (its id and time
// are the component's own); null with `error` set on failure.
Ref<IKOVAAlert> NewAlert(uint32 severity, std::string_view origin, std::string_view text, std::string& error);

// Checks and normalises the path of a write: containers to create or delete
// need a non-empty path (the root cannot be deleted), attributes a
// non-empty name. False with `error` set.
bool ValidateWrite(SourceWrite& write, std::string& error);

enum class LineResult { kWrite, kSkip, kError };

// Parses one publish line. kSkip for blank and comment lines; kError with
// `error` describing the fault (without the line number).
LineResult ParsePublishLine(std::string_view line, std::string_view alert_origin, SourceWrite& write,
                            std::string& error);

// Queues the write's packet on `client`; false when the client failed.
bool SendWrite(kivIpcClient& client, const SourceWrite& write);

}  // namespace kova_tool
