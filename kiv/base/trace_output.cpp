// TraceOutput: the bounded queue and writer thread of one trace destination.
#include "kiv/base/trace_output.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

namespace kiv {

TraceOutput::TraceOutput(int fd, bool owned, bool journal, size_t queue_bytes)
    : m_fd(fd), m_owned(owned), m_journal(journal), m_capacity(queue_bytes) {}

bool TraceOutput::IsJournalStream(int fd) {
  const char* stream = std::getenv("JOURNAL_STREAM");
  if (stream == nullptr) return false;
  unsigned long long dev = 0;
  unsigned long long ino = 0;
  char rest = 0;
  if (std::sscanf(stream, "%llu:%llu%c", &dev, &ino, &rest) != 2) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<unsigned long long>(st.st_dev) == dev && static_cast<unsigned long long>(st.st_ino) == ino;
}

int TraceOutput::PriorityOf(std::string_view text, int otherwise) {
  if (text.starts_with("FAIL") || text.starts_with("ERROR")) return 3;
  if (text.starts_with("WARNING:")) return 4;
  return otherwise;
}

void TraceOutput::Push(std::string_view line, int priority) {
  kivAutoLockFastMutex lock(m_mutex);
  if (m_retired) return;
  const size_t prefix = m_journal ? 3 : 0;
  if (m_queue.size() + prefix + line.size() > m_capacity) {
    ++m_dropped;
    ++m_unreported;
    return;
  }
  if (m_journal) {
    const char tag[3] = {'<', static_cast<char>('0' + (priority & 7)), '>'};
    m_queue.append(tag, 3);
  }
  m_queue.append(line);
  if (!m_started) StartWriter();
  m_wake.notify_one();
}

bool TraceOutput::Flush(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  kivAutoLockFastMutex lock(m_mutex);
  // Everything queued now is written once the writer has finished the
  // batch it will take next.
  const uint64 target = m_queue.empty() && m_unreported == 0 ? m_queued : m_queued + 1;
  while (m_written < target) {
    if (!m_started) return false;
    if (m_drained.wait_until(m_mutex.native(), deadline) == std::cv_status::timeout) return m_written >= target;
  }
  return true;
}

uint64 TraceOutput::Dropped() {
  kivAutoLockFastMutex lock(m_mutex);
  return m_dropped;
}

void TraceOutput::Retire() {
  kivAutoLockFastMutex lock(m_mutex);
  m_retired = true;
  if (!m_started) StartWriter();
  m_wake.notify_one();
}

void TraceOutput::StartWriter() {
  // The writer must never take a signal meant for the process's own
  // signal thread, so it starts with every signal blocked.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  try {
    std::thread([this] { Run(); }).detach();
    m_started = true;
  } catch (...) {
    // No thread: lines stay queued (and are dropped once the queue is
    // full); a later Push tries again.
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void TraceOutput::WriteAll(const char* data, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(m_fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;  // a closed or broken destination: the lines are lost, not retried
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void TraceOutput::Run() {
  pthread_setname_np(pthread_self(), "kiv-trace");
  const long tid = static_cast<long>(::syscall(SYS_gettid));
  std::string batch;
  for (;;) {
    uint64 dropped = 0;
    bool retired = false;
    {
      kivAutoLockFastMutex lock(m_mutex);
      while (m_queue.empty() && m_unreported == 0 && !m_retired) m_wake.wait(m_mutex.native());
      batch.clear();
      batch.swap(m_queue);
      dropped = m_unreported;
      m_unreported = 0;
      retired = m_retired;
      ++m_queued;
    }
    WriteAll(batch.data(), batch.size());
    if (dropped > 0) {
      // Output moved again: say how much was lost while it did not.
      const auto now = std::chrono::system_clock::now();
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
      const std::time_t secs = static_cast<std::time_t>(us / 1000000);
      std::tm tm{};
      gmtime_r(&secs, &tm);
      char line[160];
      const int n = std::snprintf(line, sizeof line,
                                  "%s%04d-%02d-%02dT%02d:%02d:%02d.%06dZ %ld kiv: WARNING: %llu trace lines dropped\n",
                                  m_journal ? "<4>" : "", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                  tm.tm_min, tm.tm_sec, static_cast<int>(us % 1000000), tid,
                                  static_cast<unsigned long long>(dropped));
      if (n > 0) WriteAll(line, std::min(static_cast<size_t>(n), sizeof line - 1));
    }
    // Keep the batch's capacity unless a burst made it large.
    if (batch.capacity() > 2 * 65536) std::string().swap(batch);
    {
      kivAutoLockFastMutex lock(m_mutex);
      ++m_written;
      m_drained.notify_all();
      if (retired && m_queue.empty() && m_unreported == 0) break;
    }
  }
  if (m_owned) ::close(m_fd);
}

}  // namespace kiv
