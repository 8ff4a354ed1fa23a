// A daemon and write contexts for driving plug-ins without a daemon: every
// write is recorded as a line ("set sys.cpu busy 12.5", "rmdir sys.net.eth0",
// "alert warning sys.cpu: text") in one shared log.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "system/kiv.h"
#include "system/kova_daemon.h"
#include "system/template/bexSmartPointer.h"
#include "tests/support/temp_dir.h"

// Shared by a fake daemon and every context it hands out, so the lines show the order of writes
// across all paths. One mutex guards both lists, which lets plug-in threads write while the test
// reads.
class WriteLog {
 public:
  void Add(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a copy, so the caller can walk it without the lock while more lines arrive.
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // Empties the lines only. Alerts already held stay, so AlertCount goes on counting from the
  // start of the log.
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }
  // The alerts raised, held for inspection.
  void AddAlert(IKOVAAlert* alert) {
    std::lock_guard<std::mutex> lock(mutex_);
    alerts_.emplace_back();
    alerts_.back().Attach(alert);
  }
  size_t AlertCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_.size();
  }
  // The index is not checked and must be below AlertCount(). The pointer is borrowed: the log
  // keeps its own hold on the alert.
  IKOVAAlert* Alert(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return alerts_[i].get();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<bexSmartPointer<IKOVAAlert>> alerts_;
};

// Turns each call on the write interface into one line of the shared log, with paths made absolute
// by putting base_ in front. The log is not owned and must outlive the context and its children.
class FakeContext : public kivComponent, public IKOVAWriteContext {
 public:
  FakeContext(WriteLog* log, std::string base) : log_(log), base_(std::move(base)) {
    // Both interface names lead to the same pointer. The cast matters because the object has two
    // bases, and the IKOVAWriteContext part need not start at the same address as the kivComponent
    // part.
    x_SetInterface("IKIVInterface", static_cast<IKOVAWriteContext*>(this), nullptr);
    x_SetInterface("IKOVAWriteContext", static_cast<IKOVAWriteContext*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING

  void SetAttribute(const char* path, const char* name, IKIVVariant* value) override {
    kivString text;
    value->Format(text);
    log_->Add("set " + Full(path) + " " + name + " " + text.c_str());
  }
  void DeleteAttribute(const char* path, const char* name) override {
    log_->Add("unset " + Full(path) + " " + name);
  }
  void CreateContainer(const char* path) override { log_->Add("mkdir " + Full(path)); }
  void DeleteContainer(const char* path) override { log_->Add("rmdir " + Full(path)); }
  void RaiseAlert(IKOVAAlert* alert) override {
    // Indexed by the alert's severity number, so the order must follow the severity values.
    // Severity 1 logs as "warning", and 4 or more logs as "?" instead of reading past the array.
    static const char* kSeverity[] = {"info", "warning", "error", "critical"};
    kivString origin, text;
    alert->GetOrigin(origin);
    alert->GetText(text);
    const uint32 severity = alert->GetSeverity();
    log_->Add(std::string("alert ") + (severity < 4 ? kSeverity[severity] : "?") + " " + origin.c_str() + ": " +
              text.c_str());
    // The line holds only severity, origin and text, so the alert is kept too, for tests that look
    // at its details or id.
    log_->AddAlert(alert);
  }
  void set_String(const char* path, const char* name, const char* value) override { Set(path, name, value); }
  void set_StringMsg(const char* path, const char* name, const char* value, uint32) override {
    Set(path, name, value);
  }
  void set_StringPack(const char* path, const char* name, IKIVStringPack*) override { Set(path, name, "<pack>"); }
  void set_StringPackMsg(const char* path, const char* name, const char* value, uint32) override {
    Set(path, name, value);
  }
  // The typed setters produce the same line as SetAttribute, so a test cannot tell which call was
  // used: 7 set on "sys.cpu" as "n" logs "set sys.cpu n 7".
  void set_Unsigned(const char* path, const char* name, uint64 value) override {
    Set(path, name, std::to_string(value));
  }
  void set_Integer(const char* path, const char* name, int64 value) override { Set(path, name, std::to_string(value)); }
  void set_Bool(const char* path, const char* name, bool value) override { Set(path, name, value ? "true" : "false"); }
  void GetChildContext(const char* path, IKOVAWriteContext** out) override {
    *out = new FakeContext(log_, Full(path));
  }

 private:
  // Private, so test code cannot make a context as a local variable or delete it directly.
  ~FakeContext() override = default;
  // Joins base and path with a dot, leaving out whichever is empty: base "sys.net" with "eth0"
  // gives "sys.net.eth0", a null or empty path gives the base alone, and an empty base gives the
  // path alone.
  std::string Full(const char* path) const {
    if (path == nullptr || *path == 0) return base_;
    return base_.empty() ? path : base_ + "." + path;
  }
  void Set(const char* path, const char* name, const std::string& value) {
    log_->Add("set " + Full(path) + " " + name + " " + value);
  }

  WriteLog* log_;
  std::string base_;
};

// Stands in for the daemon during a plug-in's Initialise. Its contexts all write to the WriteLog
// passed in, which must outlive the daemon and every context obtained from it.
class FakeDaemon : public kivComponent, public IKOVADaemon {
 public:
  explicit FakeDaemon(WriteLog* log) : log_(log) {
    x_SetInterface("IKIVInterface", static_cast<IKOVADaemon*>(this), nullptr);
    x_SetInterface("IKOVADaemon", static_cast<IKOVADaemon*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING
  void GetWriteContext(const char* path, IKOVAWriteContext** out) override {
    *out = new FakeContext(log_, path == nullptr ? "" : path);
  }
  // The query itself succeeds and the answer is no, so a plug-in sees a host without the service,
  // not an error.
  bool IsServiceInstalled(const char*, bool& installed) override {
    installed = false;
    return true;
  }

 private:
  ~FakeDaemon() override = default;
  WriteLog* log_;
};

// A configuration node read from TOML text (written to `path` first).
inline bexSmartPointer<IKIVConfigNode> ConfigFromText(const std::string& path, const std::string& text) {
  // kivOpenConfigFile reads from a path, so the text has to be on disk first.
  WriteFile(path, text);
  bexSmartPointer<IKIVConfigNode> root;
  kivOpenConfigFile(path.c_str(), &root);
  return root;
}

// The child node at dotted `path` ("monitors.limits") of `root`.
inline bexSmartPointer<IKIVConfigNode> Node(IKIVConfigNode* root, const std::string& path) {
  bexSmartPointer<IKIVConfigNode> node;
  node.Attach(root);
  size_t start = 0;
  // Takes one dotted part per round. For "targets.log" the first round finds the dot at 7 and
  // takes "targets", the second starts at 8, finds no dot, takes "log" and stops.
  while (start <= path.size()) {
    const size_t dot = path.find('.', start);
    const std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    bexSmartPointer<IKIVConfigNode> child;
    // A missing part at any depth gives an empty pointer. The child has its own variable because
    // node is still needed for the lookup that fills it.
    if (!node->GetChildNode(part.c_str(), &child)) return {};
    node = std::move(child);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return node;
}
