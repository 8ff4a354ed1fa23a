// kivCreateIpcServer: the IPC server component. It owns a ServerCore (the
// I/O threads, the acceptors and the live connections) and the listeners.
//
// Threading: the IKIVIpcServer calls are meant for the owner's thread but are
// safe from any thread; they never run on, or wait for, a handler call. The
// last Release stops the server and returns once every handler was told.
#include <memory>
#include <mutex>
#include <thread>

#include "kiv/ipc/ipc_settings.h"
#include "kiv/ipc/listener.h"
#include "kiv/ipc/server_core.h"
#include "system/kiv_assert.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "system/kiv_ipc.h"
#include "system/template/bexSmartPointer.h"

namespace {

using kiv::ipc::IpcTraceCode;

// What a running server holds; torn down as one piece.
struct ServerState {
  std::unique_ptr<kiv::ipc::ServerCore> core;
  std::shared_ptr<kiv::ipc::Listener> tcp;
  std::shared_ptr<kiv::ipc::Listener> local;

  // Mirrors start-up: stop accepting, close every connection (each handler
  // told), join the threads, remove the socket file, drop the listeners.
  void Stop() {
    kivDebugSeq seq(IpcTraceCode(), "StopIpcServer", "%s", core->name().c_str());
    if (tcp) tcp->Close();
    if (local) local->Close();
    core->Stop();
    if (local) local->RemoveFiles();
    tcp.reset();
    local.reset();
  }
};

class IpcServer final : public kivComponent, public IKIVIpcServer {
 public:
  IpcServer(const char* name, kiv::ipc::IpcSettings settings) {
    x_SetInterface("IKIVInterface", static_cast<IKIVInterface*>(static_cast<IKIVIpcServer*>(this)), nullptr);
    x_SetInterface("IKIVIpcServer", static_cast<IKIVIpcServer*>(this), nullptr);
    state_ = std::make_unique<ServerState>();
    state_->core = std::make_unique<kiv::ipc::ServerCore>(name, std::move(settings));
    state_->core->StartThreads();
  }
  KIV_COMPONENT_FORWARDING

  bool AttachAcceptor(const char* name, IKIVIpcAcceptor* acceptor) override {
    if (!KIV_CHECK(acceptor != nullptr, "acceptor != NULL")) return false;
    state_->core->AttachAcceptor(name == nullptr ? "" : name, acceptor);
    return true;
  }

  bool EnableIpListener(uint16 port) override {
    kivDebugSeq seq(IpcTraceCode(), "EnableIpListener", "port=%u", port);
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_->tcp) {
      kivDebug(IpcTraceCode(), "FAILED enabling the IP listener: it is enabled already (port %u)", ip_port_);
      kivSetLastError(3, "kiv", kiv::ipc::kErrListenerEnabled, "IP");
      return false;
    }
    const kiv::ipc::IpcSettings& settings = state_->core->settings();
    std::shared_ptr<asio::ssl::context> tls;
    if (!kiv::ipc::MakeServerTlsContext(settings.tls_certificate, settings.tls_private_key, tls)) return false;
    uint16 bound = 0;
    state_->tcp = kiv::ipc::OpenTcpListener(*state_->core, port, std::move(tls), &bound);
    if (!state_->tcp) return false;
    ip_port_ = bound;
    return true;
  }

  bool EnableLocalListener(const char* endpoint) override {
    kivDebugSeq seq(IpcTraceCode(), "EnableLocalListener", "%s", endpoint == nullptr ? "(null)" : endpoint);
    std::lock_guard<std::mutex> lock(mutex_);
    if (state_->local) {
      kivDebug(IpcTraceCode(), "FAILED enabling a local listener: %s is enabled already", local_path_.c_str());
      kivSetLastError(3, "kiv", kiv::ipc::kErrListenerEnabled, "local");
      return false;
    }
    state_->local = kiv::ipc::OpenUnixListener(*state_->core, endpoint, &local_path_);
    return state_->local != nullptr;
  }

  uint16 GetIpPort() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return ip_port_;
  }

  void GetLocalSocketPath(kivString& path) override {
    std::lock_guard<std::mutex> lock(mutex_);
    path.Set(local_path_);
  }

  void SetReadGate(const char* endpoint, kivIpcReadGate* gate) override {
    if (!KIV_CHECK(endpoint != nullptr, "endpoint != NULL")) return;
    state_->core->SetReadGate(endpoint, gate);
  }

  void SetRemoteEndpoints(const char* const* names, uint32 count) override {
    if (!KIV_CHECK(names != nullptr || count == 0, "names != NULL")) return;
    std::vector<std::string> list;
    for (uint32 i = 0; i < count; ++i) {
      if (names[i] != nullptr) list.emplace_back(names[i]);
    }
    state_->core->SetRemoteEndpoints(std::move(list));
  }

  void SetUnknownEndpointError(uint32 error_class, const char* module, uint32 code) override {
    if (!KIV_CHECK(module != nullptr, "module != NULL")) return;
    state_->core->SetUnknownEndpointError(error_class, module, code);
  }

 private:
  ~IpcServer() override {
    std::unique_ptr<ServerState> state = std::move(state_);
    if (state->core->InIoThread()) {
      // A handler released the last reference on one of the server's own
      // threads, which cannot wait for itself: the stop runs on a thread of
      // its own and this one returns to its loop.
      kivAssertFailed("!core->InIoThread()", __PRETTY_FUNCTION__, __FILE__, __LINE__);
      std::thread([s = std::move(state)] { s->Stop(); }).detach();
      return;
    }
    state->Stop();
  }

  std::unique_ptr<ServerState> state_;
  std::mutex mutex_;  // guards the listener fields below and listener set-up
  uint16 ip_port_ = 0;
  std::string local_path_;
};

}  // namespace

bool kivCreateIpcServer(const char* name, IKIVIpcServer** server) {
  if (!KIV_CHECK(server != nullptr, "server != NULL")) return false;
  *server = nullptr;
  kiv::ipc::IpcSettings settings;
  if (!kiv::ipc::LoadIpcSettings(settings)) {
    kivString reason;
    bexSmartPointer<IKIVErrorMessage> error;
    if (kivGetLastError(&error)) error->Describe(reason);
    kivDebug(IpcTraceCode(), "FAILED creating IPC server '%s': %s", name == nullptr ? "" : name, reason.c_str());
    return false;
  }
  try {
    *server = new IpcServer(name == nullptr ? "" : name, std::move(settings));
  } catch (const std::exception& e) {
    kivDebug(IpcTraceCode(), "FAILED creating IPC server '%s': %s", name == nullptr ? "" : name, e.what());
    kivSetLastError(3, "kiv", kiv::ipc::kErrListen, name == nullptr ? "" : name, e.what());
    return false;
  }
  kivDebug(IpcTraceCode(), "IPC server '%s' created", name == nullptr ? "" : name);
  return true;
}
