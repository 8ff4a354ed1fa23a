// kovacore:alert, the alert component: severity, origin, text, UTC time,
// an identifier unique per originating daemon, ordered name/variant details,
// and the alert's wire encoding.
//
// An alert is not locked: it is filled by one thread, then only read once it
// has been raised.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include "kovacore/components.h"
#include "system/kiv_error.h"
#include "system/kova_alert.h"
#include "system/template/bexSmartPointer.h"

namespace {

constexpr uint8 kAlertVersion = 1;
// The least a detail can take on the wire: an empty name and an empty variant.
constexpr uint32 kMinDetailBytes = 4 + 1;

using VariantRef = bexSmartPointer<IKIVVariant>;

struct Detail {
  kivString name;
  VariantRef value;
};

uint64 NowMicroseconds() {
  using namespace std::chrono;
  return static_cast<uint64>(duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

// "<64-bit per-process random prefix in hex>-<counter>": unique per daemon
// run, and across restarts with overwhelming probability.
kivString NewAlertId() {
  static const uint64 prefix = [] {
    try {
      std::random_device device;
      return (static_cast<uint64>(device()) << 32) ^ device();
    } catch (...) {
      // No entropy source: the start time and process id still separate runs.
      return NowMicroseconds() ^ (static_cast<uint64>(getpid()) << 40);
    }
  }();
  static std::atomic<uint64> counter{0};
  kivString id;
  id.Printf("%016" PRIx64 "-%" PRIu64, prefix, counter.fetch_add(1, std::memory_order_relaxed) + 1);
  return id;
}

// An empty holder when the copy cannot be made.
VariantRef CopyVariant(IKIVVariant* value) {
  VariantRef copy;
  if (!create_IKIVVariant(&copy)) return VariantRef();
  if (!copy->Assign(value)) return VariantRef();
  return copy;
}

class Alert final : public kivComponent, public IKOVAAlert {
 public:
  Alert() : id_(NewAlertId()), time_(NowMicroseconds()) {
    x_SetInterface("IKIVInterface", static_cast<IKOVAAlert*>(this), nullptr);
    x_SetInterface("IKOVAAlert", static_cast<IKOVAAlert*>(this), nullptr);
  }

  KIV_COMPONENT_FORWARDING

  bool SetSeverity(uint32 severity) override {
    if (severity > kovaAlertCritical) return false;
    severity_ = severity;
    return true;
  }
  uint32 GetSeverity() override { return severity_; }
  void SetOrigin(const char* origin) override { origin_.Set(origin); }
  void GetOrigin(kivString& origin) override { origin = origin_; }
  void SetText(const char* text) override { text_.Set(text); }
  void GetText(kivString& text) override { text = text_; }
  void SetId(const char* id) override { id_.Set(id); }
  void GetId(kivString& id) override { id = id_; }
  void SetTime(uint64 microseconds) override { time_ = microseconds; }
  uint64 GetTime() override { return time_; }
  uint32 GetDetailCount() override { return static_cast<uint32>(details_.size()); }

  // A null value adds an empty one.
  bool AddDetail(const char* name, IKIVVariant* value) override {
    try {
      VariantRef copy = CopyVariant(value);
      if (!copy.IsAttached()) return false;
      details_.push_back(Detail{kivString(name), std::move(copy)});
    } catch (const std::bad_alloc&) {
      return false;
    }
    return true;
  }

  bool GetDetail(uint32 index, kivString& name, IKIVVariant** value) override {
    if (value == nullptr) return false;
    *value = nullptr;
    if (index >= details_.size()) return false;
    VariantRef copy = CopyVariant(details_[index].value.get());
    if (!copy.IsAttached()) return false;
    name = details_[index].name;
    *value = copy.Detach();
    return true;
  }

  bool WriteTo(IKIVDataSink* sink) override;
  bool ReadFrom(IKIVDataSource* source) override;

 private:
  uint32 severity_ = kovaAlertInfo;
  kivString id_;
  kivString origin_;
  kivString text_;
  uint64 time_ = 0;
  std::vector<Detail> details_;
};

bool Alert::WriteTo(IKIVDataSink* sink) {
  if (sink == nullptr) return false;
  if (!sink->WriteUInt8(kAlertVersion) || !sink->WriteUInt8(static_cast<uint8>(severity_)) ||
      !sink->WriteString(id_.c_str(), static_cast<int>(id_.GetLength())) ||
      !sink->WriteString(origin_.c_str(), static_cast<int>(origin_.GetLength())) ||
      !sink->WriteString(text_.c_str(), static_cast<int>(text_.GetLength())) || !sink->WriteUInt64(time_) ||
      !sink->WriteUInt32(static_cast<uint32>(details_.size()))) {
    return false;
  }
  for (const Detail& detail : details_) {
    if (!sink->WriteString(detail.name.c_str(), static_cast<int>(detail.name.GetLength())) ||
        !detail.value->WriteTo(sink)) {
      return false;
    }
  }
  return true;
}

// Everything is read into locals first, so a refused alert keeps its value.
bool Alert::ReadFrom(IKIVDataSource* source) {
  if (source == nullptr) return false;
  try {
    uint8 version = 0;
    uint8 severity = 0;
    if (!source->ReadUInt8(version)) return kivDataFieldFailed("alert.version");
    if (version != kAlertVersion) return kivDataFieldMalformed("alert.version");
    if (!source->ReadUInt8(severity)) return kivDataFieldFailed("alert.severity");
    if (severity > kovaAlertCritical) return kivDataFieldMalformed("alert.severity");
    kivString id, origin, text;
    if (!source->ReadString(id)) return kivDataFieldFailed("alert.id");
    if (!source->ReadString(origin)) return kivDataFieldFailed("alert.origin");
    if (!source->ReadString(text)) return kivDataFieldFailed("alert.text");
    uint64 time = 0;
    if (!source->ReadUInt64(time)) return kivDataFieldFailed("alert.time");
    uint32 count = 0;
    if (!source->ReadUInt32(count)) return kivDataFieldFailed("alert.count");
    if (count > source->GetRemaining() / kMinDetailBytes) return kivDataFieldMalformed("alert.count");
    std::vector<Detail> details;
    // Grown as details arrive, not sized from the count alone.
    details.reserve(std::min<uint32>(count, 64));
    for (uint32 i = 0; i < count; ++i) {
      Detail detail;
      if (!source->ReadString(detail.name)) return kivDataFieldFailed("alert.detail.name");
      if (!create_IKIVVariant(&detail.value)) return false;
      IKIVVariant* value = detail.value.get();
      // The variant names its own field in the last error.
      if (!value->ReadFrom(source)) return false;
      details.push_back(std::move(detail));
    }
    severity_ = severity;
    id_ = std::move(id);
    origin_ = std::move(origin);
    text_ = std::move(text);
    time_ = time;
    details_ = std::move(details);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

namespace kovacore {

IKIVInterface* CreateAlert() {
  try {
    return static_cast<IKOVAAlert*>(new Alert);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace kovacore
