// kivIpcClient::Impl: the blocking client as a facade over one raw
// ClientConnection (the asynchronous code the uplink connector uses), in
// three files by concern: client.cpp (errors, connecting, the public
// forwarding), client_io.cpp (the write buffer handed to the connection, the
// inbox of frames it delivers, who reads the socket, closing) and
// client_conversation.cpp (HELLO, AUTH, ACTIVATE, transactions, round trips,
// receiving).
//
// Threads: any thread may send (the write buffer is under write_mutex_);
// one thread at a time reads (Receive and the calls that wait for an
// answer): the read side below belongs to it. The connection's events run
// on the client I/O thread (its strand), or on the reading thread while it
// reads the socket itself.
//
// Who reads the socket is one value, `reader_`, under in_mutex_, the lock
// that also guards the inbox and the closed flag. On a plain stream a reader
// that finds the inbox empty takes the socket (when the strand is not in the
// middle of a read) and reads it itself: poll() on the socket and on
// wake_fd_, then one non-blocking read, whose frames go to the inbox as the
// strand's would. That saves the I/O thread's wake-up and the hand-off to
// the reader. When a read fills its buffer, input is streaming in: the
// reader gives the socket back, and the strand reads ahead while it works.
// The strand reads only while `reader_` says so (ClientEvents::read_turn),
// and takes the socket back when input arrives while the reader is away.
// No wake-up can be lost: every delivery into the inbox, every close and
// every change of `reader_` happens under in_mutex_ and wakes whoever waits
// (the condition variable, or wake_fd_ while the reader polls); a reader
// looks at the inbox, the closed flag and `reader_` under the lock before
// every wait; and while the reader owns the socket nobody else reads it, so
// input wakes its poll(). TLS streams, the in-memory seam, and a client whose
// poll descriptor is in use leave all reading to the strand. Either way the
// connection answers PINGs, sends heartbeats and applies the idle timeout on
// its own thread.
//
// Locks, in the order they are taken: write_mutex_, then the connection's
// input lock (its events take in_mutex_), then in_mutex_, then conn_mutex_;
// error_mutex_ is taken alone. Nothing waits while holding write_mutex_: a
// Flush hands its frames over under it and waits for them to be written
// with it released, so neither another sender nor a reader (Receive hands
// its own frames over before it waits) queues behind a slow drain.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kiv/ipc/client_connection_impl.h"
#include "kiv/ipc/connection_stream.h"
#include "kiv/ipc/frame.h"
#include "system/kiv_ipc_client.h"
#include "system/kiv_sync.h"

// Milliseconds of the steady clock, for the facade's own deadlines.
inline int64 ClientNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A deadline `timeout_ms` from when it is first needed (negative: none), so
// that a read served from frames already there never reads the clock.
class ClientDeadline {
 public:
  explicit ClientDeadline(int64 timeout_ms) : timeout_ms_(timeout_ms) {}
  bool Never() const { return timeout_ms_ < 0; }
  // Milliseconds left (never below 0); -1 with no deadline.
  int64 Left() {
    if (timeout_ms_ < 0) return -1;
    const int64 now = ClientNowMs();
    if (!started_) {
      at_ = now + timeout_ms_;
      started_ = true;
    }
    return at_ > now ? at_ - now : 0;
  }

 private:
  int64 timeout_ms_;
  int64 at_ = 0;
  bool started_ = false;
};

class kivIpcClient::Impl {
 public:
  enum class Phase : int { kDisconnected, kConnected, kWelcomed, kActive };
  enum class Got { kFrame, kTimeout, kClosed };

  explicit Impl(const kivIpcClientOptions& options);
  ~Impl();

  // ---- errors and connecting (client.cpp) ----
  bool Fail(const kivIpcError& error, bool close);
  bool Fail(kivIpcError&& error, bool close);
  bool FailClosed(std::string_view reason, const kivIpcError* cause = nullptr);
  bool FailProtocol(uint32 code, std::string_view detail = {});
  bool FailNotConnected();
  bool FailLocal(uint32 code, std::string_view detail);
  bool FailConnect(const kivString& address, std::string_view reason);
  bool ConnectUnix(const char* path);
  bool ConnectTcp(const char* host, uint16 port);
  bool Connect(const char* address, uint16 default_port);
  // `make_stream` set: the stream it makes stands in for a connect (tests,
  // fuzzing); see kivIpcClientSeam.
  using StreamFactory = std::function<std::unique_ptr<kiv::ipc::ConnectionStream>(const kiv::ipc::Strand&)>;
  bool StartConnection(kiv::ipc::ClientTarget target, StreamFactory make_stream = nullptr);

  // ---- the connection, writing and reading (client_io.cpp) ----
  // Marks the connection gone and closes it (its `closed` follows).
  void Shutdown() KIV_EXCLUDES(conn_mutex_);
  // Closes and forgets the connection, waiting for its last event.
  void Reset();
  void Close(bool flush);
  // Appends one frame built by `encode` to the write buffer, handing the
  // buffer to the connection when it passed the threshold or `flush` is set
  // (a request whose answer the caller reads next).
  template <typename Encode>
  bool Queue(bool flush, Encode&& encode);
  bool QueueFrame(bool flush, bool (*encode)(void*, std::vector<uint8>&), void* context);
  // Hands the write buffer over and waits until the connection has written
  // it (kiv 6 when nothing drains for the write timeout).
  bool Flush();
  // Hands the write buffer over without waiting: what a reader does before
  // it waits for the server.
  bool HandOff();
  // `answer_follows`: the frames end with a request whose answer the
  // calling (reading) thread reads next. `mark` (optional): where the
  // connection's output count stands once the frames are queued.
  bool HandOffLocked(bool answer_follows, uint64* mark = nullptr) KIV_REQUIRES(write_mutex_);
  // Waits, with no lock of this object held, until the connection has
  // written its output up to `mark` (see ClientConnection::GetOutputCount).
  bool AwaitWritten(const std::shared_ptr<kiv::ipc::ClientConnection>& conn, uint64 mark, bool answer_follows);
  bool OutputRefused(bool answer_follows);
  kivIpcError EndReasonLocked() const KIV_REQUIRES(in_mutex_);
  // The next frame (not PING; PONG only while pong_wanted_), waiting until
  // `deadline`. ERROR ends the connection.
  Got ReadFrame(ClientDeadline& deadline, kiv::ipc::Frame& frame);
  Got TakeInbox(ClientDeadline& deadline);
  // One step of TakeInbox on a socket this thread owns (`reader_` is the
  // caller): a read, or a wait in poll() for input or for the connection's
  // end. kFrame: look at the inbox again (it may still be empty).
  Got ReadOwnSocket(ClientDeadline& deadline, kiv::ipc::ClientConnectionImpl& conn) KIV_REQUIRES(in_mutex_);
  // Waits on `cv` for a notification or for `timeout_ms` (negative: no
  // limit). A connection on the client's own io_context (the in-memory
  // seam) has no I/O thread: the waiting thread runs its handlers instead,
  // with in_mutex_ released. The caller re-checks what it waits for.
  void WaitLocked(kivCondition& cv, int64 timeout_ms) KIV_REQUIRES(in_mutex_);
  // Runs the ready handlers of own_io_, or waits up to `timeout_ms` for one.
  void RunOwnIo(int64 timeout_ms);
  // The connection's strand (or the reader reading its own socket).
  void DeliverIncomingLocked() KIV_REQUIRES(in_mutex_);
  // The connection asks whether its strand may read (ClientEvents::read_turn).
  bool StrandReadTurn(kiv::ipc::ClientEvents::ReadTurn turn) KIV_EXCLUDES(in_mutex_);
  // REQUIRES: in_mutex_ held. Wakes a reader that polls its socket.
  void WakePollerLocked() KIV_REQUIRES(in_mutex_);
  // REQUIRES: in_mutex_ held. The poll descriptor turns readable (frames
  // wait or the stream closed) or not.
  void SignalPollFdLocked(bool readable) KIV_REQUIRES(in_mutex_);
  int GetPollFd();

  // ---- the conversation (client_conversation.cpp) ----
  bool UnexpectedFrame(uint8 kind, const std::string& where);
  ClientDeadline RequestDeadline() const;
  bool AwaitAnswer(const char* request, kiv::ipc::FrameKind expected, kiv::ipc::Frame& frame);
  bool Hello(const char* endpoint, uint32 api_min, uint32 api_max, kivIpcWelcome* welcome);
  bool Authenticate(uint32 type, const char* ident, const char* password);
  bool Activate(uint32 level);
  bool Open(const char* endpoint, uint32 api_min, uint32 api_max);
  bool RoundTrip();
  bool Transaction(uint32 id, uint32 number, const void* data, uint32 size, std::vector<uint8>& reply);
  kivIpcReceiveStatus Receive(int timeout_ms, uint32& number, std::span<const uint8>& data);
  kivIpcReceiveStatus ReceiveBatch(int timeout_ms, std::span<kivIpcPacket> out, size_t& count);
  // The packets that follow in `reading_`, up to `out.size()`, skipping
  // what Receive skips; stops before anything else (Receive handles it).
  size_t TakeReadPackets(std::span<kivIpcPacket> out);
  // The reading thread has read every frame it took: the poll descriptor
  // stays readable only if more wait (or the stream closed).
  void ReadingDrained();
  template <typename Encode>
  bool QueuePacket(uint32 number, Encode&& encode_data);

  struct QueuedPacket {
    uint32 number;
    std::vector<uint8> data;
  };

  kivIpcClientOptions options_;
  kiv::ipc::ClientClock clock_;  // null: the steady clock (tests set their own)
  // Set by Connect, cleared by Reset (the caller's thread); Shutdown reads
  // it from wherever a failure is found, so it has a lock of its own.
  kivFastMutex conn_mutex_;
  std::shared_ptr<kiv::ipc::ClientConnectionImpl> conn_ KIV_GUARDED_BY(conn_mutex_);
  // The in-memory seam's connections run here, driven by the waiting thread;
  // all others on the process's client I/O thread.
  std::unique_ptr<asio::io_context> own_io_;
  bool driven_ = false;  // the connection is on own_io_ (set by Connect)

  mutable kivFastMutex write_mutex_;
  std::vector<uint8> wbuf_ KIV_GUARDED_BY(write_mutex_);
  // Set when a frame is queued, cleared when the buffer is handed over
  // (both under write_mutex_), so that Receive, which hands its frames over
  // first, skips the lock while there is nothing to send.
  std::atomic<bool> output_waiting_{false};

  // Whoever reads the socket (the strand, or the reader under the
  // connection's input lock) owns these: frames of the read under way, each
  // with its header, handed to the inbox when the read's frames are all
  // there, and an ERROR among them, decoded. No lock per frame.
  std::vector<uint8> incoming_;
  kivIpcError incoming_error_;

  enum class Reader { kStrand, kCaller };
  kivFastMutex in_mutex_;
  kivCondition in_changed_;  // the inbox, the stream or the strand's turn changed
  kivCondition drained_;     // output was written or the stream closed
  std::vector<uint8> inbox_ KIV_GUARDED_BY(in_mutex_);  // whole frames the reader has not taken
  // Who may read the socket. The reader takes it only while the strand is
  // not in a read (`strand_reading_` clear), the strand only while the
  // reader is not reading it (`caller_reading_` clear).
  Reader reader_ KIV_GUARDED_BY(in_mutex_) = Reader::kStrand;
  bool strand_reading_ KIV_GUARDED_BY(in_mutex_) = false;  // the strand holds the turn
  bool caller_reading_ KIV_GUARDED_BY(in_mutex_) = false;  // the reader reads or polls, unlocked
  bool caller_polls_ KIV_GUARDED_BY(in_mutex_) = false;    // ... and sleeps in poll(): wake_fd_ wakes it
  bool reader_waiting_ KIV_GUARDED_BY(in_mutex_) = false;  // the reader sleeps on in_changed_
  int flush_waiting_ KIV_GUARDED_BY(in_mutex_) = 0;
  bool reading_paused_ KIV_GUARDED_BY(in_mutex_) = false;
  bool stream_up_ KIV_GUARDED_BY(in_mutex_) = false;
  bool stream_closed_ KIV_GUARDED_BY(in_mutex_) = true;
  bool conn_gone_ KIV_GUARDED_BY(in_mutex_) = true;  // the connection object has been destroyed
  kivIpcError close_error_ KIV_GUARDED_BY(in_mutex_);
  kivIpcError server_error_ KIV_GUARDED_BY(in_mutex_);  // the server's ERROR, once one arrived
  // Readable while frames wait to be read or the stream closed; made by the
  // first GetPollFd. `fd_signaled_` is the state it has (or would have).
  int event_fd_ KIV_GUARDED_BY(in_mutex_) = -1;
  bool fd_signaled_ KIV_GUARDED_BY(in_mutex_) = false;
  // Wakes a reader that polls its socket when the connection ends.
  int wake_fd_ = -1;  // made by the reading thread, before its first poll
  bool wake_signaled_ KIV_GUARDED_BY(in_mutex_) = false;

  // The reading thread.
  std::vector<uint8> reading_;  // frames taken from the inbox, read up to read_pos_
  size_t read_pos_ = 0;
  std::deque<QueuedPacket> queued_;
  std::vector<uint8> current_;  // the queued packet last returned by Receive
  bool pong_wanted_ = false;
  // Read before polling: the last read filled the buffer, or the socket has
  // just been taken from the strand (which may have left input in it).
  bool read_again_ = false;
  std::atomic<uint64> next_ping_{1};

  std::atomic<Phase> phase_{Phase::kDisconnected};
  kivString address_;
  kivIpcWelcome welcome_;
  uint32 api_level_ = 0;
  mutable kivFastMutex error_mutex_;
  kivIpcError error_ KIV_GUARDED_BY(error_mutex_);
};

template <typename Encode>
bool kivIpcClient::Impl::Queue(bool flush, Encode&& encode) {
  using Fn = std::remove_reference_t<Encode>;
  return QueueFrame(
      flush, [](void* context, std::vector<uint8>& out) { return (*static_cast<Fn*>(context))(out); },
      const_cast<void*>(static_cast<const void*>(&encode)));
}

template <typename Encode>
bool kivIpcClient::Impl::QueuePacket(uint32 number, Encode&& encode_data) {
  if (phase_ != Phase::kActive) {
    if (phase_ == Phase::kDisconnected) return FailNotConnected();
    return FailLocal(kiv::ipc::kErrOutOfOrder, "a packet before the endpoint was activated");
  }
  return Queue(false, [&](std::vector<uint8>& out) {
    size_t f = kiv::ipc::BeginFrame(out, kiv::ipc::FrameKind::kPacket);
    kiv::ipc::AppendU32(out, number);
    if (!encode_data(out)) return false;
    kiv::ipc::EndFrame(out, f);
    return true;
  });
}
