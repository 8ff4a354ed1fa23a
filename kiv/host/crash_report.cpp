// The fatal-signal handler: one line on standard error, then the signal
// again with its default action.
//
// Everything the handler touches is prepared at install time: the program
// name is copied into static storage, backtrace() is called once so that
// the unwinder library is loaded, and each thread that asks gets an
// alternate signal stack (a stack overflow leaves no stack to run on), and
// the table of loaded objects that return addresses are told by is made
// at install and again once the host has loaded the modules. In the handler only
// async-signal-safe calls are made: write, syscall (gettid), sigaction,
// raise, and backtrace, whose unwinder is already loaded.
#include "kiv/host/crash_report.h"

#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

constinit thread_local kivCallMarker t_kivCall __attribute__((tls_model("initial-exec")));

namespace kiv {

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
constexpr int kMaxFrames = 48;
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr size_t kLineBytes = 2048;

char g_program[64] = "process";

// The executable segments of the loaded objects, in two tables: a refresh
// fills the one not in use and then publishes it, so the handler always
// reads a whole table.
struct LoadedObject {
  uintptr_t start;
  uintptr_t end;
  uintptr_t base;  // what offsets are counted from (the object's load bias)
  char name[64];   // the file's base name
};
struct ObjectTable {
  int count;
  LoadedObject objects[256];
};
ObjectTable g_tables[2];
std::atomic<int> g_table{-1};
std::mutex g_refresh;  // serialises refreshes (never taken by the handler)

// Copies `text` into `out`, cut to fit, always terminated.
void CopyName(char* out, size_t size, const char* text) {
  size_t i = 0;
  for (; text[i] != '\0' && i + 1 < size; ++i) out[i] = text[i];
  out[i] = '\0';
}

const char* BaseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash != nullptr ? slash + 1 : path;
}

int AddObject(struct dl_phdr_info* info, size_t, void* data) {
  auto* table = static_cast<ObjectTable*>(data);
  const char* name = info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' ? BaseName(info->dlpi_name) : nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info->dlpi_phdr[i];
    if (segment.p_type != PT_LOAD || (segment.p_flags & PF_X) == 0) continue;
    if (table->count == static_cast<int>(sizeof table->objects / sizeof table->objects[0])) return 1;
    LoadedObject& object = table->objects[table->count++];
    object.base = info->dlpi_addr;
    object.start = info->dlpi_addr + segment.p_vaddr;
    object.end = object.start + segment.p_memsz;
    CopyName(object.name, sizeof object.name, name != nullptr ? name : g_program);
  }
  return 0;
}

bool FindObject(const void* address, const char** object, unsigned long* offset) {
  const int current = g_table.load(std::memory_order_acquire);
  if (current < 0) return false;
  const ObjectTable& table = g_tables[current];
  const auto pc = reinterpret_cast<uintptr_t>(address);
  for (int i = 0; i < table.count; ++i) {
    if (pc >= table.objects[i].start && pc < table.objects[i].end) {
      *object = table.objects[i].name;
      *offset = pc - table.objects[i].base;
      return true;
    }
  }
  return false;
}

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
                                   static_cast<long>(::syscall(SYS_gettid)), call.site, call.operation, frames, count,
                                   &FindObject);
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

void CrashReportNoteLoadedObjects() {
  std::lock_guard<std::mutex> lock(g_refresh);
  const int next = g_table.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  g_tables[next].count = 0;
  ::dl_iterate_phdr(&AddObject, &g_tables[next]);
  g_table.store(next, std::memory_order_release);
}

size_t FormatCrashLine(char* out, size_t size, const char* program, int signal, const void* address, long thread,
                       const kivCallSite* site, const char* operation, void* const* frames, int frame_count,
                       CrashAddressLookup lookup) {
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
    const char* object = nullptr;
    unsigned long offset = 0;
    if (lookup != nullptr && lookup(frames[i], &object, &offset)) {
      line.Name(object);
      line.Char('+');
      line.Hex(offset);
    } else {
      line.Hex(reinterpret_cast<unsigned long>(frames[i]));
    }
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
  if (program != nullptr) kiv::CopyName(kiv::g_program, sizeof kiv::g_program, program);
  // The first call loads the unwinder; the handler must not be the first.
  void* frames[2];
  ::backtrace(frames, 2);
  kiv::CrashReportNoteLoadedObjects();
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
