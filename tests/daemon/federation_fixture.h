// Helpers for tests of the downlink registry and the uplink endpoint: a
// daemon configured with downlinks, uplink handlers activated on fake
// sessions, packet encoders, and a readable view of what got queued.
#pragma once

#include <string>
#include <vector>

#include "daemon/uplink_handler.h"
#include "kovacore/packets.h"
#include "tests/daemon/daemon_fixture.h"

// String fields, encoded one after the other (whole packets, or truncated
// ones).
inline std::vector<uint8> PacketStrings(std::initializer_list<const char*> fields) {
  std::vector<uint8> bytes;
  kivBufferDataSink sink(bytes);
  for (const char* f : fields) sink.WriteString(f, -1);
  return bytes;
}

// A SetAttribute packet with a string value.
inline std::vector<uint8> SetPacket(const char* path, const char* name, const char* value) {
  std::vector<uint8> bytes;
  bexSmartPointer<IKIVVariant> v;
  create_IKIVVariant(&v);
  v->SetString(value, -1);
  kovaAppendSetAttributePacket(bytes, path, name, v.get());
  return bytes;
}

struct LastError {
  uint32 error_class = 0;
  uint32 code = 0;
  std::vector<std::string> args;
  bool has_cause = false;
};

inline LastError GetLast() {
  LastError out;
  bexSmartPointer<IKIVErrorMessage> error;
  if (!kivGetLastError(&error)) return out;
  out.error_class = error->GetErrorClass();
  out.code = error->GetErrorCode();
  for (uint32 i = 0; i < error->GetArgumentCount(); ++i) {
    kivString arg;
    error->GetArgument(i, arg);
    out.args.emplace_back(arg.c_str());
  }
  bexSmartPointer<IKIVErrorMessage> cause;
  out.has_cause = error->GetCause(&cause);
  return out;
}

inline bool AnyLineStartsWith(TraceCapture& trace, const std::string& prefix) {
  for (const std::string& line : trace.lines()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

class FederationTest : public DaemonTest {
 protected:
  void TearDown() override {
    // A registered session and the daemon hold each other until the
    // connection ends, as the IPC server's release ends it in the daemon.
    for (uplink_handler* h : handlers_) {
      h->ipcConnectionLost();
      h->Release();
    }
    handlers_.clear();
    DaemonTest::TearDown();
  }

  // kovad.conf with the IP listener off and `rest` appended.
  void Configure(const std::string& rest) {
    WriteFile(config_dir_ + "/kovad.conf", "[settings]\nip-enabled = false\n" + rest);
  }

  uplink_handler* Open() {
    IKIVIpcHandler* handler = nullptr;
    EXPECT_TRUE(daemon_->ipcOpenEndpoint("kova-uplink", &handler));
    auto* h = static_cast<uplink_handler*>(handler);
    handlers_.push_back(h);
    return h;
  }

  static bool Auth(uplink_handler* h, const char* ident, const char* password, uint32 type = 1) {
    ipc_auth_info info;
    info.type = type;
    info.ident.Set(ident, -1);
    info.password.Set(password, -1);
    return h->ipcAuthenticate(info);
  }

  bool Activate(uplink_handler* h) {
    bexSmartPointer<FakeSession> session;
    session.AttachNew(new FakeSession(&session_log_, "peer"));
    return h->ipcActivate(session.get(), 2);
  }

  // A handler logged in and activated as `ident`.
  uplink_handler* Login(const char* ident, const char* password) {
    uplink_handler* h = Open();
    EXPECT_TRUE(Auth(h, ident, password)) << ident;
    EXPECT_TRUE(Activate(h)) << ident;
    return h;
  }

  // Ends one handler's connection as the IPC server would.
  void Lose(uplink_handler* h) {
    h->ipcConnectionLost();
    handlers_.erase(std::find(handlers_.begin(), handlers_.end(), h));
    h->Release();
  }

  static void Send(uplink_handler* h, uint32 packet, const std::vector<uint8>& bytes) {
    kivBufferDataSource data(bytes.data(), static_cast<uint32>(bytes.size()));
    h->ipcHandlePacket(packet, &data);
  }

  std::vector<std::string> Drain() { return DrainQueue(); }

  // The whole cache as its replay: "mkdir PATH" and "set PATH NAME VALUE".
  std::vector<std::string> CacheContent() {
    CallLog log;
    bexSmartPointer<CacheRecorder> context;
    context.AttachNew(new CacheRecorder(&log));
    daemon_->TEST_cache()->EnumerateToContext(context.get());
    return log.lines();
  }

  // Records the cache's replay as "mkdir PATH" and "set PATH NAME VALUE".
  class CacheRecorder : public kivComponent, public IKOVACacheContext {
   public:
    explicit CacheRecorder(CallLog* log) : log_(log) {}
    KIV_COMPONENT_FORWARDING
    void cacheCreateContainer(const char* p) override { log_->Add(std::string("mkdir ") + p); }
    void cacheDeleteContainer(const char* p) override { log_->Add(std::string("rmdir ") + p); }
    void cacheSetAttribute(const char* p, const char* n, IKIVVariant* v) override {
      log_->Add(std::string("set ") + p + " " + n + " " + Describe(v));
    }
    void cacheDeleteAttribute(const char* p, const char* n) override {
      log_->Add(std::string("unset ") + p + " " + n);
    }

   private:
    CallLog* log_;
  };

  CallLog session_log_;
  std::vector<uplink_handler*> handlers_;
};
