// bexArray: an ordered list of records stored by value in a kivVector.
// RECORD must be trivially relocatable (it is moved with memcpy when the
// vector grows or closes a gap). Not thread-safe.
#pragma once

#include <new>
#include <utility>

#include "system/kiv_assert.h"
#include "system/kiv_vector.h"

template <typename RECORD, typename ARG>
class bexArray {
 public:
  bexArray() : m_vec(sizeof(RECORD)) {}
  ~bexArray() { Empty(); }
  bexArray(const bexArray&) = delete;
  bexArray& operator=(const bexArray&) = delete;

  // Appends a copy of `record`; returns its index, or -1 when out of memory.
  int Append(ARG record) {
    void* slot = m_vec.Append(1);
    if (slot == nullptr) return -1;
    new (slot) RECORD(record);
    return static_cast<int>(m_vec.GetCount() - 1);
  }
  RECORD* GetAt(uint32 index) const {
    if (!KIV_CHECK(index < m_vec.GetCount(), "index < m_vec.GetCount()")) return nullptr;
    return &m_vec.At<RECORD>(index);
  }
  uint32 GetCount() const { return m_vec.GetCount(); }
  void RemoveAt(uint32 index, uint32 count) {
    if (!KIV_CHECK(count != 0, "Unexpected zero count")) return;
    const uint32 size = m_vec.GetCount();
    if (!KIV_CHECK(count <= size && index <= size - count, "index + count <= m_vec.GetCount()")) return;
    for (uint32 i = index; i < index + count; ++i) m_vec.At<RECORD>(i).~RECORD();
    m_vec.Collapse(index, count);
  }
  // Destroys every record, first to last, then empties the vector.
  void Empty() {
    const uint32 n = m_vec.GetCount();
    for (uint32 i = 0; i < n; ++i) m_vec.At<RECORD>(i).~RECORD();
    m_vec.Empty();
  }

 private:
  kivVector m_vec;
};
