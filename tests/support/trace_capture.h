// Captures the trace lines written while it lives (all codes traced), for
// tests that check what a component reports.
#pragma once

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "system/kiv_debug.h"

class TraceCapture {
 public:
  explicit TraceCapture(const char* patterns = "*") {
    kivDebugSetStderr(false);
    kivDebugSetPatterns(patterns);
    TEST_kivDebugSetObserver(&TraceCapture::Observe, this);
  }
  ~TraceCapture() {
    TEST_kivDebugSetObserver(nullptr, nullptr);
    kivDebugSetPatterns("");
    kivDebugSetStderr(true);
  }
  TraceCapture(const TraceCapture&) = delete;
  TraceCapture& operator=(const TraceCapture&) = delete;

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Lines that are neither sequence enter nor exit lines.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (auto& l : lines()) {
      if (l.rfind("Enter ", 0) != 0 && l.rfind("Exit ", 0) != 0) out.push_back(l);
    }
    return out;
  }
  bool Has(const std::string& line) {
    auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  size_t Count(const std::string& line) {
    auto all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // Index of the first line equal to `line` at or after `from`, or -1.
  int Find(const std::string& line, int from = 0) {
    auto all = lines();
    for (size_t i = static_cast<size_t>(from); i < all.size(); ++i) {
      if (all[i] == line) return static_cast<int>(i);
    }
    return -1;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  static void Observe(void* user, uint32, const char* line) {
    auto* self = static_cast<TraceCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};
