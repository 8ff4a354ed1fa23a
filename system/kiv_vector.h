// kivVector: contiguous elements of one fixed size (set at construction), and
// kivDataBlock: an owned run of bytes.
//
// Value classes, not thread-safe. kivVector moves its elements with memcpy,
// so it holds only trivially relocatable data (pointers, integers, PODs).
#pragma once

#include <cstdlib>
#include <cstring>
#include <vector>

#include "system/kiv_assert.h"
#include "system/kiv_types.h"

class KIV_API kivVector {
 public:
  explicit kivVector(uint32 element_size);
  ~kivVector();
  kivVector(const kivVector&) = delete;
  kivVector& operator=(const kivVector&) = delete;

  // Adds `n` zero-filled elements at the end; returns the first new one, or
  // null when memory is exhausted.
  void* Append(uint32 n);
  // Removes `count` elements at `index` and closes the gap. A range outside
  // the vector is reported and nothing is removed.
  void Collapse(uint32 index, uint32 count);
  // Removes every element and frees the storage.
  void Empty();

  uint32 GetCount() const { return m_data.count; }
  uint32 GetElementSize() const { return m_data.element_size; }
  // REQUIRES: index < GetCount(); reports "index < m_data.count" otherwise
  // and returns null.
  void* GetAt(uint32 index) const;

  template <typename T>
  T& At(uint32 index) const {
    return *static_cast<T*>(GetAt(index));
  }

 private:
  struct Data {
    uint32 count = 0;
    uint32 capacity = 0;
    uint32 element_size = 0;
    uint8* bytes = nullptr;
  };
  Data m_data;
};

class KIV_API kivDataBlock {
 public:
  kivDataBlock() = default;
  kivDataBlock(const void* data, uint32 size) { Set(data, size); }

  void Set(const void* data, uint32 size) {
    const uint8* p = static_cast<const uint8*>(data);
    m_bytes.assign(p, p + size);
  }
  void Append(const void* data, uint32 size) {
    const uint8* p = static_cast<const uint8*>(data);
    m_bytes.insert(m_bytes.end(), p, p + size);
  }
  void Empty() { m_bytes.clear(); }

  const uint8* ptr() const { return m_bytes.data(); }
  uint8* ptr() { return m_bytes.data(); }
  uint32 Size() const { return static_cast<uint32>(m_bytes.size()); }

 private:
  std::vector<uint8> m_bytes;
};
