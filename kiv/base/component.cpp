// kivComponent: the reference count and interface table of every component.
#include <atomic>
#include <cstring>

#include "system/kiv_assert.h"
#include "system/kiv_component.h"

namespace {

// The count of live components, striped: each thread counts on a cache line
// of its own choosing, so components made on one thread and destroyed on
// another (a variant per packet, queued to the worker) do not make every
// thread fight over one line. A stripe may go negative; the sum is exact.
constexpr size_t kStripes = 64;
struct alignas(64) Stripe {
  std::atomic<int64> count{0};
};
Stripe g_live[kStripes];
std::atomic<uint32> g_next_stripe{0};

std::atomic<int64>& MyStripe() {
  thread_local const uint32 index = g_next_stripe.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return g_live[index].count;
}

}  // namespace

kivComponent::kivComponent() { MyStripe().fetch_add(1, std::memory_order_relaxed); }

kivComponent::~kivComponent() { MyStripe().fetch_sub(1, std::memory_order_relaxed); }

uint64 kivComponent::LiveCount() {
  int64 total = 0;
  for (const Stripe& s : g_live) total += s.count.load(std::memory_order_relaxed);
  return static_cast<uint64>(total);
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
