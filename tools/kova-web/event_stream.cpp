// Bounded per-client queues of Server-Sent Events.
#include "tools/kova-web/event_stream.h"

namespace kova_web {

SseMessage MakeSseMessage(std::string_view name, std::string_view data) {
  std::string text;
  text.reserve(name.size() + data.size() + 16);
  text += "event: ";
  text += name;
  text += "\ndata: ";
  text += data;
  text += "\n\n";
  return std::make_shared<const std::string>(std::move(text));
}

bool EventStream::Push(const SseMessage& message) {
  bool kept = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (dropped_ || closed_) return false;
    if (queued_bytes_ + message->size() > max_bytes_) {
      // The client is too far behind: what it has not read is released now,
      // and its stream ends once the last message (telling why) is written.
      dropped_ = true;
      queue_.clear();
      queued_bytes_ = 0;
      queue_.push_back(MakeSseMessage("dropped", R"({"reason":"the client read too slowly"})"));
      kept = false;
    } else {
      queue_.push_back(message);
      queued_bytes_ += message->size();
    }
  }
  ready_.notify_one();
  return kept;
}

bool EventStream::Take(std::string& out, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  ready_.wait_for(lock, timeout, [this] { return !queue_.empty() || closed_; });
  if (queue_.empty()) return !(closed_ || dropped_);
  for (const SseMessage& m : queue_) out += *m;
  queue_.clear();
  queued_bytes_ = 0;
  return true;
}

void EventStream::Close() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool EventStream::dropped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return dropped_;
}

bool EventStream::closed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

}  // namespace kova_web
