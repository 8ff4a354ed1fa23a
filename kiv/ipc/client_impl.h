// kivIpcClient::Impl: the blocking client as a facade over one raw
// ClientConnection (the asynchronous code the uplink connector uses), in
// three files by concern: client.cpp (errors, connecting, the public
// forwarding), client_io.cpp (the write buffer handed to the connection, the
// inbox of frames it delivers, closing) and client_conversation.cpp (HELLO,
// AUTH, ACTIVATE, transactions, round trips, receiving).
//
// Locks: write_mutex_ guards the write buffer and is held while a Flush
// waits for the connection to drain, so other senders queue behind it;
// in_mutex_ guards the inbox of whole frames that the connection fills once
// per read. The read side (the frames taken from the inbox, queued packets,
// the current frame) belongs to the one thread that reads.
//
// Who reads the socket: on a plain stream, a reader that finds the inbox
// empty reads the socket itself (poll() on the socket and on wake_fd_, then
// one non-blocking read whose frames the connection hands to the inbox as
// its own reads would), which saves the I/O thread's wake-up and the hand-off
// to the reader; the connection's strand reads while nobody waits to read
// (see ClientConnectionImpl). TLS streams, the in-memory seam, and a client
// whose poll descriptor is in use leave all reading to the strand. Either
// way the connection answers PINGs, sends heartbeats and applies the idle
// timeout on its own thread, whether or not the caller is reading.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kiv/ipc/client_connection_impl.h"
#include "kiv/ipc/connection_stream.h"
#include "kiv/ipc/frame.h"
#include "system/kiv_ipc_client.h"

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
  void Shutdown();
  // Closes and forgets the connection, waiting for its last event.
  void Reset();
  void Close(bool flush);
  // Appends one frame built by `encode` to the write buffer, handing the
  // buffer to the connection when it passed the threshold or `flush` is set
  // (a request whose answer the caller reads next).
  template <typename Encode>
  bool Queue(bool flush, Encode&& encode);
  bool QueueFrame(bool flush, bool (*encode)(void*, std::vector<uint8>&), void* context);
  bool Flush();
  // `answer_follows`: the frames end with a request whose answer the
  // calling (reading) thread reads next.
  bool HandOffLocked(bool answer_follows);
  bool FlushLocked(bool answer_follows = false);
  bool DrainLocked(uint64 target, bool answer_follows);
  bool OutputRefused(bool answer_follows);
  // REQUIRES: in_mutex_ held, the stream closed.
  kivIpcError EndReasonLocked() const;
  // The next frame (not PING; PONG only while pong_wanted_), waiting until
  // `deadline`. ERROR ends the connection.
  Got ReadFrame(ClientDeadline& deadline, kiv::ipc::Frame& frame);
  Got TakeInbox(ClientDeadline& deadline);
  // TakeInbox on a stream the reader reads itself. REQUIRES: `lock` holds
  // in_mutex_; the inbox is empty and the stream not closed. kFrame: look
  // at the inbox again (it may still be empty).
  Got ReadOwnSocket(std::unique_lock<std::mutex>& lock, ClientDeadline& deadline,
                    std::shared_ptr<kiv::ipc::ClientConnectionImpl>& conn);
  // Waits on `cv` until `ready()` or for `timeout_ms` (negative: no limit).
  // A connection on the client's own io_context (the in-memory seam) has no
  // I/O thread: the waiting thread runs its handlers, with `lock` released.
  template <typename Ready>
  void WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64 timeout_ms, Ready ready);
  // Runs the ready handlers of own_io_, or waits up to `timeout_ms` for one.
  void RunOwnIo(int64 timeout_ms);
  // REQUIRES: in_mutex_ held, on the connection's strand.
  void DeliverIncomingLocked();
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
  std::mutex conn_mutex_;
  std::shared_ptr<kiv::ipc::ClientConnectionImpl> conn_;
  // The in-memory seam's connections run here, driven by the waiting thread;
  // all others on the process's client I/O thread.
  std::unique_ptr<asio::io_context> own_io_;
  bool driven_ = false;  // the connection is on own_io_ (set by Connect)

  mutable std::mutex write_mutex_;
  std::vector<uint8> wbuf_;
  // Set when a frame is queued, cleared by a Flush that left nothing unsent
  // (both under write_mutex_), so that Receive, which flushes first, skips
  // two locks per call while there is nothing to send.
  std::atomic<bool> output_waiting_{false};

  // The connection's strand: frames of the read under way, each with its
  // header, handed to the inbox when the read's frames are all there.
  std::vector<uint8> incoming_;
  kivIpcError incoming_error_;  // an ERROR among them, decoded

  std::mutex in_mutex_;
  std::condition_variable in_changed_;  // the inbox or the stream changed
  std::condition_variable drained_;     // output went down or the stream closed
  std::vector<uint8> inbox_;            // whole frames the reader has not taken
  bool reader_waiting_ = false;
  int flush_waiting_ = 0;
  bool reading_paused_ = false;
  bool stream_up_ = false;
  bool stream_closed_ = true;
  bool conn_gone_ = true;  // the connection object has been destroyed
  kivIpcError close_error_;
  kivIpcError server_error_;  // the server's ERROR, once one arrived
  // Readable while frames wait to be read or the stream closed; made by the
  // first GetPollFd. `fd_signaled_` is the state it has (or would have).
  int event_fd_ = -1;
  bool fd_signaled_ = false;
  // Wakes a reader that polls its socket when the connection hands frames
  // to the inbox or ends (signalled only while `reader_polls_`).
  int wake_fd_ = -1;
  bool reader_polls_ = false;
  bool wake_signaled_ = false;

  // The reading thread.
  std::vector<uint8> reading_;  // frames taken from the inbox, read up to read_pos_
  size_t read_pos_ = 0;
  std::deque<QueuedPacket> queued_;
  std::vector<uint8> current_;  // the queued packet last returned by Receive
  bool pong_wanted_ = false;
  // The reader's last read of its socket filled the buffer: read again
  // before polling.
  bool read_again_ = false;
  std::atomic<uint64> next_ping_{1};

  std::atomic<Phase> phase_{Phase::kDisconnected};
  kivString address_;
  kivIpcWelcome welcome_;
  uint32 api_level_ = 0;
  mutable std::mutex error_mutex_;
  kivIpcError error_;
};

template <typename Ready>
void kivIpcClient::Impl::WaitLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64 timeout_ms,
                                    Ready ready) {
  if (!driven_) {
    if (timeout_ms < 0) {
      cv.wait(lock, ready);
    } else {
      cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), ready);
    }
    return;
  }
  const int64 deadline = timeout_ms < 0 ? -1 : ClientNowMs() + timeout_ms;
  while (!ready()) {
    const int64 left = deadline < 0 ? -1 : deadline - ClientNowMs();
    if (deadline >= 0 && left <= 0) return;
    lock.unlock();
    RunOwnIo(left);
    lock.lock();
  }
}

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
