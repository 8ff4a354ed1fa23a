// StatusLine: the service manager's status line while the daemon runs.
//
// During start-up and shutdown the host's progress texts own the status
// line. In between, the daemon may describe what it is doing with
// kivSetDaemonStatus; the host enables those texts once the daemon is ready
// and disables them before it shuts the daemon down.
//
// Thread-safe. Set is cheap and never sends: it stores the text and leaves
// the system call to a thread of the shared pool, so a caller may hold its
// own locks. The latest text always wins.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

namespace kiv {

class StatusLine {
 public:
  StatusLine() = default;
  StatusLine(const StatusLine&) = delete;
  StatusLine& operator=(const StatusLine&) = delete;

  void Set(const char* text);
  // Sends the latest text (or `fallback` when the daemon set none) and every
  // later one. Host thread.
  void Enable(const char* fallback);
  // Returns once no text of the daemon is being sent, and sends none after.
  void Disable();

 private:
  // Asks for the latest text to be sent; on the pool when it runs, else here.
  void Schedule();
  void SendLatest();

  std::mutex send_mutex_;  // serialises sends with Enable and Disable
  std::mutex text_mutex_;  // guards text_ and pending_; taken after send_mutex_
  std::string text_;
  bool pending_ = false;
  std::atomic<bool> enabled_{false};
};

// The host's one status line.
StatusLine& DaemonStatusLine();

}  // namespace kiv
