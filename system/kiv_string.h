// kivString (8-bit text) and kivStringArray (an ordered list of strings).
//
// Value classes: not thread-safe, copy freely. A kivString is never null; its
// c_str() is always NUL-terminated. Short strings are stored inline.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "system/kiv_types.h"

class KIV_API kivString {
 public:
  kivString() = default;
  kivString(const char* text) { Set(text, -1); }  // NOLINT: implicit by design
  kivString(std::string_view text) : m_text(text) {}
  kivString(const kivString&) = default;
  kivString(kivString&&) noexcept = default;
  kivString& operator=(const kivString&) = default;
  kivString& operator=(kivString&&) noexcept = default;
  kivString& operator=(const char* text) { Set(text, -1); return *this; }

  // Replaces the content with `length` bytes of `text`, or up to its NUL when
  // `length` is negative. A null `text` gives the empty string.
  void Set(const char* text, int length = -1);
  void Set(std::string_view text) { m_text.assign(text); }
  KIV_PRINTF(2, 3) void Printf(const char* format, ...);
  // Appends `text` (null appends nothing), up to its NUL or `length` bytes.
  void AppendString(const char* text, int length = -1);
  void AppendString(std::string_view text) { m_text.append(text); }
  void AppendChar(char c) { m_text.push_back(c); }
  KIV_PRINTF(2, 3) void AppendPrintf(const char* format, ...);
  void Empty() { m_text.clear(); }

  // Byte-wise, case-sensitive: <0, 0 or >0.
  int Compare(const char* other) const;
  int Compare(const kivString& other) const { return m_text.compare(other.m_text); }
  kivString GetLeft(uint32 count) const;
  kivString GetMid(uint32 start, uint32 count = UINT32_MAX) const;
  // Index of the first `c` at or after `start`, or -1.
  int FindByte(char c, uint32 start = 0) const;

  // Loads entry `id` of the string table `table` from the data directory.
  // False (and the string emptied) when the table or the entry is missing.
  bool LoadString(const char* table, uint32 id);

  const char* c_str() const { return m_text.c_str(); }
  operator const char*() const { return m_text.c_str(); }  // NOLINT
  std::string_view view() const { return m_text; }
  const std::string& str() const { return m_text; }
  std::string& str() { return m_text; }
  uint32 GetLength() const { return static_cast<uint32>(m_text.size()); }
  bool IsEmpty() const { return m_text.empty(); }

  bool operator==(const kivString& o) const { return m_text == o.m_text; }
  bool operator==(const char* o) const { return Compare(o) == 0; }
  bool operator<(const kivString& o) const { return m_text < o.m_text; }

 private:
  std::string m_text;
};

class KIV_API kivStringArray {
 public:
  void Append(const char* text) { m_items.emplace_back(text); }
  void Append(const kivString& text) { m_items.push_back(text); }
  // Appends unless an equal string is already present; true when appended.
  bool AddUnique(const char* text);
  // Sorts byte-wise; `ascending` false sorts in descending order.
  void Sort(bool ascending);
  // Replaces the content with argv[0..argc).
  void SetFromArgVec(int argc, const char* const* argv);
  void Empty() { m_items.clear(); }
  // Index of `text`, or -1.
  int Find(const char* text) const;

  uint32 GetCount() const { return static_cast<uint32>(m_items.size()); }
  // REQUIRES: index < GetCount(); reported through kivAssertFailed otherwise,
  // and an empty string is returned.
  const kivString& operator[](uint32 index) const;
  auto begin() const { return m_items.begin(); }
  auto end() const { return m_items.end(); }

 private:
  std::vector<kivString> m_items;
};
