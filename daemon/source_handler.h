// source_handler: one connection on the kova-source endpoint. It decodes each
// packet of a data source into a write entry point of the daemon, and when
// the connection is lost carries out the source's drop actions (attributes
// first, then containers, each in the order registered).
//
// Each drop action is kept once (registering it again changes nothing), and
// a connection may register at most the daemon's drop-action limit; past
// it the connection is refused with an ERROR that names the limit, and the
// drop actions registered so far run as for any lost connection.
//
// Sets that arrive in a busy stream are gathered into a batch per read and
// queued as one work item when the read's frames are done (ipcInputDone),
// when the batch is full, and before any other packet or the drop actions,
// so the source's changes keep their order. A set that came alone in its
// read goes on its own, and may be applied at once by the reading thread.
//
// At API level 3 the handler also tells the source of each write the
// daemon refuses (a reserved path, a packet that does not decode or that
// the endpoint does not know) with a WriteRefused packet carrying the
// error, as refusal_limiter allows; the connection stays open, as at
// level 2, where nothing is sent. The refusal is found and sent while the
// refused packet is handled, on the connection's strand, so it is queued
// before the answer to any PING the source sends after that packet.
//
// Threads: the IPC server calls it one operation at a time, so the drop
// lists and batches need no lock; the daemon's entry points are safe from
// any thread.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "daemon/main.h"
#include "daemon/refusal_limiter.h"
#include "daemon/set_batch.h"

class source_handler : public kivComponent, public IKIVIpcHandler {
 public:
  struct __attr {
    kivString path;
    kivString name;
  };

  explicit source_handler(kovad* daemon);
  KIV_COMPONENT_FORWARDING

  int ipcGetEncryptionMode() override;
  int ipcGetCompressionMode() override;
  void ipcGetSupportedApiLevels(uint32& min_level, uint32& max_level) override;
  bool ipcAuthenticate(const ipc_auth_info& auth) override;
  bool ipcActivate(IKIVIpcSession* session, uint32 api_level) override;
  void ipcConnectionLost() override;
  void ipcHandlePacket(uint32 packet, IKIVDataSource* data) override;
  bool ipcHandleTransaction(uint32 packet, IKIVDataSource* request, IKIVDataSink* reply) override;
  void ipcInputDone() override;

  // Records a failed decode of packet `what` (class 1, code 10, the read
  // error as cause). Always false.
  bool decode_fail(const char* what);
  // Registers the drop action `key` (kind and target, unique per action):
  // false when it is known already or the limit was reached (then the
  // connection is being refused).
  bool add_drop_action(std::string key);
  // A variant to read a value into that nobody else holds: a reused one,
  // or a new one (kept for reuse while there is room); null when none can
  // be made.
  IKIVVariant* take_value();

  // The clock of the refusal reports (a test's own, in place of the
  // steady clock).
  void TEST_SetClock(refusal_limiter::Clock::time_point (*now)()) { m_now = now; }

 private:
  // A SetAttribute packet of a busy stream, added to the open batch; false
  // when it must take the single path instead (nothing was read from
  // `data` then).
  bool batch_set(IKIVDataSource* data, kivString& path, kivString& name, const char* what);
  // Queues the open batch, if it holds anything, and closes it.
  void flush_batch();
  // Opens a batch to fill: an idle one kept from before, or a new one.
  bool open_batch();
  // Level 3: reports packet `packet` as refused, with the thread's last
  // error, as the limiter allows. Nothing below level 3.
  void refused(uint32 packet);
  // The same for a write under a reserved path (the error is made here).
  void refused_path(uint32 packet, const kivString& path);
  // The same for a packet that did not decode (decode_fail's error).
  void refused_decode(uint32 packet, const char* what);
  // Sends one WriteRefused.
  void send_refusal(uint32 packet, uint32 unreported, IKIVErrorMessage* error);

 protected:
  ~source_handler() override;

 private:
  bexSmartPointer<kovad> m_daemon;
  bexSmartPointer<IKIVIpcSession> m_session;
  uint32 m_api_level;
  kivStringArray m_drop_containers;
  // A std::vector rather than a bexArray: a kivString holds a pointer into
  // itself, so its records cannot be moved byte-wise as a kivVector grows.
  std::vector<__attr> m_drop_attributes;
  // Every drop action registered, to keep each once.
  std::unordered_set<std::string> m_drop_keys;
  bool m_drop_refused;
  // Decoding buffers reused from packet to packet, so that reading one
  // costs no allocation.
  kivString m_path;
  kivString m_name;
  bool m_large_packet = false;  // the last packet was too large to keep its buffers
  // The variants handed to the daemon with SetAttribute packets, oldest at
  // m_next_value: one is read into again once the daemon has let go of it
  // (this handler holds the only reference), so a steady stream of sets
  // does not build a variant for each and free it on the worker.
  std::vector<bexSmartPointer<IKIVVariant>> m_values;
  size_t m_next_value = 0;
  // The batch being filled (null when none is open), and the batches kept
  // for reuse, oldest at m_next_batch; each is filled again once the worker
  // has let go of it.
  bexSmartPointer<set_batch> m_batch;
  bexSmartPointer<IKIVVariant> m_scratch;  // a batched set's value is checked by decoding it here
  std::vector<bexSmartPointer<set_batch>> m_batches;
  size_t m_next_batch = 0;
  // Error lines a peer can provoke at will are limited per connection.
  kivDebugLimiter m_trace_limit;
  // Level 3: how often refusals are reported, and the last refusal that
  // was only counted (reported with the count when a token comes back).
  refusal_limiter m_refusals;
  uint32 m_counted_packet = 0;
  bexSmartPointer<IKIVErrorMessage> m_counted_error;
  refusal_limiter::Clock::time_point (*m_now)() = &refusal_limiter::Clock::now;
};
