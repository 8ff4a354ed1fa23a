// bexDispatchFifo: the unbounded first-in first-out work queue between any
// number of producer threads and one consumer.
//
// Insert may be called from any thread; Remove only by the one consumer;
// Empty by the owner when no consumer runs. Items are handed out strictly in
// the order in which producers took the mutex. One heap node per item, filled
// before the mutex is taken; the mutex is held only for pointer updates,
// never while the consumer handles an item. The gate is changed only under
// the mutex: opened on the step from empty to not empty, closed by the
// consumer when it takes the queue's content, so a wake-up cannot be lost.
// An optional load observer follows how many items wait (for back-pressure
// on whoever feeds the queue); it costs nothing when none is set.
#pragma once

#include "system/kiv_sync.h"
#include "system/kiv_types.h"

// Told how many items a queue holds: each insert, and the items the consumer
// handed out (in batches of up to 64, and whenever it runs out of taken
// items). Called without the queue's mutex, from producer threads and the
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
  template <typename Fill>
  void InsertWith(Fill fill) {
    Node* node = new Node;
    fill(node->item);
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
  }

  // Waits until an item is queued, then calls `handle(ITEM&)` on the oldest
  // one where it lies and destroys it afterwards. Returns what `handle`
  // returns. Consumer only.
  template <typename Handle>
  bool RemoveWith(Handle handle) {
    Node* node = TakeNext();
    const bool result = handle(node->item);
    delete node;
    return result;
  }

  // Discards every queued item, releasing what each one holds. Also drops
  // what the consumer had taken but not handed out yet (items behind a stop
  // item), so call it only when no consumer runs.
  void Empty() {
    Node* node;
    bexFifoLoad* load;
    uint32 dropped = 0;
    {
      kivAutoLockFastMutex lock(m_mutex);
      m_gate.Close();
      node = m_head;
      dropped = m_count + m_taken_count + m_handed;
      m_head = nullptr;
      m_tail = nullptr;
      m_count = 0;
      load = m_load;
    }
    FreeChain(node);
    FreeChain(m_taken);
    m_taken = nullptr;
    m_taken_count = 0;
    m_handed = 0;
    if (load != nullptr && dropped > 0) load->fifoHandedOut(dropped);
  }

  // Items queued and not yet handed out. Exact when no consumer runs.
  uint32 GetCount() {
    kivAutoLockFastMutex lock(m_mutex);
    return m_count + m_taken_count;
  }
  // True while the consumer holds taken items it has not handed out: the
  // next Remove will not wait. Consumer only.
  bool HasTakenItems() const { return m_taken != nullptr; }
  bool TEST_IsGateOpen() { return m_gate.IsOpen(); }

 private:
  struct Node {
    Node* next = nullptr;
    ITEM item;
  };

  // Unlinks the oldest node. The consumer takes every queued node at once
  // and hands them out one by one, so a busy queue costs it one lock per
  // batch, not one per item.
  Node* TakeNext() {
    while (m_taken == nullptr) {
      m_gate.Wait();
      kivAutoLockFastMutex lock(m_mutex);
      m_taken = m_head;
      m_taken_count = m_count;
      m_head = nullptr;
      m_tail = nullptr;
      m_count = 0;
      m_gate.Close();
    }
    Node* node = m_taken;
    m_taken = node->next;
    --m_taken_count;
    if (m_load != nullptr && (++m_handed >= 64 || m_taken == nullptr)) {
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
    bexFifoLoad* load;
    {
      kivAutoLockFastMutex lock(m_mutex);
      if (m_tail != nullptr) {
        m_tail->next = node;
        m_tail = node;
        ++m_count;
      } else {
        m_head = node;
        m_tail = node;
        m_count = 1;
        m_gate.Open();
      }
      load = m_load;
    }
    if (load != nullptr) load->fifoInserted(1);
  }

  kivFastMutex m_mutex;
  kivGate m_gate;
  Node* m_head KIV_GUARDED_BY(m_mutex) = nullptr;
  Node* m_tail KIV_GUARDED_BY(m_mutex) = nullptr;
  uint32 m_count KIV_GUARDED_BY(m_mutex) = 0;
  // Owned by the consumer: the batch it took, oldest first.
  Node* m_taken = nullptr;
  uint32 m_taken_count = 0;
  uint32 m_handed = 0;  // handed out, not yet told to the observer
  // Set while no consumer runs; read by producers under the mutex and by
  // the consumer after it took a batch under it.
  bexFifoLoad* m_load = nullptr;
};
