// bexInterfaceArray: an ordered list of counted interface references, one per
// element, kept in a kivVector of pointers.
//
// Not thread-safe; callers lock or confine it to one thread.
#pragma once

#include "system/kiv_assert.h"
#include "system/kiv_vector.h"

template <typename TYPE>
class bexInterfaceArray {
 public:
  bexInterfaceArray() : m_vec(sizeof(TYPE*)) {}
  ~bexInterfaceArray() { Empty(); }
  bexInterfaceArray(const bexInterfaceArray&) = delete;
  bexInterfaceArray& operator=(const bexInterfaceArray&) = delete;

  // Adds `ptr` at the end with a reference of the array's own.
  void Append(TYPE* ptr) {
    if (!KIV_CHECK(ptr != nullptr, "ptr != NULL")) return;
    void* slot = m_vec.Append(1);
    if (slot == nullptr) return;
    *static_cast<TYPE**>(slot) = ptr;
    ptr->AddRef();
  }
  TYPE* operator[](uint32 index) const {
    if (!KIV_CHECK(index < m_vec.GetCount(), "index < m_vec.GetCount()")) return nullptr;
    return m_vec.At<TYPE*>(index);
  }
  uint32 GetCount() const { return m_vec.GetCount(); }
  // Releases every element, first to last, then empties the array.
  void Empty() {
    const uint32 n = m_vec.GetCount();
    for (uint32 i = 0; i < n; ++i) {
      TYPE* p = m_vec.At<TYPE*>(i);
      if (p != nullptr) p->Release();
    }
    m_vec.Empty();
  }

 private:
  kivVector m_vec;
};
