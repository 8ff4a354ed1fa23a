// bexSmartPointer: holds one counted reference to an interface or component.
//
// Not thread-safe itself (one owner); the counts it changes are atomic.
// Violated preconditions are reported with kivAssertFailed and nothing is
// dereferenced after them.
#pragma once

#include <memory>

#include "system/kiv_assert.h"

template <typename TYPE>
class bexSmartPointer {
 public:
  bexSmartPointer() = default;
  ~bexSmartPointer() {
    if (m_ptr != nullptr) m_ptr->Release();
  }
  bexSmartPointer(const bexSmartPointer&) = delete;
  bexSmartPointer& operator=(const bexSmartPointer&) = delete;
  // Moving hands the reference over; the source is left empty.
  bexSmartPointer(bexSmartPointer&& other) noexcept : m_ptr(other.m_ptr) { other.m_ptr = nullptr; }
  bexSmartPointer& operator=(bexSmartPointer&& other) noexcept {
    if (this != std::addressof(other)) {
      TYPE* old = m_ptr;
      m_ptr = other.m_ptr;
      other.m_ptr = nullptr;
      if (old != nullptr) old->Release();
    }
    return *this;
  }

  TYPE* operator->() const {
    KIV_CHECK(m_ptr != nullptr, "m_ptr != NULL");
    return m_ptr;
  }
  // The held pointer, to pass on as a plain pointer (no reference added).
  TYPE* operator*() const {
    KIV_CHECK(m_ptr != nullptr, "m_ptr != NULL");
    return m_ptr;
  }

  // Holds `ptr` with a reference of its own; the same pointer changes nothing.
  void Attach(TYPE* ptr) {
    if (!KIV_CHECK(ptr != nullptr, "ptr != NULL")) return;
    if (ptr == m_ptr) return;
    ptr->AddRef();
    TYPE* old = m_ptr;
    m_ptr = ptr;
    if (old != nullptr) old->Release();
  }
  // Takes over the creation reference of a new object (no reference added).
  void AttachNew(TYPE* ptr) {
    if (!KIV_CHECK(ptr != nullptr, "ptr != NULL")) return;
    if (!KIV_CHECK(ptr != m_ptr, "ptr != m_ptr")) return;
    TYPE* old = m_ptr;
    m_ptr = ptr;
    if (old != nullptr) old->Release();
  }
  // Adds a reference and returns the pointer, to hand a reference out.
  TYPE* AddRef() const {
    if (!KIV_CHECK(m_ptr != nullptr, "m_ptr != NULL")) return nullptr;
    m_ptr->AddRef();
    return m_ptr;
  }
  // Empties the holder, then releases the object it held.
  void Release() {
    if (!KIV_CHECK(m_ptr != nullptr, "m_ptr != NULL")) return;
    TYPE* old = m_ptr;
    m_ptr = nullptr;
    old->Release();
  }
  // Empties the holder without reporting when it is already empty.
  void Clear() {
    if (m_ptr != nullptr) Release();
  }
  // Releases what is held and yields the address of the empty slot, for a
  // call that stores a pointer carrying its own reference.
  TYPE** operator&() {
    Clear();
    return &m_ptr;
  }
  // Hands the held reference to the caller and empties the holder.
  TYPE* Detach() {
    TYPE* p = m_ptr;
    m_ptr = nullptr;
    return p;
  }

  bool IsAttached() const { return m_ptr != nullptr; }
  TYPE* get() const { return m_ptr; }

 private:
  TYPE* m_ptr = nullptr;
};
