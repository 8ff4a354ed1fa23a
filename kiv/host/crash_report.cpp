// The fatal-signal handler: one line on standard error, then the signal
// again with its default action.
//
// Everything the handler touches is prepared at install time: the program
// name is copied into static storage, backtrace() is called once so that
// the unwinder library is loaded, and each thread that asks gets an
// alternate signal stack (a stack overflow leaves no stack to run on). In
// the handler only async-signal-safe calls are made: write, syscall
// (gettid), sigaction, raise, and backtrace, whose unwinder is already
// loaded.
#include "kiv/host/crash_report.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

constinit thread_local kivCallMarker t_kivCall __attribute__((tls_model("initial-exec")));

namespace kiv {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 48;
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr size_t kLineBytes = 2048;

char g_program[64] = "process";

// Appends to a fixed buffer, keeping room for the final newline.
class LineBuffer {
 public:
  LineBuffer(char* out, size_t size) : m_out(out), m_size(size) {}
  void Text(const char* text) {
    if (text == nullptr) text = "?";
    for (; *text != '\0'; ++text) Char(*text);
  }
  // Text that came from a component: control bytes are not written as they
  // are, so a name cannot break the line.
  void Name(const char* text) {
    if (text == nullptr) text = "?";
    for (; *text != '\0'; ++text) Char(static_cast<unsigned char>(*text) < 0x20 ? '?' : *text);
  }
  void Char(char c) {
    if (m_size >= 2 && m_length < m_size - 2) m_out[m_length++] = c;
  }
  void Hex(unsigned long value) {
    char digits[2 * sizeof value];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[value & 0xf];
      value >>= 4;
    } while (value != 0);
    Text("0x");
    while (n > 0) Char(digits[--n]);
  }
  void Decimal(long value) {
    if (value < 0) {
      Char('-');
      value = -value;
    }
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    while (n > 0) Char(digits[--n]);
  }
  size_t Finish() {
    if (m_size == 0) return 0;
    m_out[m_length++] = '\n';
    return m_length;
  }

 private:
  char* m_out;
  size_t m_size;
  size_t m_length = 0;
};

const char* SignalName(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return nullptr;
  }
}

void WriteAll(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(STDERR_FILENO, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void OnFatalSignal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  char line[kLineBytes];
  const bool has_address = signal != SIGABRT && info != nullptr;
  const kivCallMarker::sample_t call = t_kivCall.Sample();
  const size_t n = FormatCrashLine(line, sizeof line, g_program, signal, has_address ? info->si_addr : nullptr,
                                   static_cast<long>(::syscall(SYS_gettid)), call.site, call.operation, frames, count);
  WriteAll(line, n);
  // The default action again: for a fault the instruction faults anew when
  // the handler returns, for a raised signal the raise below takes effect
  // once the handler has returned and unblocked it.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(signal, &dfl, nullptr);
  if (info == nullptr || info->si_code <= 0 || signal == SIGABRT) ::raise(signal);
  errno = saved_errno;
}

// The alternate stack of one thread, released when the thread ends.
struct AltStack {
  void* memory = nullptr;
  ~AltStack() {
    if (memory == nullptr) return;
    stack_t off;
    std::memset(&off, 0, sizeof off);
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(memory, kAltStackBytes);
  }
};

thread_local AltStack t_alt_stack;

}  // namespace

size_t FormatCrashLine(char* out, size_t size, const char* program, int signal, const void* address, long thread,
                       const kivCallSite* site, const char* operation, void* const* frames, int frame_count) {
  LineBuffer line(out, size);
  line.Text(program);
  line.Text(": fatal signal ");
  const char* name = SignalName(signal);
  if (name != nullptr) {
    line.Text(name);
  } else {
    line.Text("number ");
    line.Decimal(signal);
  }
  if (address != nullptr || signal == SIGSEGV || signal == SIGBUS) {
    line.Text(" (address ");
    line.Hex(reinterpret_cast<unsigned long>(address));
    line.Char(')');
  }
  line.Text(" in thread ");
  line.Decimal(thread);
  if (site != nullptr) {
    line.Text(" while calling ");
    line.Name(operation);
    line.Text(" of ");
    line.Name(site->component);
    line.Text(" (module ");
    line.Name(site->module_file);
    line.Char(')');
  }
  line.Text("; backtrace:");
  for (int i = 0; i < frame_count; ++i) {
    line.Char(' ');
    line.Hex(reinterpret_cast<unsigned long>(frames[i]));
  }
  return line.Finish();
}

}  // namespace kiv

bool kivCrashReportPrepareThread() {
  if (kiv::t_alt_stack.memory != nullptr) return true;
  void* memory = ::mmap(nullptr, kiv::kAltStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  stack_t stack;
  std::memset(&stack, 0, sizeof stack);
  stack.ss_sp = memory;
  stack.ss_size = kiv::kAltStackBytes;
  if (::sigaltstack(&stack, nullptr) != 0) {
    ::munmap(memory, kiv::kAltStackBytes);
    return false;
  }
  kiv::t_alt_stack.memory = memory;
  return true;
}

bool kivInstallCrashReport(const char* program) {
  if (program != nullptr) {
    std::strncpy(kiv::g_program, program, sizeof kiv::g_program - 1);
    kiv::g_program[sizeof kiv::g_program - 1] = '\0';
  }
  // The first call loads the unwinder; the handler must not be the first.
  void* frames[2];
  ::backtrace(frames, 2);
  kivCrashReportPrepareThread();
  bool ok = true;
  for (int signal : kiv::kSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = &kiv::OnFatalSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    // A second fatal signal while the line is written waits for it.
    for (int other : kiv::kSignals) sigaddset(&action.sa_mask, other);
    if (::sigaction(signal, &action, nullptr) != 0) ok = false;
  }
  return ok;
}
