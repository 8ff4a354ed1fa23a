// downlink_owners: who may write each top-level "@" node of the cache.
//
// The configured root of every downlink is reserved for that downlink for
// the daemon's whole life, connected or not. Any other top-level "@" node
// belongs to the downlink session that first wrote into it, until that
// session ends and releases it; then the next writer may claim it. So two
// sessions never mix their data in one node, and one session's end deletes
// only what it owns.
//
// Threads: Reserve runs at start-up, before any session exists. Claim,
// Check and Release run on the IPC threads of the uplink endpoint, each
// under m_lock for its whole body; they are called with no other lock held
// and take none under it. generation() may be read from any thread without
// the lock. The worker thread never touches it.
//
// A session keeps its own copy of what it owns and what it was refused, so
// its packets into those nodes take no lock (see uplink_handler); it comes
// here once per new node, and again for a refused node only after
// generation() moved, that is after some node was released.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <unordered_map>

#include "system/kiv.h"

class downlink_owners {
 public:
  // No downlink record: the node holds the configured roots of several
  // downlinks below it ("@site" for "@site.a" and "@site.b"), so no session
  // may claim it whole; each downlink writes only inside its own root.
  static constexpr uint32 kShared = UINT32_MAX;

  struct verdict {
    bool granted = false;
    // Claim only: the node was free and now belongs to the session.
    bool claimed = false;
    // Refused: the downlink record that holds the node (its configured
    // root, or the record of the session that owns it), or kShared.
    uint32 owner_record = kShared;
    // Refused: true when the node is a configured root (or holds some),
    // false when a session owns it.
    bool reserved = false;
    // generation() as it was when the verdict was made.
    uint64 generation = 0;
  };

  downlink_owners() = default;
  downlink_owners(const downlink_owners&) = delete;
  downlink_owners& operator=(const downlink_owners&) = delete;

  // Reserves the top-level node of `root` (a configured root path, "@..."),
  // for `record` when the root is that node itself, as shared when the root
  // lies below it. Start-up only.
  void Reserve(std::string_view root, uint32 record);

  // Asks for `top` (a top-level node) for the session `key` of downlink
  // `record`: granted when the session owns it, when it is the downlink's
  // own root, or when it is free, which then makes it the session's.
  verdict Claim(std::string_view top, uint32 key, uint32 record) KIV_EXCLUDES(m_lock);
  // As Claim, but a free node stays free (a deletion claims nothing).
  verdict Check(std::string_view top, uint32 key, uint32 record) KIV_EXCLUDES(m_lock);

  // Frees every node of `tops` that the session `key` owns; the others are
  // left alone. Moves generation() when anything was freed.
  void Release(uint32 key, const kivStringArray& tops) KIV_EXCLUDES(m_lock);

  // Changes each time a release frees a node.
  uint64 generation() const { return m_generation.load(std::memory_order_acquire); }

  // Nodes reserved or owned (tests and status).
  size_t TEST_size() KIV_EXCLUDES(m_lock);

 private:
  // key 0: a configured root (reserved), else the owning session's key.
  struct owner {
    uint32 key = 0;
    uint32 record = kShared;
  };
  struct text_hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };

  verdict decide(std::string_view top, uint32 key, uint32 record, bool claim) KIV_EXCLUDES(m_lock);

  kivFastMutex m_lock;
  std::unordered_map<std::string, owner, text_hash, std::equal_to<>> m_owners KIV_GUARDED_BY(m_lock);
  // Moved under m_lock, read without it.
  std::atomic<uint64> m_generation{0};
};
