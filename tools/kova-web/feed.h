// Feed: kova-web's viewer connection to the daemon. A thread of its own
// connects (local socket or TCP/TLS, as the kova tool does), opens
// kova-viewer, turns each notification into a mirror change and applies
// them in batches; when the connection fails or ends it tries again after a
// growing, jittered delay (0.5 s doubling to 30 s). Each new session
// replaces the mirror's tree with the daemon's replay.
//
// Threading: Start and Stop from one owner thread; the feed thread is the
// mirror's only writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "tools/kova-web/mirror.h"
#include "tools/kova/events.h"
#include "tools/kova/tool.h"

namespace kova_web {

// The wait before connection attempt `failures` + 1 after `failures`
// failed ones in a row: 0.5 s doubling up to 30 s, scaled by 0.8 to 1.2
// with `jitter` in [0, 1).
std::chrono::milliseconds ReconnectDelay(unsigned failures, double jitter);

// The mirror change for one decoded notification; with `for_streams` also its SSE message. False for what the
// mirror does not show (the kova tool's snapshot markers).
bool ToChange(const kova_tool::Event& event, bool for_streams, Change& change);

class Feed {
 public:
  Feed(Mirror& mirror, kova_tool::GlobalOptions options);
  ~Feed();  // Stops.
  Feed(const Feed&) = delete;
  Feed& operator=(const Feed&) = delete;

  void Start();
  // Ends the session and joins the thread (within about the receive poll
  // interval, or the connect timeout while connecting).
  void Stop();

  // "unix:PATH" or "HOST:PORT", as the status shows it.
  std::string Address() const;

 private:
  void Run();
  // One connection: returns when it fails or ends, or on Stop; true when a
  // session was live.
  bool RunSession();
  bool WaitBeforeRetry(std::chrono::milliseconds delay);

  Mirror& mirror_;
  const kova_tool::GlobalOptions options_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::atomic<bool> stop_{false};
};

}  // namespace kova_web
