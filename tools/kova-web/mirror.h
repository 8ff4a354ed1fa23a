// Mirror: kova-web's copy of one daemon's cache tree, the latest alerts (a
// bounded ring) and the recent history of every numeric attribute, kept up
// to date by the feed and read by HTTP requests.
//
// Threading: one feed thread calls BeginSession/EndSession/SetAttempt/Apply;
// any thread reads. Everything sits behind one mutex that no reader holds
// for long: snapshots and scrapes walk the tree in chunks of a bounded
// number of attributes, taking the lock once per chunk, so a scrape of
// millions of attributes lets the feed in between chunks. A reader that
// walks in chunks sees each container as it was when its chunk was taken;
// event streams get every change after they subscribed, so a client that
// applies the snapshot and then the changes ends at the daemon's state.
//
// Time is given by the caller (microseconds since 1970 UTC), so tests drive
// history and rates with a clock of their own.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/kova-web/event_stream.h"
#include "tools/kova-web/history.h"
#include "tools/kova/snapshot.h"

namespace kova_web {

struct MirrorLimits {
  size_t alerts = 1000;                   // alerts kept, newest last
  HistoryLimits history;
  int64_t history_window_us = 300000000;  // history served: the last 5 minutes
  size_t chunk_attributes = 4096;         // attributes per lock taken by a walk
  size_t max_streams = 64;                // event-stream clients at once
  size_t stream_queue_bytes = 16u << 20;  // unsent bytes before a client is dropped
};

// One notification of the daemon as the mirror applies it.
struct Change {
  enum class Kind { kCreate, kDelete, kSet, kUnset, kAlert };
  Kind kind = Kind::kCreate;
  std::string path;      // kAlert: the alert's origin
  std::string daemon;    // kAlert: its "daemon" detail (empty when raised there)
  std::string name;      // kSet, kUnset
  nlohmann::json value;  // kSet: the value; kAlert: the alert
  SseMessage sse;        // the change for event streams; null when none follow
};

struct MirrorStatus {
  bool connected = false;
  std::string daemon;  // the address connected or being tried
  std::string error;   // why the last connection failed or ended
  uint64_t sessions = 0;
  uint64_t reconnects = 0;  // sessions after the first
  uint64_t changes = 0;
  uint64_t alerts = 0;
  size_t attributes = 0;
  size_t containers = 0;
  size_t history_samples = 0;
  size_t streams = 0;
  uint64_t streams_dropped = 0;
  double changes_per_second = 0;  // over the last complete seconds
};

// Where a chunked walk of the tree goes on.
struct TreeCursor {
  std::string path;
  std::string name;  // the last attribute visited in `path`
  bool container_done = false;  // `path` was visited to its end
  bool started = false;
  bool done = false;
};

class Mirror {
 public:
  explicit Mirror(MirrorLimits limits = {});
  ~Mirror();
  Mirror(const Mirror&) = delete;
  Mirror& operator=(const Mirror&) = delete;

  const MirrorLimits& limits() const { return limits_; }

  // A new session with the daemon at `daemon` is live: the tree is emptied
  // (the daemon replays the whole cache next), alerts are kept.
  void BeginSession(std::string daemon);
  // The session ended: the tree stays, marked as not connected.
  void EndSession(std::string error);
  // A connection attempt to `daemon` failed with `error`.
  void SetAttempt(std::string daemon, std::string error);
  // Applies the changes in order; `now_us` stamps history samples.
  void Apply(std::vector<Change>& changes, int64_t now_us);
  // True while event streams are subscribed (the feed then formats SSE
  // messages for its changes).
  bool HasStreams() const { return stream_count_.load(std::memory_order_relaxed) > 0; }

  MirrorStatus Status(int64_t now_us) const;
  // The whole tree under `prefix` as {"path": {"name": value, ...}, ...},
  // walked in chunks.
  nlohmann::json Tree(std::string_view prefix) const;
  // Adds up to the chunk size of attributes from `cursor` on to
  // `containers` (as Tree); sets cursor.done at the end.
  void TreeChunk(std::string_view prefix, TreeCursor& cursor, nlohmann::json& containers) const;
  // The alerts kept, oldest first.
  nlohmann::json Alerts() const;
  // The history of one attribute within the window before `now_us` as
  // [[milliseconds since 1970, value], ...]; false when there is no numeric
  // attribute `name` in `path`.
  bool History(std::string_view path, std::string_view name, int64_t now_us, nlohmann::json& out) const;
  // The Prometheus text exposition: kova-web's own metrics, then every
  // numeric and boolean attribute (prometheus.h has the naming).
  // Null when it would be larger than `max_bytes`: the walk stops as soon
  // as it knows, without building the rest.
  std::optional<std::string> RenderMetrics(int64_t now_us, size_t max_bytes) const;
  std::string RenderMetrics(int64_t now_us) const { return *RenderMetrics(now_us, SIZE_MAX); }

  // Registers an event stream for the subtree `prefix`; null when the
  // limit of streams is reached. The stream receives every change from now
  // on; the caller sends the snapshot (TreeChunk) before what it queues.
  std::shared_ptr<EventStream> Subscribe(std::string prefix);
  void Unsubscribe(const std::shared_ptr<EventStream>& stream);
  // Ends every stream (shutdown); later subscriptions are refused.
  void CloseStreams();

  // The status as an SSE "status" message.
  SseMessage StatusMessage(int64_t now_us) const;

 private:
  struct Attribute {
    nlohmann::json value;
    std::unique_ptr<kova_web::History> history;  // numeric values only
  };
  struct Container {
    std::map<std::string, Attribute, std::less<>> attributes;
  };
  using Tree_ = std::map<std::string, Container, kova_tool::PathLess>;

  // Visits containers and up to the chunk size of attributes under `prefix`
  // from `cursor` on; the caller holds mutex_. `on_container(path,
  // container)` is called each time a container is entered (again when a
  // walk resumes in it), `on_attribute(name, attribute)` per attribute.
  template <typename OnContainer, typename OnAttribute>
  void WalkChunk(std::string_view prefix, TreeCursor& cursor, OnContainer&& on_container,
                 OnAttribute&& on_attribute) const;

  void ApplyOne(Change& change, int64_t now_us);
  void EraseAttribute(Container& container, std::map<std::string, Attribute, std::less<>>::iterator it);
  void Broadcast(const Change& change);
  void BroadcastAll(const SseMessage& message);
  nlohmann::json StatusJson(int64_t now_us) const;
  double RateLocked(int64_t now_us) const;

  // Takes mutex_ for the feed, ahead of walkers waiting between chunks.
  std::unique_lock<std::mutex> LockForFeed();
  // Called by a walker before each chunk: lets a waiting feed in first. A
  // plain mutex would let a walker that releases and at once retakes it
  // starve the feed for the whole walk.
  void YieldToFeed() const;

  const MirrorLimits limits_;
  mutable std::mutex mutex_;
  std::atomic<int> feed_waiting_{0};
  Tree_ tree_;                          // guarded by mutex_
  std::deque<nlohmann::json> alerts_;   // guarded by mutex_
  size_t attributes_ = 0;               // guarded by mutex_
  size_t history_samples_ = 0;          // guarded by mutex_
  bool connected_ = false;              // guarded by mutex_
  std::string daemon_;                  // guarded by mutex_
  std::string error_;                   // guarded by mutex_
  uint64_t sessions_ = 0;               // guarded by mutex_
  uint64_t changes_ = 0;                // guarded by mutex_
  uint64_t alerts_total_ = 0;           // guarded by mutex_
  static constexpr int kRateSeconds = 5;
  struct RateSlot {
    int64_t second = -1;
    uint64_t count = 0;
  };
  RateSlot rate_[kRateSeconds + 1];     // guarded by mutex_
  std::vector<std::shared_ptr<EventStream>> streams_;  // guarded by mutex_
  bool streams_closed_ = false;         // guarded by mutex_
  uint64_t streams_dropped_ = 0;        // guarded by mutex_
  std::atomic<size_t> stream_count_{0};
};

template <typename OnContainer, typename OnAttribute>
void Mirror::WalkChunk(std::string_view prefix, TreeCursor& cursor, OnContainer&& on_container,
                       OnAttribute&& on_attribute) const {
  if (cursor.done) return;
  auto it = cursor.started ? tree_.lower_bound(cursor.path) : tree_.lower_bound(prefix);
  bool resume_in = false;
  if (cursor.started && it != tree_.end() && it->first == cursor.path) {
    if (cursor.container_done) {
      ++it;
    } else {
      resume_in = true;
    }
  }
  cursor.started = true;
  // Each container and each attribute visited costs one.
  size_t budget = limits_.chunk_attributes == 0 ? 1 : limits_.chunk_attributes;
  for (; it != tree_.end() && kova_tool::PathUnder(it->first, prefix); ++it) {
    const auto& attributes = it->second.attributes;
    auto a = resume_in ? attributes.upper_bound(cursor.name) : attributes.begin();
    resume_in = false;
    on_container(it->first, it->second);
    for (; a != attributes.end(); ++a) {
      on_attribute(a->first, a->second);
      if (--budget == 0) {
        cursor.path = it->first;
        cursor.name = a->first;
        cursor.container_done = false;
        return;
      }
    }
    if (--budget == 0) {
      cursor.path = it->first;
      cursor.container_done = true;
      return;
    }
  }
  cursor.done = true;
}

}  // namespace kova_web
