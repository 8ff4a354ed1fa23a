// kivComponent: the reference count and interface table of every component.
#include <atomic>
#include <cstring>

#include "system/kiv_assert.h"
#include "system/kiv_component.h"

namespace {

// The live count is kept in slots of a cache line each, one per thread (as
// far as there are slots), and summed when asked for. Components are made on
// one thread and released on another all the time (a value decoded on an
// I/O thread, applied and dropped on a worker); one shared counter would
// move its cache line between them for every object.
constexpr unsigned kLiveSlots = 64;
struct alignas(64) LiveSlot {
  std::atomic<int64> count{0};
};
LiveSlot g_live[kLiveSlots];
std::atomic<unsigned> g_next_slot{0};

LiveSlot& ThisThreadsSlot() {
  thread_local LiveSlot& slot = g_live[g_next_slot.fetch_add(1, std::memory_order_relaxed) % kLiveSlots];
  return slot;
}

}  // namespace

kivComponent::kivComponent() { ThisThreadsSlot().count.fetch_add(1, std::memory_order_relaxed); }

kivComponent::~kivComponent() { ThisThreadsSlot().count.fetch_sub(1, std::memory_order_relaxed); }

uint64 kivComponent::LiveCount() {
  int64 live = 0;
  for (const LiveSlot& slot : g_live) live += slot.count.load(std::memory_order_relaxed);
  return static_cast<uint64>(live);
}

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
