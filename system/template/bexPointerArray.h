// bexPointerArray: an ordered list of owned heap records, kept in a kivVector
// of pointers; the array deletes its records.
//
// Not thread-safe; callers lock or confine it to one thread.
#pragma once

#include "system/kiv_assert.h"
#include "system/kiv_vector.h"

template <typename TYPE>
class bexPointerArray {
 public:
  bexPointerArray() : m_vec(sizeof(TYPE*)) {}
  ~bexPointerArray() { DeleteAll(); }
  bexPointerArray(const bexPointerArray&) = delete;
  bexPointerArray& operator=(const bexPointerArray&) = delete;

  // Adds `record` at the end; the array owns it from now on.
  void Append(TYPE* record) {
    void* slot = m_vec.Append(1);
    if (slot == nullptr) {
      delete record;
      return;
    }
    *static_cast<TYPE**>(slot) = record;
  }
  TYPE* operator[](uint32 index) const {
    if (!KIV_CHECK(index < m_vec.GetCount(), "index < m_vec.GetCount()")) return nullptr;
    return m_vec.At<TYPE*>(index);
  }
  uint32 GetCount() const { return m_vec.GetCount(); }

  // Deletes the records in [index, index + count) and closes the gap. A zero
  // count or a range past the end is reported and changes nothing.
  void RemoveAt(uint32 index, uint32 count) {
    if (!KIV_CHECK(count != 0, "Unexpected zero count")) return;
    const uint32 size = m_vec.GetCount();
    if (!KIV_CHECK(count <= size && index <= size - count, "index + count <= m_vec.GetCount()")) return;
    for (uint32 i = index; i < index + count; ++i) {
      delete m_vec.At<TYPE*>(i);
    }
    m_vec.Collapse(index, count);
  }
  // Deletes every record, first to last, and empties the array.
  void DeleteAll() {
    const uint32 n = m_vec.GetCount();
    for (uint32 i = 0; i < n; ++i) delete m_vec.At<TYPE*>(i);
    m_vec.Empty();
  }

 private:
  kivVector m_vec;
};
