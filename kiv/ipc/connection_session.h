// ConnectionSession: the IKIVIpcSession that a handler receives in
// ipcActivate. It forwards to its connection while the connection lives and
// answers false once the connection has closed.
//
// Thread-safe: any thread may call it. Its small mutex guards only the link
// to the connection, so that no caller can keep the connection alive past
// the moment it detaches (the connection must not outlive its server).
// A thread that defers its sends (kivIpcDeferSends) gathers its packets per
// session in a buffer of its own, without any lock, and hands each buffer
// over in one step when it flushes; its packets keep their order. A shared
// packet (kivIpcSharedPacket) is gathered as a range of the sending
// thread's chunk, grown while the frames follow each other there, so a
// fan-out copies nothing per session; a run of frames framed for this
// session alone (kivIpcPacketRun) is gathered as one range.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "system/kiv_component.h"
#include "system/kiv_ipc.h"

namespace kiv::ipc {

class Connection;
struct GatheredEntry;  // a deferring thread's output for one session

class ConnectionSession final : public kivComponent, public IKIVIpcSession {
 public:
  ConnectionSession(std::weak_ptr<Connection> connection, std::string peer_name, bool local);
  KIV_COMPONENT_FORWARDING

  void GetPeerName(kivString& name) override;
  bool IsLocalPeer() override { return local_; }
  bool SendPacket(uint32 packet, const void* data, uint32 size) override;
  // A deferring thread encodes straight into the frames it gathers for
  // this session; any other thread through a buffer of its own.
  bool SendPacketEncoded(uint32 packet, bool (*encode)(void* context, std::vector<uint8>& out),
                         void* context) override;
  void Disconnect() override;
  void DisconnectWithLastError() override;

  // Shares the frame's bytes with every other session it is sent to when
  // the calling thread defers its sends; otherwise as SendPacket.
  bool SendSharedPacket(const kivIpcSharedPacket& packet) override;
  // A run's frames are gathered as one range of its chunk, and handed to
  // the connection at once when they are most of a gathering's worth, so a
  // long run streams; a thread that does not defer queues them at once.
  bool SendPacketRun(const kivIpcPacketRun& run) override;

  // Called by the connection as it closes; later calls answer false.
  void Detach();
  // Hands output gathered by a deferring thread to the connection and
  // empties `entry`.
  bool QueueGathered(GatheredEntry& entry);

 private:
  ~ConnectionSession() override = default;
  // Queues one packet on the connection itself, not gathered.
  bool QueueNow(uint32 packet, const void* data, uint32 size);

  const std::string peer_name_;
  const bool local_;
  std::mutex mutex_;
  std::weak_ptr<Connection> connection_;  // guarded by mutex_
};

}  // namespace kiv::ipc
