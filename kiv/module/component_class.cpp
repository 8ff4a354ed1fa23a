// IKIVClass over a snapshot of one class's components.
#include "kiv/module/component_class.h"

#include <algorithm>
#include <cstring>

#include "system/kiv_error.h"

namespace kiv {

namespace {

// Both vectors of state are const and set in the constructor, so the methods read them without a
// lock. Modules registered later do not show up here; a caller has to ask for a new class object.
class ComponentClass final : public kivComponent, public IKIVClass {
 public:
  ComponentClass(std::string name, std::vector<std::pair<std::string, std::string>> members)
      : name_(std::move(name)), members_(std::move(members)) {
    // Both interface names lead to the same IKIVClass pointer.
    x_SetInterface("IKIVInterface", static_cast<IKIVClass*>(this), nullptr);
    x_SetInterface("IKIVClass", static_cast<IKIVClass*>(this), nullptr);
  }

  KIV_COMPONENT_FORWARDING

  void GetName(kivString& name) override { name.Set(name_); }

  bool LookupComponent(const char* name, kivString& cid) override {
    if (name == nullptr) return false;
    // The binary search relies on members_ being sorted by name in std::string order. It yields
    // the first name not less than the key, so the equality test is needed: among "a" and "c",
    // looking up "b" lands on "c".
    auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(name),
                               [](const auto& member, std::string_view key) { return member.first < key; });
    if (it == members_.end() || it->first != name) {
      kivSetLastError(2, "kiv", 30, name);
      return false;
    }
    cid.Set(it->second);
    return true;
  }

  uint32 GetComponentCount() override { return static_cast<uint32>(members_.size()); }

  bool GetComponentNames(kivStringArray& names) override {
    // Replaces whatever the caller's array held.
    names.Empty();
    for (const auto& member : members_) names.Append(kivString(std::string_view(member.first)));
    return true;
  }

 private:
  // Private, so outside code cannot delete the object directly or place it on the stack.
  ~ComponentClass() override = default;

  const std::string name_;
  const std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace

IKIVClass* NewComponentClass(std::string name, std::vector<std::pair<std::string, std::string>> members) {
  return new ComponentClass(std::move(name), std::move(members));
}

}  // namespace kiv
