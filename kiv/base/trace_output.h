// TraceOutput: one destination of trace lines (standard error or the trace
// file), written by a thread of its own so that tracing never waits for the
// destination.
//
// Push copies a finished line into a bounded queue and returns at once; a
// line that does not fit is dropped and counted, and the writer reports the
// count ("WARNING: N trace lines dropped") as soon as the destination takes
// output again. The writer takes whole batches under the queue's lock and
// writes them without it, so producers never wait for write(2). Push, Flush
// and Dropped are safe from any thread. The writer thread is started by the
// first Push, runs with every signal blocked and is never joined: a writer
// stuck in write(2) on a full pipe cannot keep the process from exiting.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "system/kiv_sync.h"
#include "system/kiv_types.h"

namespace kiv {

class TraceOutput {
 public:
  // Writes to `fd`; `owned`: the descriptor is closed when the output is
  // retired. With `journal`, each line gets its journal priority prefix.
  TraceOutput(int fd, bool owned, bool journal, size_t queue_bytes);
  ~TraceOutput() = default;  // only for an output whose writer never started
  TraceOutput(const TraceOutput&) = delete;
  TraceOutput& operator=(const TraceOutput&) = delete;

  // Queues `line` (a complete line ending in '\n'); `priority` is the
  // journal priority (3 error, 4 warning, 6 info, 7 debug).
  void Push(std::string_view line, int priority);
  // Waits until everything queued so far is written or `timeout` has
  // passed; true when it was written.
  bool Flush(std::chrono::milliseconds timeout);
  // Lines dropped since the output was made.
  uint64 Dropped();
  // The writer writes what is queued, closes an owned descriptor and ends.
  // Pushes afterwards are ignored; the object stays valid (its owner keeps
  // it, so a Flush that raced with the retirement never touches freed
  // memory).
  void Retire();

  // True when `fd` is the stream that the journal gave this process
  // (JOURNAL_STREAM names its device and inode).
  static bool IsJournalStream(int fd);
  // The journal priority of a line's text: errors for "FAIL" and "ERROR",
  // warnings for "WARNING:", `otherwise` for the rest.
  static int PriorityOf(std::string_view text, int otherwise);

 private:
  void StartWriter() KIV_REQUIRES(m_mutex);
  void Run();
  void WriteAll(const char* data, size_t n);

  const int m_fd;
  const bool m_owned;
  const bool m_journal;
  const size_t m_capacity;

  kivFastMutex m_mutex;
  std::condition_variable_any m_wake;     // the writer waits for lines
  std::condition_variable_any m_drained;  // Flush waits for the writer
  std::string m_queue KIV_GUARDED_BY(m_mutex);
  uint64 m_unreported KIV_GUARDED_BY(m_mutex) = 0;  // dropped, not yet reported
  uint64 m_dropped KIV_GUARDED_BY(m_mutex) = 0;
  uint64 m_queued KIV_GUARDED_BY(m_mutex) = 0;   // batches handed to the writer
  uint64 m_written KIV_GUARDED_BY(m_mutex) = 0;  // batches it has finished
  bool m_started KIV_GUARDED_BY(m_mutex) = false;
  bool m_retired KIV_GUARDED_BY(m_mutex) = false;
};

}  // namespace kiv
