// Errors the IPC client reports itself (as opposed to those a server sent):
// could not connect, connection closed, and the framework's protocol codes,
// each with a readable text even where no message table is installed.
// Pure functions, safe on any thread.
#pragma once

#include <initializer_list>
#include <string_view>

#include "system/kiv_ipc_client.h"

namespace kiv::ipc {

inline constexpr uint32 kErrCannotConnect = 32;    // "Cannot connect to %1: %2"
inline constexpr uint32 kErrConnectionClosed = 33;  // "Connection to %1 closed: %2"

kivIpcError MakeClientError(uint32 error_class, uint32 code, std::initializer_list<std::string_view> args,
                            std::string_view text);
// Class 2, module "kiv", `code`: its text, then ": detail" when given.
kivIpcError MakeProtocolError(uint32 code, std::string_view detail = {});
kivIpcError CannotConnectError(std::string_view address, std::string_view reason);
// "Connection to ADDRESS closed: REASON", with `cause` when given.
kivIpcError ConnectionClosedError(std::string_view address, std::string_view reason,
                                  const kivIpcError* cause = nullptr);
// The same with `cause`'s text as the reason, taking `cause` over.
kivIpcError ConnectionClosedError(std::string_view address, kivIpcError&& cause);
// Makes `error` (with its causes) the thread's last error; nothing when unset.
void SetLastError(const kivIpcError& error);

}  // namespace kiv::ipc
