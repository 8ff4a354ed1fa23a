// The string pack component: an ordered list of strings.
#include <new>
#include <vector>

#include "system/kiv_variant.h"

namespace {

class StringPack final : public kivComponent, public IKIVStringPack {
 public:
  StringPack() {
    x_SetInterface("IKIVInterface", static_cast<IKIVStringPack*>(this), nullptr);
    x_SetInterface("IKIVStringPack", static_cast<IKIVStringPack*>(this), nullptr);
  }

  KIV_COMPONENT_FORWARDING

  uint32 GetCount() override { return static_cast<uint32>(strings_.size()); }

  bool GetString(uint32 index, kivString& text) override {
    if (index >= strings_.size()) {
      text.Empty();
      return false;
    }
    text = strings_[index];
    return true;
  }

  // Null appends the empty string, so that counts stay what the caller made.
  void Append(const char* text) override {
    try {
      strings_.emplace_back(text);
    } catch (const std::bad_alloc&) {
    }
  }

  void Empty() override { strings_.clear(); }

 private:
  std::vector<kivString> strings_;
};

}  // namespace

bool create_IKIVStringPack(IKIVStringPack** out) {
  if (out == nullptr) return false;
  *out = new (std::nothrow) StringPack;
  return *out != nullptr;
}
