// kivComponent: the reference count and interface table of every component.
#include <atomic>
#include <cstring>

#include "system/kiv_assert.h"
#include "system/kiv_component.h"

namespace {
std::atomic<uint64> g_live{0};
}

kivComponent::kivComponent() { g_live.fetch_add(1, std::memory_order_relaxed); }

kivComponent::~kivComponent() { g_live.fetch_sub(1, std::memory_order_relaxed); }

uint64 kivComponent::LiveCount() { return g_live.load(std::memory_order_relaxed); }

uint32 kivComponent::object_AddRef() { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }

uint32 kivComponent::object_Release() {
  const uint32 before = m_refs.fetch_sub(1, std::memory_order_acq_rel);
  if (!KIV_CHECK(before != 0, "m_refs > 0")) {
    m_refs.store(0);
    return 0;
  }
  if (before == 1) {
    OnFinalRelease();
    delete this;
    return 0;
  }
  return before - 1;
}

bool kivComponent::object_QueryInterface(const char* name, void** out) {
  if (!KIV_CHECK(out != nullptr, "out != NULL")) return false;
  *out = nullptr;
  if (name == nullptr) return false;
  for (uint32 i = 0; i < m_interface_count; ++i) {
    if (std::strcmp(m_interfaces[i].name, name) == 0) {
      object_AddRef();
      *out = m_interfaces[i].iface;
      return true;
    }
  }
  return false;
}

void kivComponent::x_SetInterface(const char* name, void* iface, void* reserved) {
  if (!KIV_CHECK(name != nullptr && iface != nullptr, "name != NULL && iface != NULL")) return;
  for (uint32 i = 0; i < m_interface_count; ++i) {
    if (std::strcmp(m_interfaces[i].name, name) == 0) {
      m_interfaces[i].iface = iface;
      return;
    }
  }
  if (!KIV_CHECK(m_interface_count < kMaxInterfaces, "m_interface_count < kMaxInterfaces")) return;
  m_interfaces[m_interface_count++] = Entry{name, iface};
}
