// downlink_owners: reserved roots and claimed top-level "@" nodes.
#include "daemon/downlink_owners.h"

void downlink_owners::Reserve(std::string_view root, uint32 record) {
  kivAutoLockFastMutex lock(m_lock);
  const size_t dot = root.find('.');
  const std::string_view top = root.substr(0, dot);
  const auto found = m_owners.find(top);
  // A dotted root makes its top node shared even when it comes first: "@site.a" alone stores
  // "@site" with kShared, so its own downlink is refused the whole node too.
  if (dot != std::string_view::npos || found != m_owners.end()) {
    // Start-up refuses overlapping roots, so a root that is its top-level
    // node itself never shares it: only roots below one node meet here.
    if (found != m_owners.end()) {
      found->second = owner{0, kShared};
    } else {
      m_owners.emplace(std::string(top), owner{0, kShared});
    }
    return;
  }
  m_owners.emplace(std::string(top), owner{0, record});
}

downlink_owners::verdict downlink_owners::Claim(std::string_view top, uint32 key, uint32 record) {
  return decide(top, key, record, true);
}

downlink_owners::verdict downlink_owners::Check(std::string_view top, uint32 key, uint32 record) {
  return decide(top, key, record, false);
}

downlink_owners::verdict downlink_owners::decide(std::string_view top, uint32 key, uint32 record, bool claim) {
  verdict out;
  kivAutoLockFastMutex lock(m_lock);
  // Read under the lock Release holds while erasing, so the number matches the map state this
  // verdict came from.
  out.generation = m_generation.load(std::memory_order_relaxed);
  const auto found = m_owners.find(top);
  if (found == m_owners.end()) {
    out.granted = true;
    // Key 0 marks a configured root; stored for a session, it would become a reservation Release
    // cannot free.
    if (claim && key != 0) {
      m_owners.emplace(std::string(top), owner{key, record});
      out.claimed = true;
    }
    return out;
  }
  const owner& o = found->second;
  if (o.key == 0) {  // a configured root
    // Without the second test, a caller passing kShared as its record would match a shared node.
    out.granted = o.record == record && record != kShared;
    out.reserved = true;
  } else {
    // The session key decides, so another session of the same downlink is refused.
    out.granted = o.key == key;
  }
  out.owner_record = o.record;
  return out;
}

void downlink_owners::Release(uint32 key, const kivStringArray& tops) {
  // Configured roots carry key 0 and would otherwise match below and be erased.
  if (key == 0) return;
  kivAutoLockFastMutex lock(m_lock);
  bool freed = false;
  for (const kivString& top : tops) {
    const auto found = m_owners.find(top.view());
    if (found == m_owners.end() || found->second.key != key) continue;
    m_owners.erase(found);
    freed = true;
  }
  // Freeing three nodes moves the count by one; freeing none leaves it.
  if (freed) m_generation.fetch_add(1, std::memory_order_release);
}

size_t downlink_owners::TEST_size() {
  kivAutoLockFastMutex lock(m_lock);
  return m_owners.size();
}
