// ConnectionProgress: the deadlines of one connection's input. Until HELLO
// and then until ACTIVATE the handshake must finish in time; a frame once
// begun must be complete in time; and a connection that delivers no whole
// frame for the idle timeout is idle. Bytes of a frame in progress count as
// progress only while that frame is within its own deadline, so a peer that
// trickles bytes (however slowly) never holds a connection open.
//
// A value object owned by its connection's strand. It keeps no clock of its
// own: every call is given the time, so tests drive it with a clock of
// their own.
#pragma once

#include <chrono>

#include "system/kiv_types.h"

namespace kiv::ipc {

class KIV_API ConnectionProgress {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::milliseconds;

  struct Limits {
    Duration hello{0};     // connect -> HELLO handled; 0: none
    Duration activate{0};  // HELLO -> ACTIVATE handled; 0: none
    Duration frame{0};     // first byte of a frame -> its last; 0: none
    Duration idle{0};      // no progress for this long; 0: none
  };

  enum class Overdue { kNone, kHello, kActivate, kFrame, kIdle };

  ConnectionProgress(const Limits& limits, TimePoint connected);

  // Bytes arrived; `in_frame` tells whether a frame is incomplete after
  // them. Call after the frames they completed were reported.
  void OnBytes(TimePoint now, bool in_frame);
  // A whole frame arrived.
  void OnFrame(TimePoint now);
  void OnHello(TimePoint now);
  void OnActivated(TimePoint now);
  // Output to the peer drained at `at`: a peer that reads what it is sent
  // is alive even while it sends nothing (a viewer busy with a long
  // stream), so this counts against the idle timeout too.
  void OnOutputDrained(TimePoint at);

  // While suspended (the server stopped reading, or holds the peer's
  // request back) nothing is overdue, and the time spent is not counted
  // against the peer: every deadline moves by it on Resume.
  void Suspend(TimePoint now);
  void Resume(TimePoint now);
  bool IsSuspended() const { return suspended_; }

  // The first deadline passed at `now`, in the order listed.
  Overdue Check(TimePoint now) const;
  // A name for traces and error arguments ("HELLO deadline", ...).
  static const char* Describe(Overdue what);

 private:
  enum class Phase { kHello, kActivate, kActive };

  const Limits limits_;
  Phase phase_ = Phase::kHello;
  TimePoint phase_start_;    // connect, or HELLO for the activation deadline
  TimePoint last_frame_;     // last whole frame (or the connect)
  TimePoint frame_start_;    // first byte of the frame in progress
  TimePoint last_byte_;      // last byte of the frame in progress
  TimePoint last_output_;    // last time the peer took output
  bool in_frame_ = false;
  bool suspended_ = false;
  TimePoint suspended_at_;
};

}  // namespace kiv::ipc
