// kovacore:uplink-conn: one connection to an upstream daemon, kept up by a
// thread of the connector's own that runs its io_context.
//
// Why a thread of its own rather than the framework's shared I/O threads:
// releasing the connector must join its work before it returns, so that no
// callback reaches the daemon afterwards; with its own io_context that is a
// stop and a join, with nothing to wait for on threads that other
// connections share. A daemon has a handful of uplinks, so a thread each
// costs little, and a slow TLS handshake or name lookup upstream never
// holds up the IPC server's I/O.
//
// Forwarding: each change is encoded as a whole PACKET frame into a staging
// buffer of the connector's own, under a mutex that the connector's thread
// takes once per hand-over rather than the connection's output mutex once
// per change. The connector's thread moves the staged frames into the
// connection's output in one piece: at once when the connection is idle,
// else when the write in flight completes (so each socket write carries
// everything staged meanwhile), and whenever the stage passes
// kHandOverBytes, so the connection's output limits still see the backlog.
//
// Threading: the forwarding calls run on any thread (the worker's fan-out)
// and take only stage_mutex_, never waiting for I/O. Everything else
// (attempts, hand-overs, callbacks to the context, the retry timer) runs on
// the connector's thread.
#include "kovacore/uplink_connector.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <exception>
#include <mutex>
#include <random>
#include <thread>

#include "kiv/ipc/client_connection.h"
#include "kiv/ipc/frame.h"
#include "kovacore/components.h"
#include "kovacore/packets.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "system/kova_endpoints.h"
#include "system/kova_uplink.h"
#include "system/template/bexSmartPointer.h"

namespace kovacore {
namespace {

using Clock = std::chrono::steady_clock;
using kiv::ipc::ClientConnection;

// Staged frames are handed over once they reach this much even while a
// write is in flight, so that the connection's soft and hard limits see a
// backlog that builds up behind a slow upstream.
constexpr size_t kHandOverBytes = 256 * 1024;
// A hand-over buffer larger than this is freed once it has been handed on.
constexpr size_t kKeepStageCapacity = 4 * 1024 * 1024;

uint32 TraceCode() {
  static const uint32 code = kivDebugAllocateCode("kovacore.uplink-conn");
  return code;
}

void Wipe(std::string& secret) {
  volatile char* p = secret.data();
  for (size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

class UplinkConnector final : public kivComponent, public IKOVAUplinkConnection {
 public:
  UplinkConnector() : work_(io_.get_executor()), retry_(io_), random_(std::random_device{}()) {
    x_SetInterface("IKIVInterface", static_cast<IKOVAUplinkConnection*>(this), nullptr);
    x_SetInterface("IKOVAUplinkConnection", static_cast<IKOVAUplinkConnection*>(this), nullptr);
  }

  ~UplinkConnector() override {
    Stop();
    Wipe(password_);
  }

  KIV_COMPONENT_FORWARDING

  bool Initialise(IKOVAUplinkContext* context, uint32 cookie, const char* hostname, uint16 port, const char* ident,
                  const char* password) override {
    kivDebugSeq seq(TraceCode(), "Initialise", "cookie=%u", cookie);
    if (thread_.joinable()) {
      kivDebug(TraceCode(), "ERROR Initialise called twice");
      return false;
    }
    if (context == nullptr || hostname == nullptr || *hostname == '\0' || ident == nullptr || password == nullptr) {
      kivDebug(TraceCode(), "FAIL Initialise needs a context, a host name, an ident and a password");
      return false;
    }
    if (!kivLoadIpcClientOptions(options_)) {
      kivDebug(TraceCode(), "FAIL cannot read the client settings of kiv.conf");
      return false;
    }
    context_.Attach(context);
    cookie_ = cookie;
    host_ = hostname;
    port_ = port;
    ident_ = ident;
    password_ = password;
    backoff_ = CurrentUplinkBackoff();
    address_ = std::string(host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_) + ":" +
               std::to_string(port_);
    OPENSSL_init_ssl(0, nullptr);  // its exit-time cleanup must follow this thread's end
    thread_ = std::thread([this] {
      io_.run();
      OPENSSL_thread_stop();  // the thread's OpenSSL error state
    });
    asio::post(io_, [this] { Attempt(); });
    return true;
  }

  bool SetAttribute(const char* path, const char* name, IKIVVariant* value) override {
    return Forward(kovaUplinkPacket::SetAttribute,
                   [&](std::vector<uint8>& out) { return kovaAppendSetAttributePacket(out, path, name, value); });
  }
  bool DeleteAttribute(const char* path, const char* name) override {
    return Forward(kovaUplinkPacket::DeleteAttribute,
                   [&](std::vector<uint8>& out) { return kovaAppendPathNamePacket(out, path, name); });
  }
  bool CreateContainer(const char* path) override {
    return Forward(kovaUplinkPacket::CreateContainer,
                   [&](std::vector<uint8>& out) { return kovaAppendPathPacket(out, path); });
  }
  bool DeleteContainer(const char* path) override {
    return Forward(kovaUplinkPacket::DeleteContainer,
                   [&](std::vector<uint8>& out) { return kovaAppendPathPacket(out, path); });
  }
  bool RaiseAlert(IKOVAAlert* alert) override {
    if (alert == nullptr) return false;
    return Forward(kovaUplinkPacket::RaiseAlert,
                   [&](std::vector<uint8>& out) { return kovaAppendAlertPacket(out, alert); });
  }

 private:
  // Any thread: stages one PACKET frame. False, with nothing staged, while
  // disconnected (the replay on the next connection repairs what the
  // upstream dropped when this one went), when `encode` fails, or when the
  // packet is too large for one frame.
  template <typename Encode>
  bool Forward(kovaUplinkPacket number, Encode&& encode) {
    bool post = false;
    {
      std::lock_guard<std::mutex> lock(stage_mutex_);
      if (!accepting_) return false;
      const size_t mark = stage_.size();
      const size_t frame = kiv::ipc::BeginFrame(stage_, kiv::ipc::FrameKind::kPacket);
      kiv::ipc::AppendU32(stage_, static_cast<uint32>(number));
      if (!encode(stage_)) {
        stage_.resize(mark);
        return false;
      }
      if (stage_.size() - mark - 4 > options_.max_frame_bytes) {
        stage_.resize(mark);
        kivSetLastError(kiv::ipc::kErrorClassProtocol, kiv::ipc::kErrorModule, kiv::ipc::kErrFrameTooLarge);
        return false;
      }
      kiv::ipc::EndFrame(stage_, frame);
      if (!hand_over_posted_) {
        hand_over_posted_ = true;
        post = true;
      } else if (!hand_over_forced_ && stage_.size() >= kHandOverBytes) {
        hand_over_forced_ = true;
        post = true;
      }
    }
    if (post) asio::post(io_, [this] { HandOver(false); });
    return true;
  }

  // ---- the connector's thread ----

  // Moves the staged frames into the active connection's output. Without
  // `write_done`, a small stage waits while a write is in flight: that
  // write's completion hands it over with whatever came meanwhile. While
  // writes follow one another, each completion looks at the stage again, so
  // the forwarding thread posts nothing until the connection runs idle.
  void HandOver(bool write_done) {
    const std::shared_ptr<ClientConnection> connection = connected_ ? current_ : nullptr;
    const bool writing = connection && connection->GetUnsentBytes() > 0;
    {
      std::lock_guard<std::mutex> lock(stage_mutex_);
      hand_over_forced_ = false;
      if (stage_.empty()) {
        hand_over_posted_ = write_done && writing;  // the next completion looks again
        return;
      }
      if (!write_done && writing && stage_.size() < kHandOverBytes) return;  // the completion takes it
      handing_.swap(stage_);
      hand_over_posted_ = connection != nullptr;  // the write of these frames completes later
    }
    // A refusal here (output limits) closes the connection; `closed` follows.
    if (connection) connection->QueueRaw(handing_.data(), handing_.size());
    handing_.clear();
    if (handing_.capacity() > kKeepStageCapacity) std::vector<uint8>().swap(handing_);
  }

  // Stops staging and drops what is staged (the connection is gone or
  // going); with `accept`, starts staging afresh for a new connection.
  void ResetStage(bool accept) {
    std::lock_guard<std::mutex> lock(stage_mutex_);
    accepting_ = accept;
    stage_.clear();
    if (stage_.capacity() > kKeepStageCapacity) std::vector<uint8>().swap(stage_);
    hand_over_posted_ = false;
    hand_over_forced_ = false;
  }

  void Attempt() {
    if (stopping_) return;
    ++attempts_;
    const std::string refusal = UplinkLoginRefusal(host_, port_, options_);
    if (!refusal.empty()) {
      kivDebug(TraceCode(), "ERROR uplink %s (ident '%s'): %s", address_.c_str(), ident_.c_str(), refusal.c_str());
      return ScheduleRetry();
    }
    kivDebug(TraceCode(), "Connecting to %s (attempt %u)", address_.c_str(), attempts_);
    kiv::ipc::ClientEvents events;
    auto connection = std::make_shared<std::shared_ptr<ClientConnection>>();
    events.active = [this](uint32) { OnActive(); };
    events.written = [this] {
      if (connected_) HandOver(true);
    };
    events.closed = [this, connection](const kivIpcError& why) {
      OnClosed(why);
      connection->reset();  // the connection's own events held it
    };
    *connection = ClientConnection::Create(io_, options_, std::move(events));
    current_ = *connection;
    kiv::ipc::ClientTarget target;
    target.host = host_;
    target.port = port_;
    kiv::ipc::ClientLogin login;
    login.endpoint = kKovaUplinkEndpoint;
    login.api_min = kKovaApiLevel;
    login.api_max = kKovaApiLevel;
    login.authenticate = true;
    login.auth_type = 1;
    login.ident = ident_;
    login.password = password_;
    current_->Start(std::move(target), std::move(login));
  }

  void OnActive() {
    if (stopping_) return;
    connected_ = true;
    ResetStage(true);
    active_since_ = Clock::now();
    kivDebug(TraceCode(), "SUCCESS uplink %s (ident '%s') connected", address_.c_str(), ident_.c_str());
    Guard("uplinkConnected", [&] { context_->uplinkConnected(cookie_); });
  }

  void OnClosed(const kivIpcError& why) {
    ResetStage(false);
    current_.reset();
    if (stopping_) return;
    const bool was_connected = connected_;
    connected_ = false;
    if (was_connected) {
      kivDebug(TraceCode(), "WARNING: uplink %s (ident '%s') lost: %s", address_.c_str(), ident_.c_str(),
               why.Describe().c_str());
      if (Clock::now() - active_since_ >= backoff_.stable) failures_ = 0;
      Guard("uplinkConnectionLost", [&] { context_->uplinkConnectionLost(cookie_); });
    } else {
      kivDebug(TraceCode(), "ERROR uplink %s (ident '%s'): %s", address_.c_str(), ident_.c_str(),
               why.Describe().c_str());
    }
    ScheduleRetry();
  }

  void ScheduleRetry() {
    if (stopping_) return;
    ++failures_;
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    const auto delay = UplinkRetryDelay(backoff_, failures_, jitter(random_));
    kivDebug(TraceCode(), "Retrying uplink %s in %lld ms", address_.c_str(), static_cast<long long>(delay.count()));
    retry_.expires_after(delay);
    retry_.async_wait([this](const std::error_code& ec) {
      if (!ec) Attempt();
    });
  }

  template <typename Call>
  void Guard(const char* what, Call&& call) {
    try {
      call();
    } catch (const std::exception& e) {
      kivDebug(TraceCode(), "ERROR %s threw: %s", what, e.what());
    } catch (...) {
      kivDebug(TraceCode(), "ERROR %s threw", what);
    }
  }

  // Any thread but the connector's own: ends the connection, stops the
  // thread and joins it; no callback runs after this returns.
  void Stop() {
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      kivAssertFailed("the uplink connector is not released from its own callbacks", "UplinkConnector::Stop",
                      "kovacore/uplink_connector", __LINE__);
      thread_.detach();
      return;
    }
    asio::post(io_, [this] {
      stopping_ = true;
      retry_.cancel();
      if (current_) current_->Close();
    });
    ResetStage(false);
    // The close cancels everything pending (timers, a name lookup, reads
    // and writes); once those have completed the thread runs out of work.
    work_.reset();
    thread_.join();
    current_.reset();
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer retry_;
  std::thread thread_;
  std::mt19937_64 random_;

  // Set by Initialise, then read-only.
  bexSmartPointer<IKOVAUplinkContext> context_;
  uint32 cookie_ = 0;
  std::string host_;
  uint16 port_ = 0;
  std::string ident_;
  std::string password_;  // in memory only; wiped when the connector goes
  std::string address_;
  kivIpcClientOptions options_;
  UplinkBackoff backoff_;

  // The connector's thread only.
  std::shared_ptr<ClientConnection> current_;
  bool stopping_ = false;
  bool connected_ = false;
  uint32 attempts_ = 0;
  uint32 failures_ = 0;
  Clock::time_point active_since_;

  std::vector<uint8> handing_;  // the stage being handed over

  std::mutex stage_mutex_;
  bool accepting_ = false;          // a connection is active: changes are staged
  std::vector<uint8> stage_;        // whole PACKET frames not yet handed over
  bool hand_over_posted_ = false;   // a hand-over is posted or waits for a write
  bool hand_over_forced_ = false;   // one is posted for a stage past kHandOverBytes
};

}  // namespace

IKIVInterface* CreateUplinkConnection() {
  try {
    return static_cast<IKOVAUplinkConnection*>(new UplinkConnector);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace kovacore
