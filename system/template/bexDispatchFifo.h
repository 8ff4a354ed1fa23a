// bexDispatchFifo: the unbounded first-in first-out work queue between any
// number of producer threads and one consumer.
//
// Insert and RunIfIdle may be called from any thread; Remove only by the one
// consumer; Empty by the owner when no consumer runs. Items are handed out
// strictly in the order in which producers took the mutex. One heap node per
// item, filled before the mutex is taken; the mutex is held only for pointer
// updates, never while the consumer handles an item.
//
// Wake-up: a signal word is set under the mutex on the step from empty to
// not empty and cleared by the consumer under the mutex when it takes the
// queue's content, so a wake-up cannot be lost; the producer wakes a
// sleeping consumer only after it has let go of the mutex, so the consumer
// never wakes into a held lock. A busy consumer takes everything queued at
// once (one lock per batch); an idle one is woken by the first item.
//
// Inline runs: while they are allowed, a producer that finds nothing queued
// and the consumer idle may do the item's work itself (RunIfIdle) instead
// of waking the consumer to do it. Handling a batch and an inline run both
// hold the run lock, so at most one of them runs at a time and items keep
// their order.
//
// An optional load observer follows how much work waits (for back-pressure
// on whoever feeds the queue); it costs nothing when none is set. An item
// counts as its weight there and in GetCount: 1, or what the producer gave
// for an item that carries many pieces of work.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "system/kiv_sync.h"
#include "system/kiv_types.h"

// Told how much work a queue holds, as the sum of its items' weights: each
// insert, and what the consumer handed out (at least every 64 units, and
// whenever it runs out of taken items). Called without the queue's mutex, from producer threads and the
// consumer; it must be cheap and must not block. Reports from different
// threads are not ordered: an insert is reported after its item is queued,
// so the consumer may report handing it out first, and a running sum of the
// reports can dip below zero for a moment. Once every report is in, inserts
// minus hand-outs is what the queue holds.
class bexFifoLoad {
 public:
  virtual void fifoInserted(uint32 count) = 0;
  virtual void fifoHandedOut(uint32 count) = 0;

 protected:
  ~bexFifoLoad() = default;
};

template <typename ITEM, typename ARG>
class bexDispatchFifo {
 public:
  bexDispatchFifo() = default;
  ~bexDispatchFifo() { Empty(); }
  bexDispatchFifo(const bexDispatchFifo&) = delete;
  bexDispatchFifo& operator=(const bexDispatchFifo&) = delete;

  // Appends a copy of `item`.
  void Insert(ARG item) {
    Node* node = new Node;
    node->item = item;
    Link(node);
  }
  // Appends `item`, taking over what it holds.
  void Insert(ITEM&& item) {
    Node* node = new Node;
    node->item = static_cast<ITEM&&>(item);
    Link(node);
  }

  // Appends an item that `fill(ITEM&)` writes straight into its node, so the
  // item is neither built on the stack nor moved.
  // `weight` (at least 1) is what the item counts for in the load and in
  // GetCount.
  template <typename Fill>
  void InsertWith(Fill fill, uint32 weight = 1) {
    Node* node = new Node;
    fill(node->item);
    node->weight = weight == 0 ? 1 : weight;
    Link(node);
  }

  // Sets the load observer (null: none) and tells it what is queued now.
  // Call while no consumer runs; the observer must outlive the queue.
  void SetLoad(bexFifoLoad* load) {
    uint32 queued = 0;
    {
      kivAutoLockFastMutex lock(m_mutex);
      m_load = load;
      queued = m_count + m_taken_count;
    }
    if (load != nullptr && queued > 0) load->fifoInserted(queued);
  }

  // Waits until an item is queued, then moves the oldest one into `out`.
  // Consumer only.
  void Remove(ITEM& out) {
    Node* node = TakeNext();
    out = static_cast<ITEM&&>(node->item);
    delete node;
    if (m_taken == nullptr) ReleaseRun();
  }

  // Waits until an item is queued, then calls `handle(ITEM&)` on the oldest
  // one where it lies and destroys it afterwards. Returns what `handle`
  // returns. Consumer only.
  template <typename Handle>
  bool RemoveWith(Handle handle) {
    Node* node = TakeNext();
    const bool result = handle(node->item);
    delete node;
    if (m_taken == nullptr) ReleaseRun();
    return result;
  }

  // Calls `run()` on the calling thread, in place of queueing an item, when
  // inline runs are allowed, nothing is queued and the consumer is between
  // batches: the item would be next anyway, so order is kept and the
  // consumer need not be woken. False, without calling `run`, otherwise
  // (the caller queues the item). Never waits for the consumer.
  template <typename Run>
  bool RunIfIdle(Run run) {
    if (!m_inline.load(std::memory_order_acquire)) return false;
    uint32 free_state = kRunFree;
    if (!m_run.compare_exchange_strong(free_state, kRunHeld, std::memory_order_acquire)) return false;
    bool idle = m_taken == nullptr && m_inline.load(std::memory_order_relaxed);
    if (idle) {
      kivAutoLockFastMutex lock(m_mutex);
      idle = m_head == nullptr;
    }
    if (idle) run();
    ReleaseRun();
    return idle;
  }

  // Allows or forbids inline runs (off at first). Forbidding holds for runs
  // that start afterwards; the consumer calls it from inside its handler,
  // where no inline run can be in progress. Allowing publishes everything
  // the consumer's thread did or saw before (the owner's set-up of the
  // state the runs touch) to the threads that then run inline.
  void SetInline(bool allowed) { m_inline.store(allowed, std::memory_order_release); }

  // Discards every queued item, releasing what each one holds. Also drops
  // what the consumer had taken but not handed out yet (items behind a stop
  // item), so call it only when no consumer runs.
  void Empty() {
    Node* node;
    bexFifoLoad* load;
    uint32 dropped = 0;
    {
      kivAutoLockFastMutex lock(m_mutex);
      m_signal.store(kQuiet, std::memory_order_relaxed);
      node = m_head;
      dropped = m_count + m_taken_count + m_handed;
      m_head = nullptr;
      m_tail = nullptr;
      m_count = 0;
      load = m_load;
    }
    FreeChain(node);
    if (m_taken != nullptr) ReleaseRun();  // taken behind a stop item
    FreeChain(m_taken);
    m_taken = nullptr;
    m_taken_count = 0;
    m_handed = 0;
    if (load != nullptr && dropped > 0) load->fifoHandedOut(dropped);
  }

  // The weight of the items queued and not yet handed out. Exact when no
  // consumer runs.
  uint32 GetCount() {
    kivAutoLockFastMutex lock(m_mutex);
    return m_count + m_taken_count;
  }
  // True while the consumer holds taken items it has not handed out: the
  // next Remove will not wait. Consumer only.
  bool HasTakenItems() const { return m_taken != nullptr; }
  bool TEST_IsGateOpen() { return m_signal.load(std::memory_order_relaxed) == kSignalled; }

 private:
  struct Node {
    Node* next = nullptr;
    uint32 weight = 1;
    ITEM item;
  };

  // Unlinks the oldest node. The consumer takes every queued node at once
  // and hands them out one by one, so a busy queue costs it one lock per
  // batch, not one per item. It holds the run lock from taking a batch
  // until it has handled the batch's last item.
  Node* TakeNext() {
    while (m_taken == nullptr) {
      WaitForSignal();
      AcquireRun();
      {
        kivAutoLockFastMutex lock(m_mutex);
        m_taken = m_head;
        m_taken_count = m_count;
        m_head = nullptr;
        m_tail = nullptr;
        m_count = 0;
        m_signal.store(kQuiet, std::memory_order_relaxed);
      }
      // An inline run may have emptied the queue before the lock came.
      if (m_taken == nullptr) ReleaseRun();
    }
    Node* node = m_taken;
    m_taken = node->next;
    m_taken_count -= node->weight;
    m_handed += node->weight;
    if (m_load != nullptr && (m_handed >= 64 || m_taken == nullptr)) {
      m_load->fifoHandedOut(m_handed);
      m_handed = 0;
    }
    return node;
  }

  static void FreeChain(Node* node) {
    while (node != nullptr) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }

  void Link(Node* node) {
    const uint32 node_weight = node->weight;  // the node may be gone once linked
    bexFifoLoad* load;
    bool wake = false;
    {
      kivAutoLockFastMutex lock(m_mutex);
      if (m_tail != nullptr) {
        m_tail->next = node;
        m_tail = node;
        m_count += node->weight;
      } else {
        m_head = node;
        m_tail = node;
        m_count = node->weight;
        wake = m_signal.exchange(kSignalled, std::memory_order_release) == kSleeping;
      }
      load = m_load;
    }
    if (wake) FutexWake(m_signal);
    if (load != nullptr) load->fifoInserted(node_weight);
  }

  // Sleeps until a producer has signalled items, announcing the sleep so
  // that only a producer that finds the consumer asleep makes a system call.
  void WaitForSignal() {
    uint32 state = kQuiet;
    while (!m_signal.compare_exchange_weak(state, kSleeping, std::memory_order_acquire)) {
      if (state == kSignalled) return;
      if (state == kSleeping) break;
      state = kQuiet;
    }
    while (m_signal.load(std::memory_order_acquire) == kSleeping) FutexWait(m_signal, kSleeping);
  }

  // The run lock: free, held, or held with the consumer asleep waiting for
  // it. Inline runs only try it; the consumer waits, and a release wakes it
  // only when it sleeps.
  void AcquireRun() {
    uint32 state = kRunFree;
    if (m_run.compare_exchange_strong(state, kRunHeld, std::memory_order_acquire)) return;
    while (m_run.exchange(kRunWaited, std::memory_order_acquire) != kRunFree) FutexWait(m_run, kRunWaited);
  }
  void ReleaseRun() {
    if (m_run.exchange(kRunFree, std::memory_order_release) == kRunWaited) FutexWake(m_run);
  }

  static void FutexWait(std::atomic<uint32>& word, uint32 expected) {
    ::syscall(SYS_futex, reinterpret_cast<uint32*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
  }
  static void FutexWake(std::atomic<uint32>& word) {
    ::syscall(SYS_futex, reinterpret_cast<uint32*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
  }

  static_assert(sizeof(std::atomic<uint32>) == sizeof(uint32) && std::atomic<uint32>::is_always_lock_free,
                "a futex word must be a plain 32-bit integer");
  enum : uint32 { kQuiet = 0, kSignalled = 1, kSleeping = 2 };
  enum : uint32 { kRunFree = 0, kRunHeld = 1, kRunWaited = 2 };

  // Fields are grouped by who writes them, each group on a cache line of its
  // own: the consumer advances through its batch once per item and the
  // producers link once per item, so fields of both on one line would
  // bounce it between their cores on every item.
  static constexpr size_t kLine = 64;

  // Set while no consumer runs; read by producers and by the consumer.
  alignas(kLine) bexFifoLoad* m_load = nullptr;
  std::atomic<bool> m_inline{false};

  // kSignalled while items are queued that the consumer has not taken
  // (set and cleared under m_mutex), kSleeping while the consumer sleeps on
  // it with none, else kQuiet.
  alignas(kLine) std::atomic<uint32> m_signal{kQuiet};
  std::atomic<uint32> m_run{kRunFree};  // held while a batch or an inline run is handled
  kivFastMutex m_mutex;
  Node* m_head KIV_GUARDED_BY(m_mutex) = nullptr;
  Node* m_tail KIV_GUARDED_BY(m_mutex) = nullptr;
  uint32 m_count KIV_GUARDED_BY(m_mutex) = 0;

  // Owned by the consumer while it holds the run lock: the batch it took,
  // oldest first (read by inline runs under the run lock).
  alignas(kLine) Node* m_taken = nullptr;
  uint32 m_taken_count = 0;
  uint32 m_handed = 0;  // handed out, not yet told to the observer
};
