// The feed thread: connect, replay, follow, reconnect.
#include "tools/kova-web/feed.h"

#include <algorithm>
#include <cstdio>
#include <random>

#include "system/kova_endpoints.h"
#include "tools/kova/commands.h"

namespace kova_web {
namespace {

// Wall-clock time, which can jump when the system clock is set; unfit for measuring delays.
int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Notifications applied per lock the feed takes.
constexpr size_t kBatch = 512;
// How often a blocked receive looks at the stop flag.
constexpr int kPollMs = 200;

}  // namespace

std::chrono::milliseconds ReconnectDelay(unsigned failures, double jitter) {
  double ms = 500.0;
  // Doubling stops once 30 s is passed, so a large count costs no more steps and cannot overflow.
  // Three failures give 500, 1000, 2000, 4000 ms; six give 32000, cut to 30000 below.
  for (unsigned i = 0; i < failures && ms < 30000.0; ++i) ms *= 2;
  ms = std::min(ms, 30000.0);
  jitter = std::clamp(jitter, 0.0, 1.0);
  // Jitter is applied after the cap, so the longest wait is 36 s, not 30: 30000 ms becomes 24000
  // at jitter 0 and 36000 at 1.
  return std::chrono::milliseconds(static_cast<int64_t>(ms * (0.8 + 0.4 * jitter)));
}

bool ToChange(const kova_tool::Event& event, bool for_streams, Change& change) {
  using kova_tool::Notification;
  // Clears what an earlier use of the same object may have left, as not every kind sets these
  // fields.
  change.sse.reset();
  change.name.clear();
  change.value = nullptr;
  switch (event.kind) {
    case Notification::kCreateContainer:
      change.kind = Change::Kind::kCreate;
      break;
    case Notification::kDeleteContainer:
      change.kind = Change::Kind::kDelete;
      break;
    case Notification::kSetAttribute:
      change.kind = Change::Kind::kSet;
      change.value = kova_tool::ValueToJson(event.value.get());
      break;
    case Notification::kDeleteAttribute:
      change.kind = Change::Kind::kUnset;
      break;
    case Notification::kRaiseAlert: {
      change.kind = Change::Kind::kAlert;
      kivString origin;
      event.alert->GetOrigin(origin);
      change.path = origin.str();
      change.daemon = kova_tool::AlertDaemon(event.alert.get());
      change.value = kova_tool::AlertToJson(event.alert.get());
      if (for_streams) {
        // A copy, so that the "event" key goes to the streams only and not into the mirror's
        // value.
        nlohmann::json json = change.value;
        json["event"] = "alert";
        change.sse = MakeSseMessage("alert", kova_tool::DumpJsonLine(json));
      }
      return true;
    }
  }
  change.path = event.path.str();
  change.name = event.name.str();
  // Checked before the SSE text is built, so markers reach neither the mirror nor a client.
  if (kova_tool::IsToolMarkerPath(change.path)) return false;
  if (for_streams) change.sse = MakeSseMessage("change", kova_tool::DumpJsonLine(kova_tool::EventToJson(event)));
  return true;
}

Feed::Feed(Mirror& mirror, kova_tool::GlobalOptions options) : mirror_(mirror), options_(std::move(options)) {}

Feed::~Feed() { Stop(); }

void Feed::Start() {
  // Lets a stopped feed start again. Start must not run while the thread is still joinable:
  // assigning over it would terminate the process.
  stop_ = false;
  thread_ = std::thread([this] { Run(); });
}

void Feed::Stop() {
  {
    // The flag is atomic, yet it is set under the mutex: otherwise it could change between
    // WaitBeforeRetry's check and its sleep, and the wake-up would be lost for the whole delay.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // A second Stop, such as the destructor's after an explicit one, finds nothing to join.
  if (thread_.joinable()) thread_.join();
}

std::string Feed::Address() const {
  if (!options_.host.empty()) return options_.host + ":" + std::to_string(options_.port);
  return "unix:" + kova_tool::ResolveSocketPath(options_, kKovaViewerEndpoint);
}

bool Feed::WaitBeforeRetry(std::chrono::milliseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  // True when the delay ran out and another attempt is due, false when Stop cut it short.
  return !wake_.wait_for(lock, delay, [this] { return stop_.load(); });
}

void Feed::Run() {
  std::mt19937 random(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  unsigned failures = 0;
  while (!stop_) {
    // Any session that went live resets the back-off, however it ended, so the next wait is about
    // 0.5 s. Attempts that never got that far let it grow.
    if (RunSession()) failures = 0;
    if (stop_) break;
    if (!WaitBeforeRetry(ReconnectDelay(failures, jitter(random)))) break;
    ++failures;
  }
}

bool Feed::RunSession() {
  const std::string address = Address();
  kivIpcClientOptions client_options = kova_tool::ClientOptions(options_);
  kivIpcClient client(client_options);
  // The + 5 skips the "unix:" that Address puts before the socket path.
  const bool connected = options_.host.empty() ? client.ConnectUnix(address.c_str() + 5)
                                               : client.ConnectTcp(options_.host.c_str(), options_.port);
  if (!connected || !client.Open(kKovaViewerEndpoint, kKovaApiLevel, kKovaApiLevel)) {
    mirror_.SetAttempt(address, client.GetError().Describe().str());
    return false;
  }
  // Called only after both connecting and opening succeeded, and paired with the EndSession at the
  // end; a failed attempt leaves through SetAttempt instead.
  mirror_.BeginSession(address);

  std::vector<Change> batch;
  batch.reserve(kBatch);
  kova_tool::Event event;
  std::string error;
  uint32 number = 0;
  std::span<const uint8> data;
  std::string lost;
  uint64_t malformed = 0;
  while (!stop_) {
    // Block for the first notification, then take what is already there.
    int wait_ms = kPollMs;
    while (batch.size() < kBatch) {
      // The first receive waits up to 200 ms, which bounds how long Stop goes unseen; later ones
      // wait 0, so a lone notification is applied without waiting for a full batch.
      const kivIpcReceiveStatus status = client.Receive(wait_ms, number, data);
      if (status == kivIpcReceiveStatus::kTimeout) break;
      if (status == kivIpcReceiveStatus::kClosed) {
        lost = client.GetError().Describe().str();
        // `lost` must not stay empty, since its being non-empty is what ends the outer loop.
        if (lost.empty()) lost = "the daemon closed the connection";
        break;
      }
      wait_ms = 0;
      if (!kova_tool::DecodeNotification(number, data, event, error)) {
        // Said once per session: a daemon that sends garbage sends a lot.
        if (malformed++ == 0) std::fprintf(stderr, "kova-web: ignoring a notification: %s\n", error.c_str());
        continue;
      }
      Change change;
      // HasStreams is asked for each notification, so no SSE text is formatted while nobody
      // listens.
      if (ToChange(event, mirror_.HasStreams(), change)) batch.push_back(std::move(change));
    }
    if (!batch.empty()) {
      // Runs before `lost` is looked at, so changes received just ahead of a close still reach the
      // mirror. The whole batch shares one time.
      mirror_.Apply(batch, NowUs());
      batch.clear();
    }
    if (!lost.empty()) break;
  }
  // An empty `lost` here means that the loop ended through the stop flag.
  mirror_.EndSession(lost.empty() ? std::string("kova-web is stopping") : lost);
  return true;
}

}  // namespace kova_web
