// kivVector: a growable run of fixed-size elements.
#include <cstdlib>
#include <cstring>

#include "system/kiv_vector.h"

// Stores elements of a size fixed at construction in one malloc block that grows by doubling.
// Elements are moved as raw bytes and no constructors or destructors run, so they must tolerate
// that. Growing or emptying the vector invalidates pointers handed out earlier.
kivVector::kivVector(uint32 element_size) { m_data.element_size = element_size == 0 ? 1 : element_size; }

kivVector::~kivVector() { std::free(m_data.bytes); }

void* kivVector::Append(uint32 n) {
  const uint64 needed = static_cast<uint64>(m_data.count) + n;
  // Counts are 32-bit, so the sum is formed in 64 bits and refused before anything changes.
  if (needed > UINT32_MAX) return nullptr;
  if (needed > m_data.capacity) {
    uint64 capacity = m_data.capacity < 4 ? 4 : static_cast<uint64>(m_data.capacity) * 2;
    // Doubling may not be enough: at capacity 4 with 3 elements, appending 10 needs 13, and 13 is
    // used instead of 8.
    if (capacity < needed) capacity = needed;
    if (capacity > UINT32_MAX) capacity = UINT32_MAX;
    void* grown = std::realloc(m_data.bytes, capacity * m_data.element_size);
    // On failure realloc leaves the old block intact, so the vector stays usable.
    if (grown == nullptr) return nullptr;
    m_data.bytes = static_cast<uint8*>(grown);
    m_data.capacity = static_cast<uint32>(capacity);
  }
  uint8* first = m_data.bytes + static_cast<size_t>(m_data.count) * m_data.element_size;
  std::memset(first, 0, static_cast<size_t>(n) * m_data.element_size);
  m_data.count = static_cast<uint32>(needed);
  return first;
}

void kivVector::Collapse(uint32 index, uint32 count) {
  // Written as a subtraction because index + count could wrap around in 32 bits and pass the test.
  if (!KIV_CHECK(count <= m_data.count && index <= m_data.count - count, "index + count <= m_data.count")) return;
  const size_t es = m_data.element_size;
  std::memmove(m_data.bytes + index * es, m_data.bytes + (static_cast<size_t>(index) + count) * es,
               (static_cast<size_t>(m_data.count) - index - count) * es);
  m_data.count -= count;
}

void kivVector::Empty() {
  std::free(m_data.bytes);
  m_data.bytes = nullptr;
  m_data.count = 0;
  m_data.capacity = 0;
}

void* kivVector::GetAt(uint32 index) const {
  if (!KIV_CHECK(index < m_data.count, "index < m_data.count")) return nullptr;
  return m_data.bytes + static_cast<size_t>(index) * m_data.element_size;
}
