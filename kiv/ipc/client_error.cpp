// kivIpcError: the wire form of an error, and its conversions to and from
// the framework's error objects.
#include <string>

#include "kiv/ipc/client_errors.h"
#include "kiv/ipc/frame.h"
#include "system/kiv_error.h"
#include "system/kiv_ipc_client.h"
#include "system/template/bexSmartPointer.h"

namespace {

// Converts kivIpcError to and from the framework's message objects, renders it as text and builds
// the errors that the client itself raises. An error owns a chain of causes, and the code that
// walks or converts a chain stops at kMaxErrorDepth. MakeClientError fills the common fields, and
// the protocol, connect and closed variants add their wording and cause. SetLastError then
// publishes an error for the thread, going through a message object only when there is a cause to
// link.
kivString TextOf(const kivIpcError& error) {
  if (!error.text.IsEmpty()) return error.text;
  kivString text;
  const char* argv[kiv::ipc::kMaxErrorArguments] = {};
  uint32 argc = 0;
  for (const kivString& arg : error.arguments) {
    if (argc == kiv::ipc::kMaxErrorArguments) break;
    argv[argc++] = arg.c_str();
  }
  if (kivFormatMessage(error.module.c_str(), error.code, argv, argc, text) && !text.IsEmpty()) {
    return text;
  }
  // Last resort when there is neither a text nor a message for the code: the arguments are listed
  // in quotes. With x and y the result is: error 'x', 'y'. Without arguments it is just the word
  // error.
  text = "error";
  for (uint32 i = 0; i < argc; ++i) {
    text.AppendString(i == 0 ? " '" : "', '");
    text.AppendString(argv[i]);
  }
  if (argc > 0) text.AppendChar('\'');
  return text;
}

bool BuildMessage(const kivIpcError& error, uint32 depth, IKIVErrorMessage** out) {
  bexSmartPointer<IKIVErrorBuilder> builder;
  IKIVErrorBuilder* raw = nullptr;
  if (!create_IKIVErrorBuilder(&raw) || raw == nullptr) return false;
  builder.AttachNew(raw);
  builder->SetError(error.error_class, error.module.c_str(), error.code);
  for (const kivString& arg : error.arguments) builder->AddArgument(arg.c_str());
  // The depth limit bounds the recursion. A cause that is too deep or cannot be built is left out,
  // and the outer error is still produced.
  if (error.cause != nullptr && depth + 1 < kiv::ipc::kMaxErrorDepth) {
    IKIVErrorMessage* cause = nullptr;
    if (BuildMessage(*error.cause, depth + 1, &cause) && cause != nullptr) {
      builder->SetCause(cause);
      // The reference obtained from the recursive call belongs to this function and is given up
      // once the builder has been handed the cause.
      cause->Release();
    }
  }
  return builder->GetError(out);
}

void CopyMessage(IKIVErrorMessage* message, uint32 depth, kivIpcError& out) {
  out.Clear();
  out.error_class = message->GetErrorClass();
  message->GetModule(out.module);
  out.code = message->GetErrorCode();
  uint32 argc = message->GetArgumentCount();
  // Arguments beyond the limit are dropped, so a message with 15 of them keeps the first 12.
  if (argc > kiv::ipc::kMaxErrorArguments) argc = kiv::ipc::kMaxErrorArguments;
  out.arguments.resize(argc);
  for (uint32 i = 0; i < argc; ++i) message->GetArgument(i, out.arguments[i]);
  message->GetText(out.text);
  IKIVErrorMessage* cause = nullptr;
  // The message passed in stays with the caller and is not released here; only the reference that
  // GetCause returned is. The nested copy is completed before it is attached to out.
  if (depth + 1 < kiv::ipc::kMaxErrorDepth && message->GetCause(&cause) && cause != nullptr) {
    auto copy = std::make_shared<kivIpcError>();
    CopyMessage(cause, depth + 1, *copy);
    cause->Release();
    out.cause = std::move(copy);
  }
}

}  // namespace

kivString kivIpcError::Describe() const {
  kivString out;
  out.str().reserve(text.GetLength() + 64);
  const kivIpcError* e = this;
  // Walks from the outermost error inwards. Two linked errors with texts A and B, module M and
  // codes 3 and 4 give: A (M code 3); cause: B (M code 4).
  for (uint32 depth = 0; e != nullptr && depth < kiv::ipc::kMaxErrorDepth; ++depth) {
    if (depth > 0) out.AppendString("; cause: ");
    if (!e->text.IsEmpty()) {
      out.AppendString(e->text.view());  // the sender's text: no copy of it
    } else {
      out.AppendString(TextOf(*e).view());
    }
    out.AppendString(" (");
    out.AppendString(e->module.IsEmpty() ? "?" : e->module.c_str());
    out.AppendString(" code ");
    out.AppendString(std::to_string(e->code));
    out.AppendChar(')');
    e = e->cause.get();
  }
  return out;
}

bool kivIpcError::ToErrorMessage(IKIVErrorMessage** out) const {
  if (out == nullptr) return false;
  *out = nullptr;
  // An unset error yields false with the output already null. On success the caller owns the
  // message and has to release it, as SetLastError does.
  if (!IsSet()) return false;
  return BuildMessage(*this, 0, out);
}

void kivIpcError::FromErrorMessage(IKIVErrorMessage* message) {
  if (message == nullptr) {
    Clear();
    return;
  }
  CopyMessage(message, 0, *this);
}

namespace kiv::ipc {
namespace {

const char* ProtocolText(uint32 code) {
  switch (code) {
    case kErrMalformedFrame: return "Bad magic or malformed frame";
    case kErrOutOfOrder: return "Frame out of order";
    case kErrNoCommonApiLevel: return "No common API level";
    case kErrFrameTooLarge: return "Frame too large";
    case kErrIdleTimeout: return "Idle timeout";
    case kErrOutputLimit: return "Output buffer limit reached: the peer stopped reading";
  }
  // Reached for codes without a wording above, such as kErrCannotConnect and kErrConnectionClosed,
  // whose own functions below compose the text.
  return "Protocol error";
}

}  // namespace

kivIpcError MakeClientError(uint32 error_class, uint32 code, std::initializer_list<std::string_view> args,
                            std::string_view text) {
  kivIpcError e;
  e.error_class = error_class;
  e.module = kErrorModule;
  e.code = code;
  e.arguments.reserve(args.size());
  // The views are turned into strings owned by the error, so callers may pass temporaries.
  for (std::string_view a : args) e.arguments.emplace_back(a);
  e.text.Set(text);
  return e;
}

kivIpcError MakeProtocolError(uint32 code, std::string_view detail) {
  kivIpcError e = MakeClientError(kErrorClassProtocol, code, {}, ProtocolText(code));
  // The detail goes into the text only, not into the arguments. For kErrNoCommonApiLevel and
  // detail X the text is: No common API level: X. An empty detail leaves the bare wording, without
  // a colon.
  if (!detail.empty()) {
    e.text.AppendString(": ");
    e.text.AppendString(detail);
  }
  return e;
}

kivIpcError CannotConnectError(std::string_view address, std::string_view reason) {
  kivIpcError e = MakeClientError(kErrorClassProtocol, kErrCannotConnect, {address, reason}, {});
  std::string& text = e.text.str();
  // The fixed parts take exactly 20 characters, 18 before the address and 2 after it, so the text
  // is built with one reservation.
  text.reserve(20 + address.size() + reason.size());
  text.append("Cannot connect to ").append(address).append(": ").append(reason);
  return e;
}

kivIpcError ConnectionClosedError(std::string_view address, std::string_view reason, const kivIpcError* cause) {
  kivIpcError e = MakeClientError(kErrorClassProtocol, kErrConnectionClosed, {address, reason}, {});
  std::string& text = e.text.str();
  text.reserve(24 + address.size() + reason.size());
  text.append("Connection to ").append(address).append(" closed: ").append(reason);
  // The cause is copied to the heap, so the caller may pass the address of a local error, as Open
  // does.
  if (cause != nullptr) e.cause = std::make_shared<kivIpcError>(*cause);
  return e;
}

kivIpcError ConnectionClosedError(std::string_view address, kivIpcError&& cause) {
  kivIpcError e = MakeClientError(kErrorClassProtocol, kErrConnectionClosed, {address, cause.text.view()}, {});
  std::string& text = e.text.str();
  text.reserve(24 + address.size() + cause.text.GetLength());
  text.append("Connection to ").append(address).append(" closed: ").append(cause.text.view());
  // The move has to come last: the arguments and the text above are both taken from cause.text,
  // which may be empty afterwards.
  e.cause = std::make_shared<kivIpcError>(std::move(cause));
  return e;
}

void SetLastError(const kivIpcError& error) {
  // An unset error leaves the thread's last error as it was; it does not clear it.
  if (!error.IsSet()) return;
  if (error.cause == nullptr) {
    // No cause to link: the thread's error is made at once, without a builder.
    const char* a[kMaxErrorArguments] = {};
    uint32 argc = 0;
    for (const kivString& arg : error.arguments) {
      if (argc == kMaxErrorArguments) break;
      a[argc++] = arg.c_str();
    }
    // The call below spells out each element of the array, so a change of the limit must change
    // that call too. Slots without an argument stay null.
    static_assert(kMaxErrorArguments == 12, "kivSetLastError takes 12 arguments");
    kivSetLastError(error.error_class, error.module.c_str(), error.code, a[0], a[1], a[2], a[3], a[4], a[5], a[6],
                    a[7], a[8], a[9], a[10], a[11]);
    return;
  }
  IKIVErrorMessage* message = nullptr;
  if (error.ToErrorMessage(&message) && message != nullptr) {
    kivSetLastErrorObject(message);
    message->Release();
  }
}

}  // namespace kiv::ipc
