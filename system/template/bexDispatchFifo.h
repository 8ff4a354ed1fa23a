// bexDispatchFifo: the unbounded first-in first-out work queue between any
// number of producer threads and one consumer.
//
// Insert may be called from any thread; Remove only by the one consumer;
// Empty by the owner when no consumer runs. Items are handed out strictly in
// the order in which producers took the mutex. One heap node per item; the
// mutex is held only for pointer updates and the copy of the item, never
// while the consumer handles an item. The gate is changed only under the
// mutex: opened on the step from empty to not empty, closed by the consumer
// when it leaves the queue empty, so a wake-up cannot be lost.
#pragma once

#include "system/kiv_sync.h"
#include "system/kiv_types.h"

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

  // Waits until an item is queued, then moves the oldest one into `out`.
  void Remove(ITEM& out) {
    for (;;) {
      m_gate.Wait();
      Node* node;
      {
        kivAutoLockFastMutex lock(m_mutex);
        node = m_head;
        if (node == nullptr) {
          m_gate.Close();
          continue;
        }
        m_head = node->next;
        if (m_head == nullptr) {
          m_tail = nullptr;
          m_gate.Close();
          m_count = 0;
        } else {
          --m_count;
        }
      }
      // The node is unlinked: moving the item out and freeing it needs no lock.
      out = static_cast<ITEM&&>(node->item);
      delete node;
      return;
    }
  }

  // Discards every queued item, releasing what each one holds.
  void Empty() {
    Node* node;
    {
      kivAutoLockFastMutex lock(m_mutex);
      m_gate.Close();
      node = m_head;
      m_head = nullptr;
      m_tail = nullptr;
      m_count = 0;
    }
    while (node != nullptr) {
      Node* next = node->next;
      delete node;
      node = next;
    }
  }

  uint32 GetCount() {
    kivAutoLockFastMutex lock(m_mutex);
    return m_count;
  }
  bool TEST_IsGateOpen() { return m_gate.IsOpen(); }

 private:
  struct Node {
    Node* next = nullptr;
    ITEM item;
  };

  void Link(Node* node) {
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
  }

  kivFastMutex m_mutex;
  kivGate m_gate;
  Node* m_head KIV_GUARDED_BY(m_mutex) = nullptr;
  Node* m_tail KIV_GUARDED_BY(m_mutex) = nullptr;
  uint32 m_count KIV_GUARDED_BY(m_mutex) = 0;
};
