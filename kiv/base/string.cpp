// kivString and kivStringArray.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kiv/base/message_table.h"
#include "system/kiv_assert.h"
#include "system/kiv_string.h"

namespace {

// Implements the string class over a std::string member, and an array of such strings. The
// printf-style methods share one helper that formats into a stack buffer first and formats again
// straight into the string only when the result is too long. Lookups report absence with -1, false
// or an empty string, and the array's searches go through Compare, so they match as C strings do.
void AppendFormatV(std::string& out, const char* format, va_list args) {
  if (format == nullptr) return;
  char small[256];
  va_list copy;
  // The first vsnprintf uses up its argument list, so it works on a copy and leaves args intact
  // for the second pass.
  va_copy(copy, args);
  const int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return;
  // n excludes the terminating NUL: 255 characters still fit the 256-byte buffer, 256 need the
  // second pass.
  if (static_cast<size_t>(n) < sizeof small) {
    out.append(small, static_cast<size_t>(n));
    return;
  }
  const size_t old = out.size();
  // One byte more than the text, for the NUL that vsnprintf writes; the last resize cuts it off
  // again.
  out.resize(old + static_cast<size_t>(n) + 1);
  std::vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, format, args);
  out.resize(old + static_cast<size_t>(n));
}

}  // namespace

// A negative length means text is NUL-terminated. Otherwise exactly length bytes are copied,
// including any NUL among them.
void kivString::Set(const char* text, int length) {
  if (text == nullptr) {
    m_text.clear();
  } else if (length < 0) {
    m_text.assign(text);
  } else {
    m_text.assign(text, static_cast<size_t>(length));
  }
}

void kivString::Printf(const char* format, ...) {
  // Cleared before the arguments are read, so none of them may point into this string.
  m_text.clear();
  va_list args;
  va_start(args, format);
  AppendFormatV(m_text, format, args);
  va_end(args);
}

void kivString::AppendPrintf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  AppendFormatV(m_text, format, args);
  va_end(args);
}

void kivString::AppendString(const char* text, int length) {
  if (text == nullptr) return;
  if (length < 0) {
    m_text.append(text);
  } else {
    m_text.append(text, static_cast<size_t>(length));
  }
}

// The comparison ends at the first NUL byte, and null counts as the empty string.
int kivString::Compare(const char* other) const {
  return std::strcmp(m_text.c_str(), other == nullptr ? "" : other);
}

kivString kivString::GetLeft(uint32 count) const {
  return kivString(std::string_view(m_text).substr(0, count));
}

kivString kivString::GetMid(uint32 start, uint32 count) const {
  // substr throws when start lies past the end; a count that is too large is merely shortened.
  if (start >= m_text.size()) return kivString();
  return kivString(std::string_view(m_text).substr(start, count));
}

int kivString::FindByte(char c, uint32 start) const {
  if (start >= m_text.size()) return -1;
  const size_t pos = m_text.find(c, start);
  return pos == std::string::npos ? -1 : static_cast<int>(pos);
}

bool kivString::LoadString(const char* table, uint32 id) {
  m_text.clear();
  return kiv::LookupTableEntry("strings", table, id, m_text);
}

bool kivStringArray::AddUnique(const char* text) {
  if (Find(text) >= 0) return false;
  Append(text);
  return true;
}

void kivStringArray::Sort(bool ascending) {
  if (ascending) {
    std::sort(m_items.begin(), m_items.end());
  } else {
    // Swapping the operands keeps a strict ordering, which std::sort requires; negating a < b
    // would not, since equal items would each precede the other.
    std::sort(m_items.begin(), m_items.end(), [](const kivString& a, const kivString& b) { return b < a; });
  }
}

void kivStringArray::SetFromArgVec(int argc, const char* const* argv) {
  m_items.clear();
  for (int i = 0; i < argc; ++i) m_items.emplace_back(argv[i]);
}

int kivStringArray::Find(const char* text) const {
  for (size_t i = 0; i < m_items.size(); ++i) {
    if (m_items[i].Compare(text) == 0) return static_cast<int>(i);
  }
  return -1;
}

const kivString& kivStringArray::operator[](uint32 index) const {
  // The reference returned for a bad index must outlive the call, hence a static object.
  static const kivString kEmpty;
  if (!KIV_CHECK(index < m_items.size(), "index < GetCount()")) return kEmpty;
  return m_items[index];
}
