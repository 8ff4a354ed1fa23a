// ConnectionSession: the handler's way back to its connection.
#include "kiv/ipc/connection_session.h"

#include "kiv/ipc/connection.h"
#include "system/kiv_assert.h"

namespace kiv::ipc {

ConnectionSession::ConnectionSession(std::weak_ptr<Connection> connection, std::string peer_name, bool local)
    : peer_name_(std::move(peer_name)), local_(local), connection_(std::move(connection)) {
  x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVIpcSession*>(this)), nullptr);
  x_SetInterface("IKIVIpcSession", static_cast<IKIVIpcSession*>(this), nullptr);
}

void ConnectionSession::GetPeerName(kivString& name) { name.Set(peer_name_); }

bool ConnectionSession::SendPacket(uint32 packet, const void* data, uint32 size) {
  if (!KIV_CHECK(data != nullptr || size == 0, "data != NULL || size == 0")) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  // The strong reference ends inside the lock: while linked, the server's
  // registry holds the connection too, so this is never the last one.
  std::shared_ptr<Connection> connection = connection_.lock();
  return connection != nullptr && connection->QueuePacket(packet, data, size);
}

void ConnectionSession::Disconnect() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<Connection> connection = connection_.lock();
  if (connection != nullptr) connection->RequestDisconnect();
}

void ConnectionSession::Detach() {
  std::lock_guard<std::mutex> lock(mutex_);
  connection_.reset();
}

}  // namespace kiv::ipc
