// ConnectionProgress: deadlines of a connection's input.
#include "kiv/ipc/connection_progress.h"

#include <algorithm>

namespace kiv::ipc {

// Every timestamp starts at the connect time, so the idle timeout already runs before the first
// frame. The On methods just move timestamps and the phase; no timer runs here, so a passed
// deadline shows only when Check is called.
ConnectionProgress::ConnectionProgress(const Limits& limits, TimePoint connected)
    : limits_(limits),
      phase_start_(connected),
      last_frame_(connected),
      frame_start_(connected),
      last_byte_(connected),
      last_output_(connected) {}

void ConnectionProgress::OnBytes(TimePoint now, bool in_frame) {
  // Only the step from no frame to a frame sets the start, so later bytes of that frame cannot
  // push its deadline out. OnFrame clears in_frame_ first, which lets bytes that end one frame and
  // begin the next set a new start.
  if (in_frame && !in_frame_) frame_start_ = now;
  in_frame_ = in_frame;
  if (in_frame) last_byte_ = now;
}

void ConnectionProgress::OnFrame(TimePoint now) {
  last_frame_ = now;
  in_frame_ = false;
}

void ConnectionProgress::OnHello(TimePoint now) {
  // A repeated HELLO must neither restart the activation deadline nor take an active connection
  // back a phase.
  if (phase_ != Phase::kHello) return;
  phase_ = Phase::kActivate;
  phase_start_ = now;
}

void ConnectionProgress::OnActivated(TimePoint) { phase_ = Phase::kActive; }

void ConnectionProgress::OnOutputDrained(TimePoint at) {
  // A drain time older than the recorded one is ignored, so idle time never grows from a late
  // report.
  if (at > last_output_) last_output_ = at;
}

void ConnectionProgress::Suspend(TimePoint now) {
  // A second Suspend keeps the first start, so Resume credits the whole pause.
  if (suspended_) return;
  suspended_ = true;
  suspended_at_ = now;
}

void ConnectionProgress::Resume(TimePoint now) {
  if (!suspended_) return;
  suspended_ = false;
  // Suspended at 10 s and resumed at 25 s gives 15 s away: a frame begun at 8 s then counts as
  // begun at 23 s, with 2 s used.
  const auto away = now - suspended_at_;
  phase_start_ += away;
  last_frame_ += away;
  frame_start_ += away;
  last_byte_ += away;
  last_output_ += away;
}

ConnectionProgress::Overdue ConnectionProgress::Check(TimePoint now) const {
  if (suspended_) return Overdue::kNone;
  if (phase_ == Phase::kHello && limits_.hello.count() > 0 && now - phase_start_ >= limits_.hello) {
    return Overdue::kHello;
  }
  if (phase_ == Phase::kActivate && limits_.activate.count() > 0 && now - phase_start_ >= limits_.activate) {
    return Overdue::kActivate;
  }
  const bool frame_limited = limits_.frame.count() > 0;
  if (in_frame_ && frame_limited && now - frame_start_ >= limits_.frame) return Overdue::kFrame;
  if (limits_.idle.count() > 0) {
    // A frame in progress is progress (its own deadline bounds how long).
    TimePoint last = std::max(last_frame_, last_output_);
    if (in_frame_ && last_byte_ > last) last = last_byte_;
    // With a 30 s idle limit, a last frame at 10 s and output drained at 25 s, this is reached at
    // 55 s.
    if (now - last >= limits_.idle) return Overdue::kIdle;
  }
  return Overdue::kNone;
}

const char* ConnectionProgress::Describe(Overdue what) {
  switch (what) {
    case Overdue::kNone: return "no deadline";
    case Overdue::kHello: return "HELLO deadline";
    case Overdue::kActivate: return "ACTIVATE deadline";
    case Overdue::kFrame: return "frame deadline";
    case Overdue::kIdle: return "idle timeout";
  }
  return "deadline";
}

}  // namespace kiv::ipc
