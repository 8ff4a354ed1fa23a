// KovaUpdate: what both kova writers of kova-compare build an update from:
// the path "<ns>.c<container>" (rebuilt only when the container changes),
// the attribute name "a<n>" and one reusable unsigned variant.
//
// Used by one writer thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bench/compare/peer.h"
#include "system/kiv_variant.h"

namespace kova_compare {

class KovaUpdate {
 public:
  KovaUpdate() = default;
  ~KovaUpdate() {
    if (value_ != nullptr) value_->Release();
  }
  KovaUpdate(const KovaUpdate&) = delete;
  KovaUpdate& operator=(const KovaUpdate&) = delete;

  // False, with `error` set, when the variant cannot be made.
  bool Init(std::string& error) {
    if (!create_IKIVVariant(&value_)) {
      error = "cannot create a variant";
      return false;
    }
    for (uint32_t a = 0; a < 1000; ++a) names_.push_back("a" + std::to_string(a));
    return true;
  }

  // Sets the update; the accessors then give its parts.
  void Set(const char* ns, uint32_t container, uint32_t attribute, uint64_t value) {
    if (container != container_ || ns != ns_) {
      ns_ = ns;
      container_ = container;
      path_.assign(ns).append(".c");
      AppendNumber(path_, container);
    }
    name_ = &names_[attribute % names_.size()];
    value_->SetUnsigned(value);
  }
  const std::string& path() const { return path_; }
  const std::string& name() const { return *name_; }
  IKIVVariant* value() const { return value_; }

 private:
  IKIVVariant* value_ = nullptr;
  std::vector<std::string> names_;
  const char* ns_ = nullptr;
  uint32_t container_ = UINT32_MAX;
  std::string path_;
  const std::string* name_ = nullptr;
};

}  // namespace kova_compare
