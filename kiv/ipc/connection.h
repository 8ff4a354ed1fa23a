// Connection: one accepted peer of the IPC server. Runs the conversation of
// the wire protocol (HELLO, WELCOME, AUTH, ACTIVATE, then packets and
// transactions), drives the endpoint's handler, and owns the output buffer
// that the handler's session fills.
//
// Threading: everything except the "any thread" calls below runs on the
// connection's strand, so the handler sees one call at a time, in frame
// order. The one exception is the handler's ipcAuthenticate, which runs on
// the server's login-check pool while the strand waits for its answer
// (reading and handling nothing more of this connection meanwhile). The any-thread calls take only the connection's output mutex, which
// is never held across a handler call; they never call the handler and never
// block on I/O. A connection is owned by shared pointers: the server's
// registry until it is closed, and each pending operation. Its session
// links to it only weakly and drops the link as it closes, so no connection
// outlives the io_context of its server.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <asio/steady_timer.hpp>

#include "kiv/ipc/connection_progress.h"
#include "kiv/ipc/connection_session.h"
#include "kiv/ipc/connection_stream.h"
#include "kiv/ipc/frame.h"
#include "kiv/ipc/output_chunk.h"
#include "kiv/ipc/server_limits.h"
#include "system/kiv_ipc.h"
#include "system/kiv_sync.h"
#include "system/template/bexSmartPointer.h"

namespace kiv::ipc {

class ServerCore;

struct PeerInfo {
  std::string name;     // "unix" or "tcp:ADDRESS:PORT"
  bool local = false;   // a Unix socket or a loopback address
  bool on_local_socket = false;  // the Unix socket (its own connection budget)
  std::string address;  // "unix" or the IP address: the key of per-address limits
  uint64 budget_ticket = 0;  // its place in the server's PeerBudget
};

class Connection final : public std::enable_shared_from_this<Connection>, public PendingPeer {
 public:
  using Clock = std::chrono::steady_clock;

  Connection(ServerCore& core, const Strand& strand, std::unique_ptr<ConnectionStream> stream, PeerInfo peer);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const PeerInfo& peer() const { return peer_; }

  // Any thread, once, after the server registered the connection: starts the
  // handshake and the read loop.
  void Start();
  // Any thread: closes at once (server shutdown). ipcConnectionLost is
  // called on the strand if the handler was activated.
  void Abort();

  // Any thread (the session). Queues one PACKET frame; false when the
  // connection is closing or the frame cannot be queued, in which case the
  // connection is closed.
  bool QueuePacket(uint32 number, const void* data, uint32 size);
  // Any thread (the session): closes after the output queued so far.
  void RequestDisconnect();
  // Any thread (the session): sends an ERROR frame with `error` after the
  // output queued so far, then closes.
  void RequestRefusal(IKIVErrorMessage* error);

  // Any thread (the server core, under its registry lock): what the total
  // output budget weighs when it must choose a connection to cut. Lock-free.
  uint64 UnsentForBudget() const { return unsent_mirror_.load(std::memory_order_relaxed); }
  int64 LastDrainForBudget() const { return drain_stamp_.load(std::memory_order_relaxed); }
  bool IsCutForBudget() const { return cut_for_budget_.load(std::memory_order_relaxed); }
  void MarkCutForBudget() { cut_for_budget_.store(true, std::memory_order_relaxed); }
  // Stalls the connection (on its strand) because the total budget is spent.
  void CutForBudget();
  // Any thread (the server's budget): closes the connection on its strand
  // with ERROR kiv 44 carrying `why`, unless it was activated meanwhile.
  void CutPending(const std::string& why) override;

  // Any thread (the server core, under its registry lock): what the input
  // budget weighs when it must choose a connection to cut. Lock-free.
  uint64 InputForBudget() const { return input_mirror_.load(std::memory_order_relaxed); }
  bool IsCutForInput() const { return cut_for_input_.load(std::memory_order_relaxed); }
  void MarkCutForInput() { cut_for_input_.store(true, std::memory_order_relaxed); }
  // Closes the connection (on its strand) because the input of all
  // connections, `total` bytes, is above `limit` and its frame is the largest.
  void CutForInput(uint64 total, uint64 limit);

  // Any thread (the session): queues whole PACKET frames that a deferring
  // thread gathered (kivIpcDeferSends): the pieces (own bytes or ranges of
  // shared chunks) in order, then `frames`. Both may be taken over and are
  // left empty. False when the connection is closing or over its limit.
  bool QueueGathered(std::vector<OutputPiece>& pieces, std::vector<uint8>& frames);

 private:
  enum class State { kHandshake, kAwaitHello, kNegotiated, kActive, kClosing, kClosed };

  // ---- strand: input and the conversation ----
  void OnHandshake(const std::error_code& ec);
  void DoRead();
  void OnRead(const std::error_code& ec, size_t n);
  // Handles every complete frame fed to the parser, then reads on, unless
  // a login waits for its back-off or the read gate is closed.
  void ProcessFrames();
  void PauseForGate();
  void ResumeFromGate();
  // The answer of the AUTH's check, posted back by the login-check pool.
  void OnAuthChecked(bool accepted, IKIVErrorMessage* error);
  // The connection is closing: a check still queued for it is not run.
  void CancelAuthCheck();
  void HandleFrame(const Frame& frame);
  void OnHello(std::span<const uint8> payload);
  void OnAuth(std::span<const uint8> payload);
  void OnActivate(std::span<const uint8> payload);
  void OnPacket(std::span<const uint8> payload);
  void OnTransaction(std::span<const uint8> payload);

  // ---- strand: ending the connection ----
  // Refuses with an ERROR frame (class 2, module "kiv", `code`), then closes.
  void ProtocolError(uint32 code, const char* what);
  // Sends an ERROR frame with the thread's last error, then closes.
  void RefuseWithLastError(const char* what);
  // Stops reading frames, tells the handler, flushes what is queued (plus
  // `error_frame` when not empty) and closes after a short grace period.
  void BeginClose(std::vector<uint8> error_frame, bool drop_output);
  void FinishClose();
  // Gives the connection's place in the server's budget back, once.
  void LeaveBudget();
  // Charges the input budget with what the parser holds now (a change of
  // its buffer since the last charge); cuts this connection when it holds
  // the largest frame and the total is passed.
  void AccountInput();
  // Gives back everything charged for input.
  void ReleaseInput();
  void CloseForInput(uint64 total, uint64 limit);
  void NotifyLost();
  void OnStall();

  // ---- strand: output ----
  // Queues a frame the server itself sends (encoded into scratch_).
  void QueueControl();
  void DoWrite();
  void WriteSlice();
  void OnWrite(const std::error_code& ec, size_t n);
  void ArmTicker();
  void OnTick();

  // ---- any thread, REQUIRES: out_mutex_ held ----
  // Checks the limits for `frame_bytes` more; false (and the connection
  // marked stalled) when they are passed.
  bool ReserveLocked(size_t frame_bytes) KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  // Every change of unsent_ goes through these, so that the server's total
  // follows it. AddUnsentLocked is false (and the connection stalled) when
  // the total budget is spent and this connection is the one to cut.
  bool AddUnsentLocked(uint64 bytes) KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  void SubUnsentLocked(uint64 bytes) KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  void MarkDrainedLocked(Clock::time_point now) KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  void StallLocked(const char* why, uint32 code) KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  void KickWriteLocked() KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  // Drops every frame not yet handed to the stream (queued_, pending_ and
  // held_) and its count.
  void DropUnwrittenLocked() KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  // A buffer from spare_, or an empty one; and one given back to it (kept
  // when there is room and it is of a useful size).
  std::vector<uint8> TakeSpareLocked() KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  // Puts gathered output behind what waits: small stretches are copied into
  // pending_ (or held_), large ones queued as they are. `frames` may be
  // taken over (a spare buffer is left in its place).
  void AppendGatheredLocked(std::vector<uint8>& frames) KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  void AppendPieceLocked(OutputPiece& piece) KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  void KeepSpareLocked(std::vector<uint8>&& buffer) KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));
  // Writes what pending_ holds straight to the socket, as far as the socket
  // takes it without blocking. REQUIRES: no write in flight.
  void TryDirectWriteLocked() KIV_THREAD_ANNOTATION(requires_capability(out_mutex_));

  // Runs one handler (or acceptor) call, catching what it throws; false
  // when it threw. Per-packet calls trace through TraceLimited.
  template <typename Call>
  bool Guard(const char* operation, bool per_packet, Call&& call);
  // Traces an error line at most a few times per second; the rest are
  // counted and reported as suppressed.
  void TraceLimited(const char* format, ...) KIV_PRINTF(2, 3);

  ServerCore& core_;
  const PeerInfo peer_;
  const uint32 max_frame_bytes_;
  const uint64 soft_limit_;
  const uint64 hard_limit_;
  const std::chrono::milliseconds heartbeat_;     // zero: no PING
  const std::chrono::milliseconds idle_timeout_;  // zero: never idle
  Strand strand_;

  // Strand only.
  std::unique_ptr<ConnectionStream> stream_;
  std::unique_ptr<asio::steady_timer> ticker_;
  std::unique_ptr<asio::steady_timer> close_timer_;
  State state_ = State::kHandshake;
  FrameParser parser_;
  ConnectionProgress progress_;
  std::string endpoint_;
  kivIpcReadGate* gate_ = nullptr;  // from activation; lent by the server's owner
  bool gate_paused_ = false;        // not reading until the gate opens
  // An AUTH is being checked on the login-check pool: nothing more is
  // handled or read until its answer arrives (OnAuthChecked). The
  // connection's deadlines keep running meanwhile.
  bool auth_waiting_ = false;
  // Shared with the queued check; set when the connection closes.
  std::shared_ptr<std::atomic<bool>> auth_cancelled_;
  // The budget is left as the connection closes, or in the destructor.
  bool budget_left_ = false;
  uint64 input_charged_ = 0;  // what the input budget holds for parser_
  size_t drained_ = 0;  // bytes read and dropped while closing
  std::unique_ptr<uint8[]> read_buffer_;
  bexSmartPointer<IKIVIpcHandler> handler_;
  bexSmartPointer<ConnectionSession> session_;
  bool authenticated_ = false;
  bool activated_ = false;
  bool lost_told_ = false;
  uint32 api_low_ = 0;
  uint32 api_high_ = 0;
  uint64 ping_token_ = 0;
  Clock::time_point last_sent_;
  OutputPiece writing_;          // handed to the stream, slice by slice
  size_t written_ = 0;           // bytes of writing_ the stream took
  std::vector<uint8> scratch_;   // control frames and transaction replies
  std::vector<uint8> reply_;
  Clock::time_point trace_window_;
  uint32 trace_lines_ = 0;
  uint32 trace_suppressed_ = 0;

  // Set by RequestDisconnect: frames still in the read buffer are dropped.
  std::atomic<bool> disconnect_requested_{false};

  // Output shared with other threads.
  kivFastMutex out_mutex_;
  // Frames waiting for the next write: whole buffers and ranges of shared
  // chunks handed over by deferring threads (queued_, oldest first, taken
  // over without a copy), then pending_, which single frames are appended
  // to.
  std::deque<OutputPiece> queued_ KIV_GUARDED_BY(out_mutex_);
  std::vector<uint8> pending_ KIV_GUARDED_BY(out_mutex_);
  // Written buffers kept for the deferring threads to gather into again.
  std::vector<std::vector<uint8>> spare_ KIV_GUARDED_BY(out_mutex_);
  std::vector<uint8> held_ KIV_GUARDED_BY(out_mutex_);     // frames sent during ipcActivate
  bool holding_ KIV_GUARDED_BY(out_mutex_) = false;
  bool write_in_flight_ KIV_GUARDED_BY(out_mutex_) = false;
  // The plain socket gathered output may be written to directly, or -1;
  // reset before the stream closes, so a direct write never meets a closed
  // (or reused) descriptor.
  int direct_fd_ KIV_GUARDED_BY(out_mutex_) = -1;
  bool out_closed_ KIV_GUARDED_BY(out_mutex_) = false;  // no more frames from the session
  bool stall_posted_ KIV_GUARDED_BY(out_mutex_) = false;
  const char* stall_reason_ KIV_GUARDED_BY(out_mutex_) = nullptr;
  uint32 stall_code_ KIV_GUARDED_BY(out_mutex_) = 0;
  uint64 unsent_ KIV_GUARDED_BY(out_mutex_) = 0;  // queued_ + pending_ + held_ + writing_
  Clock::time_point last_drain_ KIV_GUARDED_BY(out_mutex_);

  // Copies for the total budget's choice, read without the lock.
  std::atomic<uint64> unsent_mirror_{0};
  std::atomic<int64> drain_stamp_{0};
  std::atomic<bool> cut_for_budget_{false};
  // The input budget's copy of input_charged_, and its mark.
  std::atomic<uint64> input_mirror_{0};
  std::atomic<bool> cut_for_input_{false};
};

}  // namespace kiv::ipc
