// The daemon's status line and kivSetDaemonStatus.
#include "kiv/host/status_line.h"

#include <systemd/sd-daemon.h>

#include "kiv/host/progress_sink.h"
#include "system/kiv_daemon.h"
#include "system/kiv_services.h"

namespace kiv {

// Merges bursts of status texts into few sends: Set overwrites text_ and posts work only if no
// send is pending, so three quick calls can cost one send, carrying the third text. Texts set
// before Enable are kept and sent by it.
void StatusLine::Set(const char* text) {
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    text_ = OneLine(text);
    if (pending_ || !enabled_.load()) return;
    pending_ = true;
  }
  Schedule();
}

void StatusLine::Enable(const char* fallback) {
  {
    std::lock_guard<std::mutex> send(send_mutex_);
    std::lock_guard<std::mutex> lock(text_mutex_);
    if (text_.empty()) text_ = OneLine(fallback);
    pending_ = true;
    enabled_.store(true);
  }
  Schedule();
}

void StatusLine::Disable() {
  std::lock_guard<std::mutex> send(send_mutex_);
  enabled_.store(false);
}

void StatusLine::Schedule() {
  // If the pool refuses the work, SendLatest runs right here and takes both mutexes, so callers
  // must have released them.
  if (!kivPostWork([this] { SendLatest(); })) SendLatest();
}

void StatusLine::SendLatest() {
  std::lock_guard<std::mutex> send(send_mutex_);
  std::string text;
  {
    std::lock_guard<std::mutex> lock(text_mutex_);
    if (!pending_) return;
    // Cleared before sending, so a Set during the send schedules another.
    pending_ = false;
    text = text_;
  }
  if (enabled_.load()) ::sd_notifyf(0, "STATUS=%s", text.c_str());
}

StatusLine& DaemonStatusLine() {
  static StatusLine* line = new StatusLine;
  return *line;
}

}  // namespace kiv

void kivSetDaemonStatus(const char* text) { kiv::DaemonStatusLine().Set(text); }
