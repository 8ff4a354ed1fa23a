// The mirror of one daemon's tree, alerts and numeric history.
#include "tools/kova-web/mirror.h"

#include <algorithm>

#include "tools/kova/events.h"

namespace kova_web {
namespace {

// Booleans count as numeric, so they get a history too, with samples of 0 and 1.
bool IsNumeric(const nlohmann::json& value) { return value.is_number() || value.is_boolean(); }

// The value must have passed IsNumeric: get<double> throws for other types, and for booleans as
// well, which is why they are handled first. Integers beyond 2^53 may be rounded in the history,
// while the attribute itself keeps the exact value.
double AsDouble(const nlohmann::json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
  return value.get<double>();
}

}  // namespace

Mirror::Mirror(MirrorLimits limits) : limits_(limits) {}

// Subscribers share ownership of their streams, which can therefore outlive the mirror; closing
// them tells the holders that nothing more will come.
Mirror::~Mirror() { CloseStreams(); }

// The counter goes up before the wait, so walkers see that the feed wants the lock, and down once
// the lock is held, when the mutex itself keeps them out.
std::unique_lock<std::mutex> Mirror::LockForFeed() {
  feed_waiting_.fetch_add(1, std::memory_order_acq_rel);
  std::unique_lock<std::mutex> lock(mutex_);
  feed_waiting_.fetch_sub(1, std::memory_order_acq_rel);
  return lock;
}

// Call this without holding mutex_: the feed could not get the lock then, and the loop would not
// end.
void Mirror::YieldToFeed() const {
  while (feed_waiting_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
}

// Values and history go with the old tree, while the kept alerts and the running totals of changes
// and alerts carry over.
void Mirror::BeginSession(std::string daemon) {
  const SseMessage reset = MakeSseMessage("reset", "{}");
  auto lock = LockForFeed();
  tree_.clear();
  // Clearing the tree destroyed its rings as well, so both counts restart. A stale sample count
  // would use up the shared budget for the new rings.
  attributes_ = 0;
  history_samples_ = 0;
  connected_ = true;
  daemon_ = std::move(daemon);
  error_.clear();
  ++sessions_;
  // The reset is queued under the same lock that emptied the tree, ahead of the status and the
  // replayed changes, so a client discards its old copy before it receives new entries.
  BroadcastAll(reset);
  BroadcastAll(MakeSseMessage("status", kova_tool::DumpJsonLine(StatusJson(0))));
}

void Mirror::EndSession(std::string error) {
  auto lock = LockForFeed();
  connected_ = false;
  error_ = std::move(error);
  BroadcastAll(MakeSseMessage("status", kova_tool::DumpJsonLine(StatusJson(0))));
}

void Mirror::SetAttempt(std::string daemon, std::string error) {
  auto lock = LockForFeed();
  // Compared before the moves below. Repeated attempts that fail in the same way send nothing, so
  // the streams are not flooded while the daemon is away.
  const bool changed = daemon != daemon_ || error != error_;
  daemon_ = std::move(daemon);
  error_ = std::move(error);
  if (changed) BroadcastAll(MakeSseMessage("status", kova_tool::DumpJsonLine(StatusJson(0))));
}

// The lock is held for the whole batch, so a reader sees it either fully applied or not at all.
// Names and values are moved out of the changes, which the caller must not read afterwards.
void Mirror::Apply(std::vector<Change>& changes, int64_t now_us) {
  auto lock = LockForFeed();
  for (Change& change : changes) {
    ApplyOne(change, now_us);
    // Broadcast can run after ApplyOne because it needs just the kind, path, daemon and message,
    // none of which ApplyOne moves.
    if (change.sse && !streams_.empty()) Broadcast(change);
  }
  const int64_t second = now_us / 1000000;
  // Six slots hold the current second and the five before it. Second 12 maps to slot 0, which last
  // held second 6, so the slot is restarted before counting.
  RateSlot& slot = rate_[static_cast<size_t>(second % (kRateSeconds + 1))];
  if (slot.second != second) slot = RateSlot{second, 0};
  slot.count += changes.size();
  changes_ += changes.size();
}

void Mirror::ApplyOne(Change& change, int64_t now_us) {
  switch (change.kind) {
    case Change::Kind::kCreate:
      // Creating a container that exists already leaves its attributes alone.
      if (tree_.find(change.path) == tree_.end()) tree_.emplace(change.path, Container());
      return;
    case Change::Kind::kDelete: {
      // Relies on PathLess keeping a subtree contiguous, so the walk can stop at the first path
      // that is not under the deleted one.
      auto it = tree_.lower_bound(change.path);
      while (it != tree_.end() && kova_tool::PathUnder(it->first, change.path)) {
        for (auto a = it->second.attributes.begin(); a != it->second.attributes.end();) {
          // The successor is taken first, because erasing invalidates the iterator. Going through
          // EraseAttribute keeps both counters right.
          auto next = std::next(a);
          EraseAttribute(it->second, a);
          a = next;
        }
        it = tree_.erase(it);
      }
      return;
    }
    case Change::Kind::kSet: {
      auto it = tree_.find(change.path);
      // A set for an unknown path creates the container, so a preceding create is not required.
      if (it == tree_.end()) it = tree_.emplace(change.path, Container()).first;
      auto& attributes = it->second.attributes;
      auto a = attributes.find(change.name);
      if (a == attributes.end()) {
        a = attributes.emplace(std::move(change.name), Attribute()).first;
        ++attributes_;
      }
      Attribute& attribute = a->second;
      if (IsNumeric(change.value)) {
        if (!attribute.history) attribute.history = std::make_unique<kova_web::History>();
        // The sample count is passed by reference: Add raises it when the ring grows and checks it
        // against the shared budget.
        attribute.history->Add(now_us, AsDouble(change.value), limits_.history, history_samples_);
      } else if (attribute.history) {
        // A value that stops being numeric loses its history, and its samples go back to the
        // budget before the ring is freed. A later number starts a new ring.
        history_samples_ -= attribute.history->size();
        attribute.history.reset();
      }
      // Moved last, because the branches above still read the new value.
      attribute.value = std::move(change.value);
      return;
    }
    case Change::Kind::kUnset: {
      // Unsetting something unknown is ignored, and a container that loses its last attribute
      // stays in the tree.
      auto it = tree_.find(change.path);
      if (it == tree_.end()) return;
      auto a = it->second.attributes.find(change.name);
      if (a != it->second.attributes.end()) EraseAttribute(it->second, a);
      return;
    }
    case Change::Kind::kAlert:
      alerts_.push_back(std::move(change.value));
      while (alerts_.size() > limits_.alerts) alerts_.pop_front();
      ++alerts_total_;
      return;
  }
}

// The samples have to be subtracted before the erase, which destroys the ring. The iterator must
// belong to the given container.
void Mirror::EraseAttribute(Container& container, std::map<std::string, Attribute, std::less<>>::iterator it) {
  if (it->second.history) history_samples_ -= it->second.history->size();
  container.attributes.erase(it);
  --attributes_;
}

void Mirror::Broadcast(const Change& change) {
  bool dropped = false;
  for (const auto& stream : streams_) {
    // An alert goes to the streams of its origin's part of the tree and of
    // the daemon that raised it.
    const bool under = change.kind == Change::Kind::kAlert
                           ? kova_tool::AlertUnder(change.path, change.daemon, stream->prefix())
                           : kova_tool::PathUnder(change.path, stream->prefix());
    if (!under) continue;
    // A failed push is just noted here: erasing from the vector inside the loop would invalidate
    // the iteration.
    if (!stream->Push(change.sse)) dropped = true;
  }
  if (!dropped) return;
  // A dropped client still writes its last message; the mirror forgets it.
  const size_t before = streams_.size();
  std::erase_if(streams_, [](const auto& s) { return s->dropped(); });
  streams_dropped_ += before - streams_.size();
  stream_count_.store(streams_.size(), std::memory_order_relaxed);
}

// Goes to each stream whatever its prefix, since a reset or a status concerns the whole mirror.
// The caller holds mutex_.
void Mirror::BroadcastAll(const SseMessage& message) {
  for (const auto& stream : streams_) stream->Push(message);
  const size_t before = streams_.size();
  std::erase_if(streams_, [](const auto& s) { return s->dropped(); });
  streams_dropped_ += before - streams_.size();
  stream_count_.store(streams_.size(), std::memory_order_relaxed);
}

double Mirror::RateLocked(int64_t now_us) const {
  // The complete seconds before the current one.
  const int64_t now = now_us / 1000000;
  uint64_t count = 0;
  for (const RateSlot& slot : rate_) {
    // In second 12 this adds up seconds 7 to 11, so 1000 changes there give 200 per second. The
    // current second is left out because it is incomplete, and the lower bound excludes stale
    // slots, so the rate falls to 0 when changes stop.
    if (slot.second < now && slot.second >= now - kRateSeconds) count += slot.count;
  }
  return static_cast<double>(count) / kRateSeconds;
}

MirrorStatus Mirror::Status(int64_t now_us) const {
  std::lock_guard<std::mutex> lock(mutex_);
  MirrorStatus s;
  s.connected = connected_;
  s.daemon = daemon_;
  s.error = error_;
  s.sessions = sessions_;
  // The check keeps the unsigned subtraction from wrapping around before the first session.
  s.reconnects = sessions_ > 0 ? sessions_ - 1 : 0;
  s.changes = changes_;
  s.alerts = alerts_total_;
  s.attributes = attributes_;
  s.containers = tree_.size();
  s.history_samples = history_samples_;
  s.streams = streams_.size();
  s.streams_dropped = streams_dropped_;
  s.changes_per_second = RateLocked(now_us);
  return s;
}

// The caller must hold mutex_; locking here would deadlock, as the mutex is not recursive.
nlohmann::json Mirror::StatusJson(int64_t now_us) const {
  nlohmann::json json = {{"connected", connected_}, {"daemon", daemon_}, {"attributes", attributes_}};
  if (!error_.empty()) json["error"] = error_;
  return json;
}

SseMessage Mirror::StatusMessage(int64_t now_us) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return MakeSseMessage("status", kova_tool::DumpJsonLine(StatusJson(now_us)));
}

void Mirror::TreeChunk(std::string_view prefix, TreeCursor& cursor, nlohmann::json& containers) const {
  YieldToFeed();
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json* current = nullptr;
  WalkChunk(
      prefix, cursor,
      [&](const std::string& path, const Container& container) {
        // A root without attributes is left out of the result instead of appearing as an empty
        // entry.
        if (path.empty() && container.attributes.empty()) {
          current = nullptr;
          return;
        }
        nlohmann::json& entry = containers[path];
        // A container split between chunks is entered again and must keep what it has. One with
        // 10000 attributes and a chunk size of 4096 is entered three times, and only the first
        // entry finds null.
        if (entry.is_null()) entry = nlohmann::json::object();
        current = &entry;
      },
      [&](const std::string& name, const Attribute& attribute) {
        if (current != nullptr) (*current)[name] = attribute.value;
      });
}

nlohmann::json Mirror::Tree(std::string_view prefix) const {
  nlohmann::json containers = nlohmann::json::object();
  TreeCursor cursor;
  while (!cursor.done) TreeChunk(prefix, cursor, containers);
  return containers;
}

nlohmann::json Mirror::Alerts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  nlohmann::json out = nlohmann::json::array();
  for (const auto& alert : alerts_) out.push_back(alert);
  return out;
}

bool Mirror::History(std::string_view path, std::string_view name, int64_t now_us, nlohmann::json& out) const {
  std::vector<HistorySample> samples;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = tree_.find(path);
    if (it == tree_.end()) return false;
    auto a = it->second.attributes.find(name);
    if (a == it->second.attributes.end() || !a->second.history) return false;
    // The samples are copied under the lock and turned into JSON after it is released, which keeps
    // the feed's wait short.
    samples = a->second.history->Since(now_us - limits_.history_window_us);
  }
  out = nlohmann::json::array();
  for (const HistorySample& s : samples) out.push_back({s.time_us / 1000, s.value});
  return true;
}

std::shared_ptr<EventStream> Mirror::Subscribe(std::string prefix) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Streams dropped for slowness have already left the list, so they do not count towards the
  // limit.
  if (streams_closed_ || streams_.size() >= limits_.max_streams) return nullptr;
  auto stream = std::make_shared<EventStream>(std::move(prefix), limits_.stream_queue_bytes);
  streams_.push_back(stream);
  stream_count_.store(streams_.size(), std::memory_order_relaxed);
  return stream;
}

void Mirror::Unsubscribe(const std::shared_ptr<EventStream>& stream) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Finds nothing if the stream was already dropped or closed, so a subscriber can call this in
  // any case.
  std::erase(streams_, stream);
  stream_count_.store(streams_.size(), std::memory_order_relaxed);
}

void Mirror::CloseStreams() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Set under the same lock that clears the list, so no subscription can slip in between. Calling
  // this again, as the destructor may, has no further effect.
  streams_closed_ = true;
  for (const auto& stream : streams_) stream->Close();
  streams_.clear();
  stream_count_.store(0, std::memory_order_relaxed);
}

}  // namespace kova_web
