// Publisher of samples.
#include "plugins/sysinfo/publisher.h"

#include <cstring>

#include "system/kiv_variant.h"
#include "system/template/bexSmartPointer.h"

namespace sysinfo {

namespace {

// Reduces each sample to the writes it needs: a value equal to the one remembered under its path
// and name is skipped, others are written and remembered. Containers below fs or net that were in
// the previous sample but not in this one are deleted. Their remembered values go too, so one that
// comes back is written in full. Such containers are told by the parent's name plus a full stop:
// "net.eth0" counts, "net" does not.
bool IsDynamic(const std::string& path) {
  for (const char* parent : {kFileSystems, kInterfaces}) {
    const size_t n = std::strlen(parent);
    if (path.size() > n + 1 && path.compare(0, n, parent) == 0 && path[n] == '.') return true;
  }
  return false;
}

void Write(IKOVAWriteContext* context, const Entry& e) {
  const char* path = e.path.c_str();
  const char* name = e.name.c_str();
  if (const auto* u = std::get_if<uint64>(&e.value)) {
    context->set_Unsigned(path, name, *u);
  } else if (const auto* s = std::get_if<std::string>(&e.value)) {
    context->set_String(path, name, s->c_str());
  } else {
    bexSmartPointer<IKIVVariant> v;
    if (!create_IKIVVariant(&v)) return;
    v->SetDouble(std::get<double>(e.value));
    context->SetAttribute(path, name, v.get());
  }
}

}  // namespace

size_t Publisher::Publish(const std::vector<Entry>& sample, IKOVAWriteContext* context) {
  size_t written = 0;
  std::set<std::string> dynamic;
  for (const Entry& e : sample) {
    if (IsDynamic(e.path)) dynamic.insert(e.path);
    auto key = std::make_pair(e.path, e.name);
    auto it = last_.find(key);
    if (it != last_.end() && it->second == e.value) continue;
    Write(context, e);
    ++written;
    if (it == last_.end()) {
      last_.emplace(std::move(key), e.value);
    } else {
      it->second = e.value;
    }
  }
  for (const std::string& gone : dynamic_) {
    if (dynamic.count(gone) != 0) continue;
    context->DeleteContainer(gone.c_str());
    for (auto it = last_.begin(); it != last_.end();) {
      it = it->first.first == gone ? last_.erase(it) : std::next(it);
    }
  }
  // This sample's containers become the set that the next call compares with.
  dynamic_.swap(dynamic);
  return written;
}

}  // namespace sysinfo
