// Errors: error messages, the builder, the per-thread last error and the
// scoped saver.
#include <cstring>
#include <string>
#include <vector>

#include "kiv/base/message_table.h"
#include "system/kiv_error.h"
#include "system/template/bexSmartPointer.h"

namespace {

// Builds error messages and keeps one last error per thread. Either a builder's Commit or
// kivSetLastError fills a reference-counted message, and kivSetLastErrorObject puts it into the
// thread-local slot, which holds a reference of its own. Readable text is made only on request:
// GetText looks up a pattern by module and code and fills in the arguments, and Describe adds the
// chain of causes. The scoped saver takes the slot's message on construction and puts it back on
// destruction, so calls in between cannot change what the thread reports.
constexpr uint32 kMaxArguments = 12;

class ErrorMessage final : public kivComponent, public IKIVErrorMessage {
 public:
  ErrorMessage() { x_SetInterface("IKIVErrorMessage", static_cast<IKIVErrorMessage*>(this), nullptr); }
  KIV_COMPONENT_FORWARDING

  uint32 GetErrorClass() override { return m_class; }
  void GetModule(kivString& module) override { module = m_module; }
  uint32 GetErrorCode() override { return m_code; }
  uint32 GetArgumentCount() override { return static_cast<uint32>(m_args.size()); }
  bool GetArgument(uint32 index, kivString& text) override {
    if (index >= m_args.size()) return false;
    text = m_args[index];
    return true;
  }
  // On success the caller receives a reference of its own and must release it. Without a cause,
  // *out is set to null and the result is false.
  bool GetCause(IKIVErrorMessage** out) override {
    if (out == nullptr) return false;
    *out = m_cause.IsAttached() ? m_cause.AddRef() : nullptr;
    return *out != nullptr;
  }
  void GetText(kivString& text) override {
    // The array has no bounds check of its own. It relies on AddArgument and kivSetLastError never
    // storing more than kMaxArguments entries.
    const char* argv[kMaxArguments];
    for (size_t i = 0; i < m_args.size(); ++i) argv[i] = m_args[i].c_str();
    kivFormatMessage(m_module.c_str(), m_code, argv, static_cast<uint32>(m_args.size()), text);
  }
  // With a pattern in the table the result is "module code: text". Without one the arguments are
  // listed raw, so nothing is lost: module "net", code 5 and arguments "a" and "b" give "net 5 (a,
  // b)". A cause is appended by recursion, one nested "(cause: ...)" for each link of the chain.
  void Describe(kivString& text) override {
    kivString body;
    GetText(body);
    text.Printf("%s %u", m_module.c_str(), m_code);
    if (!body.IsEmpty()) {
      text.AppendString(": ");
      text.AppendString(body.c_str());
    } else if (!m_args.empty()) {
      text.AppendString(" (");
      for (size_t i = 0; i < m_args.size(); ++i) {
        if (i) text.AppendString(", ");
        text.AppendString(m_args[i].c_str());
      }
      text.AppendString(")");
    }
    if (m_cause.IsAttached()) {
      kivString cause;
      m_cause->Describe(cause);
      text.AppendString(" (cause: ");
      text.AppendString(cause.c_str());
      text.AppendString(")");
    }
  }

  uint32 m_class = 0;
  kivString m_module;
  uint32 m_code = 0;
  std::vector<kivString> m_args;
  bexSmartPointer<IKIVErrorMessage> m_cause;
};

class ErrorBuilder final : public kivComponent, public IKIVErrorBuilder {
 public:
  ErrorBuilder() { x_SetInterface("IKIVErrorBuilder", static_cast<IKIVErrorBuilder*>(this), nullptr); }
  KIV_COMPONENT_FORWARDING

  void SetError(uint32 error_class, const char* module, uint32 code) override {
    m_class = error_class;
    m_module.Set(module);
    m_code = code;
  }
  void SetErrorClass(uint32 error_class) override { m_class = error_class; }
  void SetErrorCode(uint32 code) override { m_code = code; }
  void AddArgument(const char* text) override {
    // Arguments past the twelfth are dropped silently, which keeps GetText's fixed array large
    // enough.
    if (m_args.size() < kMaxArguments) m_args.emplace_back(text);
  }
  void AddUnsignedArgument(uint64 value) override {
    kivString s;
    s.Printf("%llu", static_cast<unsigned long long>(value));
    AddArgument(s.c_str());
  }
  void ClearArguments() override { m_args.clear(); }
  void SetCause(IKIVErrorMessage* cause) override {
    if (cause == nullptr) {
      m_cause.Clear();
    } else {
      m_cause.Attach(cause);
    }
  }
  // The message is a snapshot: the builder keeps its fields, so it can be changed and used again
  // without touching messages already handed out. The caller owns the returned reference.
  bool GetError(IKIVErrorMessage** out) override {
    if (out == nullptr) return false;
    auto* e = new ErrorMessage;
    e->m_class = m_class;
    e->m_module = m_module;
    e->m_code = m_code;
    e->m_args = m_args;
    if (m_cause.IsAttached()) e->m_cause.Attach(m_cause.get());
    *out = e;
    return true;
  }
  void Commit() override {
    IKIVErrorMessage* e = nullptr;
    GetError(&e);
    kivSetLastErrorObject(e);
    // The slot took its own reference, so the one from GetError is given back here.
    e->Release();
  }

 private:
  uint32 m_class = 0;
  kivString m_module;
  uint32 m_code = 0;
  std::vector<kivString> m_args;
  bexSmartPointer<IKIVErrorMessage> m_cause;
};

// The thread's last error. Released when the thread ends.
struct LastError {
  IKIVErrorMessage* error = nullptr;
  ~LastError() {
    if (error != nullptr) error->Release();
  }
};
thread_local LastError t_last;

}  // namespace

void kivSetLastError(uint32 error_class, const char* module, uint32 code, const char* a1, const char* a2,
                     const char* a3, const char* a4, const char* a5, const char* a6, const char* a7,
                     const char* a8, const char* a9, const char* a10, const char* a11, const char* a12) {
  auto* e = new ErrorMessage;
  e->m_class = error_class;
  e->m_module.Set(module);
  e->m_code = code;
  const char* args[kMaxArguments] = {a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12};
  uint32 count = 0;
  for (uint32 i = 0; i < kMaxArguments; ++i) {
    // Counts up to the last non-null argument instead of stopping at the first null. With a1 and
    // a3 given and a2 null, count is 3, so "%3" in the pattern still means a3.
    if (args[i] != nullptr) count = i + 1;
  }
  for (uint32 i = 0; i < count; ++i) e->m_args.emplace_back(args[i]);
  kivSetLastErrorObject(e);
  e->Release();
}

// The new reference is taken before the old one is released, because both may be the same object,
// as when a saver restores an unchanged error. The slot is also updated before Release, which may
// destroy the old message. Null clears the slot.
void kivSetLastErrorObject(IKIVErrorMessage* error) {
  if (error != nullptr) error->AddRef();
  IKIVErrorMessage* old = t_last.error;
  t_last.error = error;
  if (old != nullptr) old->Release();
}

// Hands out an additional reference that the caller must release; the slot keeps its own.
bool kivGetLastError(IKIVErrorMessage** out) {
  if (out == nullptr) return false;
  *out = t_last.error;
  if (*out == nullptr) return false;
  (*out)->AddRef();
  return true;
}

void kivClearLastError() { kivSetLastErrorObject(nullptr); }

bool create_IKIVErrorBuilder(IKIVErrorBuilder** out) {
  if (out == nullptr) return false;
  *out = new ErrorBuilder;
  return true;
}

// Expands "%1" to "%12" in the pattern. The text is emptied first, so a failed lookup leaves it
// empty, which Describe relies on to detect a missing pattern.
bool kivFormatMessage(const char* module, uint32 code, const char* const* args, uint32 argc, kivString& text) {
  text.Empty();
  std::string pattern;
  if (!kiv::LookupTableEntry("messages", module, code, pattern)) return false;
  std::string& out = text.str();
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // A '%' not followed by 1 to 9 is copied as it is, so "%%1" gives a percent sign and then the
    // first argument.
    if (c == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      uint32 n = static_cast<uint32>(pattern[i + 1] - '0');
      size_t used = 1;
      // Two digits are taken only for 10 to 12: "%12" is argument 12, but "%13" is argument 1
      // followed by the character 3.
      if (n == 1 && i + 2 < pattern.size() && pattern[i + 2] >= '0' && pattern[i + 2] <= '2') {
        n = 10 + static_cast<uint32>(pattern[i + 2] - '0');
        used = 2;
      }
      // A placeholder without an argument disappears from the text; it is not an error.
      if (n <= argc && args[n - 1] != nullptr) out += args[n - 1];
      i += used;
      continue;
    }
    out += c;
  }
  return true;
}

kivSaveErrorInfo::kivSaveErrorInfo() : m_saved(nullptr) { kivGetLastError(&m_saved); }

kivSaveErrorInfo::~kivSaveErrorInfo() {
  // When there was no error at construction, m_saved is null and this clears whatever was set
  // since.
  kivSetLastErrorObject(m_saved);
  if (m_saved != nullptr) m_saved->Release();
}
