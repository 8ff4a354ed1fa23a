// kivDebugCut (peer text cut for a trace line) and kivDebugLimiter (lines
// per second from one source of repeated errors).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "system/kiv_debug.h"

namespace {

// Keeps repeated or oversized trace output within bounds. One class copies text into a fixed
// buffer and marks where it was cut. The other counts lines per time window: Debug filters by
// code, asks Allow for a place in the window and only then formats, while lines refused are
// counted and reported later as one summary. The limiter's counters are shared between threads
// under its mutex.
bool IsOutcome(const char* format) {
  return std::strncmp(format, "FAIL", 4) == 0 || std::strncmp(format, "ERROR", 5) == 0 ||
         std::strncmp(format, "WARNING:", 8) == 0;
}

uint64 SteadyNs() {
  return static_cast<uint64>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

kivDebugCut::kivDebugCut(const char* text, size_t length, size_t limit) { Assign(text, length, limit); }

kivDebugCut::kivDebugCut(const char* text) { Assign(text, text == nullptr ? 0 : std::strlen(text), kDefaultLimit); }

void kivDebugCut::Assign(const char* text, size_t length, size_t limit) {
  // Caps the caller's limit, since the text goes into the fixed-size m_text.
  limit = std::min(limit, kMaxLimit);
  if (text == nullptr) length = 0;
  if (length <= limit) {
    // Copied up to the first NUL, as %s would print it.
    const size_t n = text == nullptr ? 0 : strnlen(text, length);
    std::memcpy(m_text, text == nullptr ? "" : text, n);
    m_text[n] = '\0';
    return;
  }
  // Here length exceeds limit, so text[limit] can be read. If it is a continuation byte, k moves
  // back at most three bytes to find the start of the character. With limit 5 and a two-byte
  // character at offsets 4 and 5, k becomes 4 and only four bytes are kept.
  size_t n = limit;
  // Do not end inside a UTF-8 sequence.
  size_t k = n;
  while (k > 0 && n - k < 3 && (static_cast<unsigned char>(text[k]) & 0xc0) == 0x80) --k;
  if ((static_cast<unsigned char>(text[k]) & 0xc0) != 0x80) n = k;
  n = strnlen(text, n);
  std::memcpy(m_text, text, n);
  // The count is the full original length, not the number of bytes removed.
  std::snprintf(m_text + n, sizeof m_text - n, "...(%zu bytes)", length);
}

kivDebugLimiter::kivDebugLimiter(uint32 lines, uint32 seconds)
    : m_lines(lines == 0 ? 1 : lines), m_window_ns(static_cast<uint64>(seconds == 0 ? 1 : seconds) * 1000000000ull) {}

kivDebugLimiter::~kivDebugLimiter() {
  kivAutoLockFastMutex lock(m_mutex);
  Summarise();
}

// Callers hold m_mutex. The summary goes out under the code of the last suppressed line.
void kivDebugLimiter::Summarise() {
  if (m_suppressed == 0) return;
  kivDebug(m_code, "WARNING: %llu similar lines suppressed", static_cast<unsigned long long>(m_suppressed));
  m_suppressed = 0;
}

bool kivDebugLimiter::Allow(uint32 code, uint64 now_ns) {
  kivAutoLockFastMutex lock(m_mutex);
  // An empty window also covers the first call, when no start time is set. With 2 lines per
  // second, lines at 0 and 0.1 s pass and one at 0.2 s is counted; a line at 1.0 s opens a new
  // window, so the summary appears just before it.
  if (m_in_window == 0 || now_ns - m_window_start >= m_window_ns) {
    m_window_start = now_ns;
    m_in_window = 0;
    Summarise();
  }
  if (m_in_window < m_lines) {
    ++m_in_window;
    return true;
  }
  ++m_suppressed;
  m_code = code;
  return false;
}

uint64 kivDebugLimiter::Suppressed() {
  kivAutoLockFastMutex lock(m_mutex);
  return m_suppressed;
}

void kivDebugLimiter::Debug(uint32 code, const char* format, ...) {
  if (format == nullptr) return;
  // Failure and warning lines pass even when their code is disabled. Lines filtered out here use
  // up none of the window's allowance.
  if (!kivDebugEnabled(code) && !IsOutcome(format)) return;
  if (!Allow(code, SteadyNs())) return;
  va_list args;
  va_start(args, format);
  kivDebugV(code, format, args);
  va_end(args);
}
