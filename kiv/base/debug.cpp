// Tracing: code registry, pattern filter and line formatting.
//
// Codes are small integers indexing a fixed table, so the enabled test of a
// line is one relaxed atomic load. A line is assembled in a thread-local
// buffer and handed whole to each destination's TraceOutput, whose writer
// thread writes it, so lines from several threads never interleave and no
// tracing thread waits for output.
#include <fnmatch.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include <fcntl.h>

#include "kiv/base/trace_output.h"
#include "system/kiv_debug.h"

namespace {

// Turns trace calls into stamped, escaped lines for standard error, a trace file and a test
// observer. A call passes if its code is enabled or its format starts like an outcome; it is then
// formatted in per-thread buffers and delivered under the registry mutex. Allocating a code or
// changing the patterns recomputes the enabled flags that callers read without a lock. Scope
// objects write Enter and Exit lines and drive the indentation through a per-thread depth, while
// kivDebugWriteLine skips codes, filter and stamp.
constexpr uint32 kMaxCodes = 4096;
constexpr size_t kQueueBytes = 1 << 20;               // per destination
constexpr std::chrono::milliseconds kExitWait{1000};  // for queued lines at exit

// The mutex guards every member but the atomic to_stderr. A name's index is its code, so names may
// only be appended. Outputs are never deleted here, which lets kivDebugFlush and
// kivDebugDroppedLines use copied pointers after unlocking.
struct Registry {
  std::mutex mutex;
  std::vector<std::string> names{std::string("kiv")};  // code 0: unnamed
  std::vector<std::string> patterns;
  std::atomic<bool> to_stderr{true};
  kivDebugObserver observer = nullptr;
  void* observer_user = nullptr;
  kiv::TraceOutput* err = nullptr;   // standard error, made by the first line
  kiv::TraceOutput* file = nullptr;  // the trace file
  std::vector<kiv::TraceOutput*> retired;  // earlier trace files, kept valid
};

void FlushAtExit() { kivDebugFlush(static_cast<uint32>(kExitWait.count())); }

// Whether each code writes every line: read on every trace call, so it is
// constant-initialised here rather than reached through the registry's
// guarded construction. Written under the registry's mutex.
std::atomic<bool> g_enabled[kMaxCodes] = {};

Registry& registry() {
  // Never destroyed: traces may run during exit.
  static Registry* r = [] {
    // Registered on first use of the registry, so a process that never traces has nothing to flush
    // at exit.
    std::atexit(&FlushAtExit);
    return new Registry;
  }();
  return *r;
}

// The standard error output; r.mutex held.
kiv::TraceOutput& StderrOutput(Registry& r) {
  // The journal test runs once, when the output is made; redirecting descriptor 2 later does not
  // repeat it.
  if (r.err == nullptr) r.err = new kiv::TraceOutput(2, false, kiv::TraceOutput::IsJournalStream(2), kQueueBytes);
  return *r.err;
}

// With no flags, * also matches full stops and slashes: "kiv.*" matches "kiv.ipc.frame" but not
// "kiv". An empty list matches nothing, so codes start disabled.
bool Matches(const std::vector<std::string>& patterns, const std::string& name) {
  for (const auto& p : patterns) {
    if (fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
  }
  return false;
}

// Callers pass the format, not the finished text: "ERROR %s" gets through a disabled code, but
// "%s" with an argument starting with ERROR does not.
bool IsOutcomeText(const char* text) {
  if (text == nullptr) return false;
  return std::strncmp(text, "FAIL", 4) == 0 || std::strncmp(text, "ERROR", 5) == 0 ||
         std::strncmp(text, "WARNING:", 8) == 0;
}

thread_local int t_depth = 0;

long ThreadId() {
  thread_local long id = static_cast<long>(::syscall(SYS_gettid));
  return id;
}

// The steady clock keeps scope durations right when the wall clock is set; the line stamps use the
// system clock instead.
uint64 NowNs() {
  return static_cast<uint64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Appends `text` with control bytes and invalid UTF-8 escaped as \xNN.
void AppendEscaped(std::string& out, const char* text, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  };
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    // Newlines and tabs are escaped too (a newline becomes \x0a), so one message cannot pass for
    // several lines.
    if (c < 0x20 || c == 0x7f) {
      escape(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    size_t len = 0;
    uint32 min = 0;
    // The lead byte gives the length and the smallest code point that needs it. A stray
    // continuation byte or 0xf8 and above leaves the length 0 and is rejected below.
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      min = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      min = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      min = 0x10000;
    }
    // The length test comes first so that a sequence cut off at the end is never read past n.
    bool ok = len != 0 && i + len <= n;
    // The mask keeps the lead byte's payload bits: 0x1f, 0x0f or 0x07 for lengths 2, 3 and 4. For
    // E2 82 AC the value goes 0x2, 0x82, 0x20ac.
    uint32 cp = len == 0 ? 0 : (c & (0x7f >> len));
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (s[i + k] & 0x3f);
    }
    // Rejects overlong forms (C0 80 gives 0, below 0x80), values past the Unicode range and
    // surrogates.
    if (ok && (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))) ok = false;
    // Only the lead byte is escaped and the scan resumes at the next one, so a valid character
    // right after a broken sequence survives.
    if (!ok) {
      escape(c);
      ++i;
      continue;
    }
    out.append(text + i, len);
    i += len;
  }
}

// Formats and writes one line; `text` is already formatted.
void Emit(uint32 code, const char* text, size_t n) {
  Registry& r = registry();
  thread_local std::string line;
  line.clear();

  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  const std::time_t secs = static_cast<std::time_t>(us / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ %ld ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000), ThreadId());
  line += stamp;
  {
    // The lock covers only the name lookup, since a new code may reallocate the vector; escaping
    // then runs unlocked.
    std::lock_guard<std::mutex> lock(r.mutex);
    line += code < r.names.size() ? r.names[code] : std::string("kiv");
  }
  line += ": ";
  // Indentation stops growing at 32 levels, or 64 spaces, however deep the scopes nest.
  for (int i = 0; i < t_depth && i < 32; ++i) line += "  ";
  const size_t text_start = line.size();
  AppendEscaped(line, text, n);
  line += '\n';

  const int priority = kiv::TraceOutput::PriorityOf(std::string_view(text, n), 7);
  // One lock around all destinations gives them the same line order. The observer runs with it
  // held, so it must not trace or call other functions that take this mutex: it is not recursive.
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.observer != nullptr) {
    std::string plain(line, text_start, line.size() - text_start - 1);
    r.observer(r.observer_user, code, plain.c_str());
  }
  if (r.to_stderr.load(std::memory_order_relaxed)) StderrOutput(r).Push(line, priority);
  if (r.file != nullptr) r.file->Push(line, priority);
}

// Backs `n` off so that text[0, n) does not end inside a UTF-8 sequence.
size_t CharacterBoundary(const char* text, size_t n) {
  size_t k = n;
  while (k > 0 && n - k < 3 && (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80) --k;
  return (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80 ? n : k;
}

// The 48 spare bytes hold the cut mark: 4 for "...(", at most 20 digits, 7 for " bytes)" and the
// terminator make 32.
constexpr size_t kTextBuffer = kKivDebugMaxTextBytes + 48;

// Formats into `text` (kTextBuffer bytes) at most the longest text a line
// may carry: text beyond it is never copied, however long the arguments
// are, and a cut text ends in "...(N bytes)". Its length, or -1.
long FormatCapped(char* text, const char* format, va_list args) {
  // The return value is the full length the text would have had, even when cut; it both reveals
  // the cut and supplies the N in the mark.
  const int n = std::vsnprintf(text, kKivDebugMaxTextBytes + 1, format, args);
  if (n < 0) return -1;
  size_t length = static_cast<size_t>(n);
  if (length > kKivDebugMaxTextBytes) {
    length = CharacterBoundary(text, kKivDebugMaxTextBytes);
    length += static_cast<size_t>(
        std::snprintf(text + length, kTextBuffer - length, "...(%zu bytes)", static_cast<size_t>(n)));
  }
  return static_cast<long>(length);
}

void EmitFormatted(uint32 code, const char* format, va_list args) {
  thread_local char text[kTextBuffer];
  const long n = FormatCapped(text, format, args);
  if (n >= 0) Emit(code, text, static_cast<size_t>(n));
}

}  // namespace

uint32 kivDebugAllocateCode(const char* name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  const std::string key = name == nullptr ? std::string() : std::string(name);
  // The search starts at 1, so asking for "kiv" never yields the unnamed code 0. Equal names share
  // one code, and a null name counts as the empty one.
  for (size_t i = 1; i < r.names.size(); ++i) {
    if (r.names[i] == key) return static_cast<uint32>(i);
  }
  // A full table, with codes 0 to 4095 in use, sends further names to code 0, whose lines appear
  // under "kiv".
  if (r.names.size() >= kMaxCodes) return 0;
  r.names.push_back(key);
  const uint32 code = static_cast<uint32>(r.names.size() - 1);
  g_enabled[code].store(Matches(r.patterns, key), std::memory_order_relaxed);
  return code;
}

bool kivDebugEnabled(uint32 code) {
  return code < kMaxCodes && g_enabled[code].load(std::memory_order_relaxed);
}

void kivDebugV(uint32 code, const char* format, va_list args) {
  if (format == nullptr) return;
  if (!kivDebugEnabled(code) && !IsOutcomeText(format)) return;
  EmitFormatted(code, format, args);
}

void kivDebug(uint32 code, const char* format, ...) {
  if (format == nullptr) return;
  // Tested before any formatting, so a suppressed line costs one load and a few prefix
  // comparisons.
  if (!kivDebugEnabled(code) && !IsOutcomeText(format)) return;
  va_list args;
  va_start(args, format);
  EmitFormatted(code, format, args);
  va_end(args);
}

// Replaces the whole filter: " kiv.*, ,kova" leaves "kiv.*" and "kova", and null or blank text
// disables every code. Outcome lines still come through.
void kivDebugSetPatterns(const char* patterns) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.patterns.clear();
  std::string all = patterns == nullptr ? std::string() : std::string(patterns);
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find(',', start);
    if (end == std::string::npos) end = all.size();
    std::string p = all.substr(start, end - start);
    const size_t a = p.find_first_not_of(" \t");
    const size_t b = p.find_last_not_of(" \t");
    if (a != std::string::npos) r.patterns.push_back(p.substr(a, b - a + 1));
    start = end + 1;
  }
  for (size_t i = 0; i < r.names.size() && i < kMaxCodes; ++i) {
    g_enabled[i].store(Matches(r.patterns, r.names[i]), std::memory_order_relaxed);
  }
}

bool kivDebugSetFile(const char* path) {
  Registry& r = registry();
  int fd = -1;
  if (path != nullptr && *path != '\0') {
    // Opened before the lock and before the old file is touched, so a failed open leaves tracing
    // as it was.
    fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) return false;
  }
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.file != nullptr) {
    // Lines are pushed under this same mutex, so none can reach the old output once it is retired.
    r.file->Retire();
    r.retired.push_back(r.file);
  }
  r.file = fd < 0 ? nullptr : new kiv::TraceOutput(fd, true, false, kQueueBytes);
  return true;
}

void kivDebugSetStderr(bool enabled) { registry().to_stderr.store(enabled, std::memory_order_relaxed); }

bool kivDebugFlush(uint32 timeout_ms) {
  Registry& r = registry();
  kiv::TraceOutput* outputs[2];
  {
    // Only the pointers are taken under the lock; waiting with it held would block every tracing
    // thread.
    std::lock_guard<std::mutex> lock(r.mutex);
    outputs[0] = r.err;
    outputs[1] = r.file;
  }
  // Both outputs share one deadline: of 1000 ms, a first flush that takes 700 leaves 300 for the
  // second.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool all = true;
  for (kiv::TraceOutput* out : outputs) {
    if (out == nullptr) continue;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Flush stands before the && so that the second output is still flushed after the first timed
    // out.
    all = out->Flush(std::max(left, std::chrono::milliseconds(0))) && all;
  }
  return all;
}

// Writes to standard error even when kivDebugSetStderr turned traces off there. Null gives an
// empty line, and text over the limit is cut with no byte count added.
void kivDebugWriteLine(int priority, const char* text) {
  Registry& r = registry();
  thread_local std::string line;
  line.clear();
  const char* t = text == nullptr ? "" : text;
  const size_t n = std::strlen(t);
  AppendEscaped(line, t, std::min(n, kKivDebugMaxTextBytes));
  line += '\n';
  std::lock_guard<std::mutex> lock(r.mutex);
  StderrOutput(r).Push(line, priority);
}

// Adds up the current outputs only; a trace file that was replaced no longer counts.
uint64 kivDebugDroppedLines() {
  Registry& r = registry();
  kiv::TraceOutput* outputs[2];
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    outputs[0] = r.err;
    outputs[1] = r.file;
  }
  uint64 dropped = 0;
  for (kiv::TraceOutput* out : outputs) {
    if (out != nullptr) dropped += out->Dropped();
  }
  return dropped;
}

// The observer is called under this mutex, so once this returns the previous one is neither
// running nor called again.
void TEST_kivDebugSetObserver(kivDebugObserver observer, void* user) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.observer = observer;
  r.observer_user = user;
}

kivDebugSeq::kivDebugSeq(uint32 code, const char* name) : m_code(code), m_name(name), m_start_ns(0) {
  // A start time of 0 marks a scope whose entry was not traced; the destructor then does nothing.
  if (!kivDebugEnabled(code)) return;
  kivDebug(code, "Enter %s", name);
  // Raised after the Enter line and lowered before the Exit line, so both stand at the same indent
  // with the scope's own lines one level deeper.
  ++t_depth;
  m_start_ns = NowNs();
}

kivDebugSeq::kivDebugSeq(uint32 code, const char* name, const char* format, ...)
    : m_code(code), m_name(name), m_start_ns(0) {
  if (!kivDebugEnabled(code)) return;
  // Uses its own string because the text becomes an argument of kivDebug, which formats into the
  // thread's shared buffer.
  std::string args(kTextBuffer, '\0');
  va_list ap;
  va_start(ap, format);
  const long n = FormatCapped(args.data(), format, ap);
  va_end(ap);
  args.resize(n < 0 ? 0 : static_cast<size_t>(n));
  kivDebug(code, "Enter %s: %s", name, args.c_str());
  ++t_depth;
  m_start_ns = NowNs();
}

kivDebugSeq::~kivDebugSeq() {
  // Goes by the entry, not the current filter, so the depth stays balanced if patterns change
  // inside the scope. The object must die on the thread that made it, as the depth is per thread.
  if (m_start_ns == 0) return;
  --t_depth;
  const uint64 us = (NowNs() - m_start_ns) / 1000;
  kivDebug(m_code, "Exit %s (%llu us)", m_name, static_cast<unsigned long long>(us));
}
