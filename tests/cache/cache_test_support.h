// Helpers of the cache tests: counted holders, variant makers, a cache made
// through its factory, and a context that records every report as a line.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kovacore/components.h"
#include "system/kiv_component.h"
#include "system/kiv_variant.h"
#include "system/kova_cache.h"

namespace cachetest {

template <typename T>
struct ReleaseDeleter {
  void operator()(T* p) const {
    if (p != nullptr) p->Release();
  }
};
template <typename T>
using Ref = std::unique_ptr<T, ReleaseDeleter<T>>;

inline Ref<IKOVACache> NewCache() {
  IKIVInterface* unknown = kovacore::CreateCache();
  EXPECT_NE(unknown, nullptr);
  IKOVACache* cache = nullptr;
  EXPECT_TRUE(unknown->QueryInterface("IKOVACache", reinterpret_cast<void**>(&cache)));
  unknown->Release();
  return Ref<IKOVACache>(cache);
}

inline Ref<IKIVVariant> NewVariant() {
  IKIVVariant* v = nullptr;
  EXPECT_TRUE(create_IKIVVariant(&v));
  return Ref<IKIVVariant>(v);
}

inline Ref<IKIVVariant> Int(int64 i) {
  auto v = NewVariant();
  v->SetInteger(i);
  return v;
}

inline Ref<IKIVVariant> Str(const std::string& s) {
  auto v = NewVariant();
  v->SetString(s.data(), static_cast<int>(s.size()));
  return v;
}

inline Ref<IKIVVariant> Pack(const std::vector<std::string>& items) {
  IKIVStringPack* pack = nullptr;
  EXPECT_TRUE(create_IKIVStringPack(&pack));
  for (const auto& s : items) pack->Append(s.c_str());
  auto v = NewVariant();
  v->SetStringPack(pack);
  pack->Release();
  return v;
}

inline std::string Formatted(IKIVVariant* v) {
  kivString text;
  v->Format(text);
  return std::to_string(static_cast<unsigned>(v->GetType())) + ":" + text.str();
}

// Records reports as "C path", "D path", "S path name=type:value",
// "U path name". Not counted: it lives on the test's stack.
class Recorder : public IKOVACacheContext {
 public:
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char*, void** out) override {
    *out = nullptr;
    return false;
  }
  void cacheCreateContainer(const char* path) override {
    Add("C " + std::string(path));
  }
  void cacheDeleteContainer(const char* path) override { Add("D " + std::string(path)); }
  void cacheSetAttribute(const char* path, const char* name, IKIVVariant* value) override {
    last_value = value;
    Add("S " + std::string(path) + " " + name + "=" + Formatted(value));
  }
  void cacheDeleteAttribute(const char* path, const char* name) override {
    Add("U " + std::string(path) + " " + name);
  }

  // Returns what was recorded since the last Take and forgets it.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(lines);
    return out;
  }

  std::vector<std::string> lines;
  IKIVVariant* last_value = nullptr;
  std::function<void(const std::string&)> on_report;  // called after each line is recorded

 private:
  void Add(std::string line) {
    lines.push_back(line);
    if (on_report) on_report(line);
  }
};

using Lines = std::vector<std::string>;

}  // namespace cachetest
