// The ClientConnection implementation, shared by its two source files:
// client_connection.cpp (connecting, the conversation, reading) and
// client_connection_output.cpp (the bounded output buffer and the timers).
//
// Threading as in client_connection.h: members marked "strand" are touched
// only on strand_; the output state is guarded by out_mutex_, which is never
// held across an event callback or an Asio call that may run a handler.
// Lock order: read_mutex_, then the owner's locks (the input events take
// them), then out_mutex_ (a PING is answered with the input side held).
//
// A connection whose owner reads it itself (LetCallerRead, plain streams
// only) keeps no read in flight: the input side (parser, read buffer, the
// `frame`/`frames`/`received` events) is guarded by read_mutex_, taken by
// whichever thread reads the socket, the caller (ReadAsCaller) or the
// strand. Which of the two may read is the owner's state, asked through the
// `read_turn` event (see ClientEvents): the strand reads only while it holds
// the turn, and otherwise parks (no read or wait in flight) until
// ResumeStrandReading or its ticker gets the turn back. Its io_context must
// run on one thread: a read that found the socket empty and the wait
// started after it then run in one handler, with no readiness reported in
// between.
#pragma once

#include <atomic>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/ssl/context.hpp>
#include <asio/steady_timer.hpp>

#include "kiv/ipc/client_connection.h"
#include "kiv/ipc/connection_stream.h"
#include "kiv/ipc/frame.h"
#include "system/kiv_sync.h"

namespace kiv::ipc {

// Wipes `bytes` so that a secret does not linger in freed memory.
void WipeBytes(void* data, size_t size);

class ClientConnectionImpl final : public ClientConnection,
                                   public std::enable_shared_from_this<ClientConnectionImpl> {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  ClientConnectionImpl(asio::io_context& io, const kivIpcClientOptions& options, 
                       ClientEvents events, ClientClock clock);
  ~ClientConnectionImpl() override;

  void Start(ClientTarget target, ClientLogin login) override;
  // Before Start: the stream is made by `make` in place of connecting to the
  // target (an in-memory stream for tests and fuzzing). Called on the strand.
  using StreamFactory = std::function<std::unique_ptr<ConnectionStream>(const Strand&)>;
  void UseStream(StreamFactory make) { make_stream_ = std::move(make); }
  // Before Start: the owner may read the socket itself (raw connections on
  // plain streams; TLS keeps the strand's reads).
  void LetCallerRead() { caller_may_read_ = true; }

  // ---- the owner reading the socket itself (LetCallerRead) ----
  enum class CallerRead {
    kRead,       // bytes were read and their whole frames handed on
    kReadAll,    // as kRead, and the read filled the buffer: more may wait
    kEmpty,      // nothing to read now
    kNoSocket,   // nothing to read from: not a caller-read stream, or its input has ended
  };
  // The socket to poll for input, or -1 (then wait for the events instead).
  int CallerReadHandle() const { return read_fd_.load(std::memory_order_acquire); }
  // One non-blocking read, its frames handed on through the events on the
  // calling thread; the end of the stream or a bad frame ends the
  // connection (on the strand: `closed` follows).
  CallerRead ReadAsCaller();
  // Any thread: the owner has given the strand the turn to read; a parked
  // strand starts now, not at its next tick.
  void ResumeStrandReading();
  bool QueueEncoded(uint32 number, bool (*encode)(void*, std::vector<uint8>&), void* context) override;
  bool QueueRaw(const uint8* frames, size_t size) override;
  bool SendRaw(const uint8* frames, size_t size) override;
  void PauseReading(bool paused) override;
  void Close() override;
  void CheckTimers() override;
  bool IsActive() const override { return active_.load(std::memory_order_acquire); }
  uint64 GetUnsentBytes() const override;
  OutputCount GetOutputCount() const override;
  const std::string& GetAddress() const override { return address_; }

 private:
  enum class State { kIdle, kConnecting, kHandshake, kAwaitWelcome, kAwaitAuth, kAwaitActivate, kActive, kClosed };

  // ---- strand: connecting and the conversation (client_connection.cpp) ----
  void DoConnect();
  void ConnectUnix();
  void ConnectTcp();
  void OnTcpConnected(const std::error_code& ec);
  void StartStream(std::unique_ptr<ConnectionStream> stream);
  void OnHandshake(const std::error_code& ec);
  void DoRead();
  void OnRead(const std::error_code& ec, size_t n);
  // Hands on the frames completed by `n` new bytes in read_buffer_. False,
  // with `why`, when the input is bad (the caller ends the connection); a
  // connection that opens an endpoint may also end inside (Closed()).
  // REQUIRES: the input side held (the strand, or read_mutex_).
  bool FeedInput(size_t n, kivIpcError& why);
  // Raw connections: PING answered, every other frame to `frame`.
  bool HandleRawFrame(const Frame& frame, kivIpcError& why);
  void HandleFrame(const Frame& frame);
  // Caller-read streams, strand: waits for the socket to be readable.
  void WaitReadable();
  // Caller-read streams, strand: reads what the socket holds while it has
  // the turn, then waits for more; parks when reading is paused or the
  // owner's thread has the socket.
  void ReadReady();
  // Caller-read streams, strand: gives the turn back, if it has it.
  void StopStrandReading();
  // REQUIRES: read_mutex_ held. One non-blocking read into read_buffer_:
  // bytes read, 0 at the end of the stream, -1 with errno.
  ssize_t ReadSocketLocked() KIV_REQUIRES(read_mutex_);
  // REQUIRES: read_mutex_ held. Reads what is left before the connection
  // ends, so that what the server sent before it went is still handed on.
  void DrainInputLocked() KIV_REQUIRES(read_mutex_);
  kivIpcError ReadFailure(ssize_t n, int error) const;
  void OnWelcome(std::span<const uint8> payload);
  void SendActivate();
  // Ends the connection with `why`: stops every operation, drops output,
  // wipes the password and tells `closed`. Later calls do nothing.
  void Fail(kivIpcError why);  // handed on to `closed`
  bool Closed() const { return state_ == State::kClosed; }
  bool Raw() const { return login_.endpoint.empty(); }
  // True once a stream exists (heartbeats and the idle timeout apply).
  bool StreamUp() const { return state_ >= State::kAwaitWelcome && state_ != State::kClosed; }

  // ---- output and timers (client_connection_output.cpp) ----
  // Strand: queues a frame the client itself sends; `secret` wipes it once
  // written.
  void QueueControl(const std::vector<uint8>& frame, bool secret);
  // Any thread, with the input side held: queues a PONG for the PING in
  // `payload` (false when it is malformed).
  bool AnswerPing(std::span<const uint8> payload);
  void AppendControl(const std::vector<uint8>& frame, bool secret);
  void DoWrite();
  void OnWrite(const std::error_code& ec, size_t n);
  void ArmTicker();
  void OnTimers();
  // REQUIRES: out_mutex_ held.
  bool AppendRawLocked(const uint8* frames, size_t size, TimePoint now) KIV_REQUIRES(out_mutex_);
  bool ReserveLocked(size_t frame_bytes, TimePoint now) KIV_REQUIRES(out_mutex_);
  void StallLocked(const char* why) KIV_REQUIRES(out_mutex_);
  void KickLocked() KIV_REQUIRES(out_mutex_);

  asio::io_context& io_;
  Strand strand_;
  kivIpcClientOptions options_;
  ClientEvents events_;  // strand
  // A clock of the test's: no ticker runs, the test drives the timers
  // (CheckTimers) as it drives the clock.
  const bool test_clock_;
  const ClientClock clock_;
  const std::chrono::milliseconds heartbeat_;
  const std::chrono::milliseconds idle_timeout_;
  const std::chrono::milliseconds answer_timeout_;

  // Strand only.
  ClientTarget target_;
  StreamFactory make_stream_;
  ClientLogin login_;
  std::string address_;  // set by Start, then read-only
  State state_ = State::kIdle;
  std::unique_ptr<asio::ip::tcp::resolver> resolver_;
  std::unique_ptr<asio::ip::tcp::socket> tcp_;
  std::unique_ptr<asio::local::stream_protocol::socket> unix_;
  std::shared_ptr<asio::ssl::context> tls_;
  std::unique_ptr<ConnectionStream> stream_;
  std::unique_ptr<asio::steady_timer> ticker_;
  FrameParser parser_;
  std::unique_ptr<uint8[]> read_buffer_;
  // Keep the connection alive while a read or a write is with the stream, so
  // that the completions handed to it capture only `this` (a completion that
  // small is stored in its std::function without an allocation).
  std::shared_ptr<ClientConnectionImpl> read_hold_;   // strand
  std::shared_ptr<ClientConnectionImpl> write_hold_;  // strand
  size_t read_size_ = 0;
  uint32 api_level_ = 0;
  uint64 ping_token_ = 0;
  TimePoint started_;
  // Written by whichever thread reads.
  std::atomic<TimePoint::rep> last_received_{0};
  // Written by the strand and by SendRaw's caller (a direct write).
  std::atomic<TimePoint::rep> last_sent_{0};
  std::vector<uint8> writing_;  // handed to the stream slice by slice
  size_t written_ = 0;
  bool writing_secret_ = false;
  std::vector<uint8> control_;
  std::vector<uint8> pong_;  // the input side's

  // Caller-read streams.
  bool caller_may_read_ = false;  // set before Start
  bool caller_reads_ = false;     // strand: a caller-read stream is up
  // Strand: the owner's thread has the socket, and no read or wait of the
  // strand's is in flight (ResumeStrandReading or the ticker restarts it).
  bool strand_parked_ = false;
  bool strand_turn_ = false;      // strand: it holds the turn to read
  bool closed_here_ = false;      // strand: Close() ends the connection
  // Caller-read streams: guards the input side (parser_, read_buffer_,
  // read_size_, pong_, the input events), which whichever thread reads
  // takes, and read_fd_'s validity: Fail clears read_fd_ under it before the
  // socket is closed. Other streams read on the strand alone, without it, so
  // those fields carry no GUARDED_BY.
  kivFastMutex read_mutex_;
  std::atomic<int> read_fd_{-1};

  std::atomic<bool> active_{false};
  std::atomic<bool> ended_{false};  // Fail has run: `closed` was told
  std::atomic<bool> read_paused_{false};
  bool read_parked_ = false;  // strand: no read is pending because of the pause
  std::atomic<bool> stall_posted_{false};

  mutable kivFastMutex out_mutex_;
  std::vector<uint8> pending_ KIV_GUARDED_BY(out_mutex_);    // frames waiting for the next write
  bool pending_secret_ KIV_GUARDED_BY(out_mutex_) = false;   // pending_ holds an AUTH frame
  bool write_in_flight_ KIV_GUARDED_BY(out_mutex_) = false;  // or a write is posted
  bool out_closed_ KIV_GUARDED_BY(out_mutex_) = false;       // no more frames are accepted
  int direct_fd_ KIV_GUARDED_BY(out_mutex_) = -1;            // the socket SendRaw may write to, while open
  const char* stall_reason_ KIV_GUARDED_BY(out_mutex_) = nullptr;
  uint64 unsent_ KIV_GUARDED_BY(out_mutex_) = 0;             // pending_ + what writing_ has left
  OutputCount count_ KIV_GUARDED_BY(out_mutex_);             // every byte queued and written so far
  TimePoint last_drain_ KIV_GUARDED_BY(out_mutex_);
};

}  // namespace kiv::ipc
