// A daemon object in a temporary configuration and run directory, with fake
// listeners that log every call they get, for tests that drive the daemon
// object directly.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "daemon/main.h"
#include "daemon/set_batch.h"
#include "daemon/viewer_handler.h"
#include "system/kiv.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

// Progress texts in the order reported.
class TestSink : public kivComponent, public IKIVProgressSink {
 public:
  TestSink() { x_SetInterface("IKIVProgressSink", static_cast<IKIVProgressSink*>(this), nullptr); }
  KIV_COMPONENT_FORWARDING
  void ReportProgress(const char* text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.emplace_back(text);
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

// A shared, ordered log of listener calls ("monitor set a.b x").
class CallLog {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

inline std::string Describe(IKIVVariant* v) {
  kivString s;
  if (v != nullptr) v->Format(s);
  return s.c_str();
}

class FakeMonitor : public kivComponent, public IKOVAMonitor {
 public:
  FakeMonitor(CallLog* log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, const char*, IKIVConfigNode*) override { return true; }
  bool Activate() override { return true; }
  bool Shutdown() override { return true; }
  bool SetAttribute(const char* p, const char* n, IKIVVariant* v) override {
    log_->Add(tag_ + " set " + p + " " + n + " " + Describe(v));
    return false;  // a failing listener must not stop the fan-out
  }
  bool DeleteAttribute(const char* p, const char* n) override {
    log_->Add(tag_ + " unset " + p + " " + n);
    return false;
  }
  bool CreateContainer(const char* p) override {
    log_->Add(tag_ + " mkdir " + p);
    return false;
  }
  bool DeleteContainer(const char* p) override {
    log_->Add(tag_ + " rmdir " + p);
    return false;
  }

 private:
  CallLog* log_;
  std::string tag_;
};

class FakeUplink : public kivComponent, public IKOVAUplinkConnection {
 public:
  FakeUplink(CallLog* log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVAUplinkContext*, uint32, const char*, uint16, const char*, const char*) override {
    return true;
  }
  bool SetAttribute(const char* p, const char* n, IKIVVariant* v) override {
    log_->Add(tag_ + " set " + p + " " + n + " " + Describe(v));
    return false;
  }
  bool DeleteAttribute(const char* p, const char* n) override {
    log_->Add(tag_ + " unset " + p + " " + n);
    return false;
  }
  bool CreateContainer(const char* p) override {
    log_->Add(tag_ + " mkdir " + p);
    return false;
  }
  bool DeleteContainer(const char* p) override {
    log_->Add(tag_ + " rmdir " + p);
    return false;
  }
  bool RaiseAlert(IKOVAAlert* a) override {
    kivString text;
    a->GetText(text);
    log_->Add(tag_ + " alert " + text.c_str());
    return false;
  }

 private:
  CallLog* log_;
  std::string tag_;
};

class FakeTarget : public kivComponent, public IKOVATarget {
 public:
  FakeTarget(CallLog* log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  KIV_COMPONENT_FORWARDING
  bool Initialise(IKOVADaemon*, const char*, IKIVConfigNode*) override { return true; }
  bool Shutdown() override { return true; }
  bool RaiseAlert(IKOVAAlert* a) override {
    kivString text;
    a->GetText(text);
    log_->Add(tag_ + " alert " + text.c_str());
    return false;
  }

 private:
  CallLog* log_;
  std::string tag_;
};

// An IPC session that decodes the viewer notifications it is asked to send
// into the call log.
class FakeSession : public kivComponent, public IKIVIpcSession {
 public:
  FakeSession(CallLog* log, std::string tag) : log_(log), tag_(std::move(tag)) {}
  KIV_COMPONENT_FORWARDING
  void GetPeerName(kivString& name) override { name.Set("test"); }
  bool IsLocalPeer() override { return true; }
  bool SendPacket(uint32 packet, const void* data, uint32 size) override {
    kivBufferDataSource src(data, size);
    kivString path, name;
    std::string line = tag_;
    switch (packet) {
      case 1:
        src.ReadString(path);
        line += std::string(" mkdir ") + path.c_str();
        break;
      case 2:
        src.ReadString(path);
        line += std::string(" rmdir ") + path.c_str();
        break;
      case 3: {
        src.ReadString(path);
        src.ReadString(name);
        bexSmartPointer<IKIVVariant> v;
        create_IKIVVariant(&v);
        v->ReadFrom(&src);
        line += std::string(" set ") + path.c_str() + " " + name.c_str() + " " + Describe(v.get());
        break;
      }
      case 4:
        src.ReadString(path);
        src.ReadString(name);
        line += std::string(" unset ") + path.c_str() + " " + name.c_str();
        break;
      case 5: {
        bexSmartPointer<IKOVAAlert> alert;
        kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert));
        alert->ReadFrom(&src);
        kivString text;
        alert->GetText(text);
        line += std::string(" alert ") + text.c_str();
        break;
      }
      default:
        line += " packet " + std::to_string(packet);
    }
    log_->Add(line);
    return true;
  }
  void Disconnect() override {}
  void DisconnectWithLastError() override {
    bexSmartPointer<IKIVErrorMessage> error;
    std::string line = tag_ + " refused";
    if (kivGetLastError(&error)) line += " " + std::to_string(error->GetErrorCode());
    log_->Add(line);
  }

 private:
  CallLog* log_;
  std::string tag_;
};

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_dir_ = dir_.MakeDir("etc");
    run_dir_ = dir_.MakeDir("run");
    kivSetConfigDirectory(config_dir_.c_str());
    kivSetRunDirectory(run_dir_.c_str());
    kivSetDataDirectory(KOVA_DATA_DIR);
    // No TCP listener: tests run in parallel and must not fight over a port.
    WriteFile(config_dir_ + "/kovad.conf", "[settings]\nip-enabled = false\n");
    daemon_ = static_cast<kovad*>(create_func());
    sink_.AttachNew(new TestSink);
  }

  void TearDown() override {
    // A registered viewer and the daemon hold each other: the connection's
    // end breaks the cycle, as the IPC server's release does in the daemon.
    for (viewer_handler* v : viewers_) {
      v->ipcConnectionLost();
      v->Release();
    }
    viewers_.clear();
    if (running_) Stop();
    if (!shut_down_ && daemon_ != nullptr) daemon_->Shutdown(sink_.get());
    if (daemon_ != nullptr) daemon_->Release();
  }

  bool Initialise() {
    kivStringArray args;
    return daemon_->Initialise(args, sink_.get());
  }

  void Start() {
    ASSERT_TRUE(Initialise());
    running_ = true;
    worker_ = std::thread([this] { daemon_->RunDaemon(); });
  }

  // Queues the stop item and waits for the worker loop to end; everything
  // queued before it has then been applied.
  void Stop() {
    daemon_->SignalStop();
    worker_.join();
    running_ = false;
  }

  void Shutdown() {
    daemon_->Shutdown(sink_.get());
    shut_down_ = true;
  }

  // A viewer handler activated on a fake session; the daemon registers it.
  viewer_handler* AddViewer(CallLog* log, const std::string& tag) {
    IKIVIpcHandler* handler = nullptr;
    EXPECT_TRUE(daemon_->ipcOpenEndpoint("kova-viewer", &handler));
    bexSmartPointer<FakeSession> session;
    session.AttachNew(new FakeSession(log, tag));
    handler->ipcActivate(session.get(), 2);
    auto* viewer = static_cast<viewer_handler*>(handler);
    viewers_.push_back(viewer);
    return viewer;
  }

  // Ends one viewer's connection as the IPC server would.
  void DropViewer(viewer_handler* viewer) {
    viewer->ipcConnectionLost();
    viewers_.erase(std::find(viewers_.begin(), viewers_.end(), viewer));
    viewer->Release();
  }

  // The queued items, taken off the queue, as "kind path [name] [value]"
  // (kinds: set, unset, mkdir, rmdir; "alert TEXT"; "update IDENT" for a
  // downlink status update). Only while the worker loop does not run.
  std::vector<std::string> DrainQueue() {
    std::vector<std::string> out;
    while (daemon_->TEST_fifo().GetCount() > 0) {
      kovad::__entry e;
      daemon_->TEST_fifo().Remove(e);
      if (e.func == &kovad::func_UpdateDownlink) {
        out.push_back(std::string("update ") + e.link_id.c_str());
        continue;
      }
      if (e.func == &kovad::func_SetBatch) {
        bexSmartPointer<IKIVVariant> decoded;
        e.batch->for_each(decoded, [&](const char* path, const char* name, IKIVVariant* value) {
          out.push_back(std::string("set ") + path + " " + name + " " + Describe(value));
        });
        continue;
      }
      if (e.func == &kovad::func_RaiseAlert) {
        kivString text;
        if (e.alert.IsAttached()) e.alert->GetText(text);
        out.push_back(std::string("alert ") + text.c_str());
        continue;
      }
      const char* kind = e.func == &kovad::func_DeleteAttribute   ? "unset"
                         : e.func == &kovad::func_DeleteContainer ? "rmdir"
                         : e.func == &kovad::func_CreateContainer ? "mkdir"
                         : e.func == &kovad::func_SetAttribute    ? "set"
                                                                  : "?";
      std::string line = std::string(kind) + " " + e.path.c_str();
      if (!e.name.IsEmpty()) line += std::string(" ") + e.name.c_str();
      if (e.value.IsAttached()) line += " " + Describe(e.value.get());
      out.push_back(line);
    }
    return out;
  }

  // A context write of a string value, as a plug-in makes it.
  void Write(const char* path, const char* name, const char* value) {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetString(value, -1);
    daemon_->ContextSetAttribute(path, name, v.get());
  }

  // The value of one attribute in the cache as text, or "<absent>".
  std::string CacheValue(const char* path, const char* name) {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    if (!daemon_->TEST_cache()->GetAttribute(path, name, v.get())) return "<absent>";
    return Describe(v.get());
  }

  TempDir dir_;
  std::string config_dir_;
  std::string run_dir_;
  kovad* daemon_ = nullptr;
  bexSmartPointer<TestSink> sink_;
  std::thread worker_;
  bool running_ = false;
  bool shut_down_ = false;
  std::vector<viewer_handler*> viewers_;
};
