// kivBufferDataSink and kivBufferDataSource: the little-endian wire encoding
// over a caller's byte vector and over caller-owned bytes.
#include <cstring>
#include <limits>
#include <string_view>
#include <type_traits>

#include "system/kiv_data.h"
#include "system/kiv_error.h"

namespace {

// Codes of module "kiv" for decoding failures; the argument names the field.

template <typename T>
bool AppendLittleEndian(std::vector<uint8>& buffer, T value) {
  // Unsigned only: the shifts below must work on the plain bit pattern, so signed callers cast
  // first.
  static_assert(std::is_unsigned_v<T>);
  // The total stays within what a uint32 can count. Subtracting from the constant cannot wrap,
  // whereas adding to the size might.
  if (buffer.size() > std::numeric_limits<uint32>::max() - sizeof(T)) return false;
  // Byte by byte: push_back is inlined and only growing calls out, where a
  // range insert is a call for every field.
  for (size_t i = 0; i < sizeof(T); ++i) buffer.push_back(static_cast<uint8>(value >> (8 * i)));
  // The lowest byte went in first: uint16 0x1234 is appended as 0x34, 0x12 on any host.
  return true;
}

// Reverses AppendLittleEndian without a bounds check, so callers first make sure that sizeof(T)
// bytes remain. Reading single bytes also means p needs no alignment.
template <typename T>
T LoadLittleEndian(const uint8* p) {
  T value = 0;
  // The inner cast widens the byte before shifting; a plain int could not take the shift of up to
  // 56 bits that uint64 needs. Bytes 0x34, 0x12 give 0x1234.
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(static_cast<T>(p[i]) << (8 * i));
  return value;
}

// Shared lookup for the sink and the source. The caller casts to its interface type before the
// pointer becomes void*, since the type is lost here and the receiver casts straight back to it.
// No reference is counted, and on failure *out is null whenever out itself is valid.
bool QueryDataInterface(void* self, const char* iface_name, const char* name, void** out) {
  if (out == nullptr) return false;
  *out = nullptr;
  if (name == nullptr) return false;
  if (std::strcmp(name, "IKIVInterface") == 0 || std::strcmp(name, iface_name) == 0) {
    *out = self;
    return true;
  }
  return false;
}

}  // namespace

// ---- kivBufferDataSink ----------------------------------------------------

bool kivBufferDataSink::QueryInterface(const char* name, void** out) {
  return QueryDataInterface(static_cast<IKIVDataSink*>(this), "IKIVDataSink", name, out);
}

// Appends raw bytes with no length in front, so the reader must know the size. The data must not
// lie inside m_buffer itself, because the insert may move the storage.
bool kivBufferDataSink::Write(const void* data, uint32 size) {
  if (size == 0) return true;
  if (data == nullptr) return false;
  if (m_buffer.size() > std::numeric_limits<uint32>::max() - size) return false;
  const uint8* p = static_cast<const uint8*>(data);
  m_buffer.insert(m_buffer.end(), p, p + size);
  return true;
}

bool kivBufferDataSink::WriteUInt8(uint8 value) { return AppendLittleEndian(m_buffer, value); }
bool kivBufferDataSink::WriteUInt16(uint16 value) { return AppendLittleEndian(m_buffer, value); }
bool kivBufferDataSink::WriteUInt32(uint32 value) { return AppendLittleEndian(m_buffer, value); }
bool kivBufferDataSink::WriteUInt64(uint64 value) { return AppendLittleEndian(m_buffer, value); }

bool kivBufferDataSink::WriteInt32(int32 value) {
  // The conversion is modulo 2^32, so -1 becomes FF FF FF FF and ReadInt32 turns it back.
  return AppendLittleEndian(m_buffer, static_cast<uint32>(value));
}

bool kivBufferDataSink::WriteInt64(int64 value) {
  return AppendLittleEndian(m_buffer, static_cast<uint64>(value));
}

bool kivBufferDataSink::WriteDouble(double value) {
  uint64 bits;
  // Copies the bit pattern rather than converting the number, so -0.0 and NaN payloads survive the
  // round trip.
  std::memcpy(&bits, &value, sizeof bits);
  return AppendLittleEndian(m_buffer, bits);
}

// Exactly 0 or 1 is written, since ReadBool refuses other bytes.
bool kivBufferDataSink::WriteBool(bool value) { return AppendLittleEndian(m_buffer, static_cast<uint8>(value ? 1 : 0)); }

bool kivBufferDataSink::WriteString(const char* text, int length) {
  // Null and the empty string look the same on the wire: a zero length and no bytes.
  if (text == nullptr) return WriteUInt32(0);
  const size_t size = length < 0 ? std::strlen(text) : static_cast<size_t>(length);
  // The first test keeps the subtraction in the second from wrapping, so their order matters.
  if (size > std::numeric_limits<uint32>::max() - sizeof(uint32) ||
      m_buffer.size() > std::numeric_limits<uint32>::max() - sizeof(uint32) - size) {
    return false;
  }
  // A string with a NUL inside would be refused by every reader.
  if (length > 0 && std::memchr(text, '\0', size) != nullptr) {
    kivSetLastError(1, "kiv", kivDataMalformed, "string");
    return false;
  }
  // Length and bytes grow the buffer once.
  const uint32 n = static_cast<uint32>(size);
  const size_t at = m_buffer.size();
  // The pointer is taken after the resize, which may move the storage. "hi" is stored as 02 00 00
  // 00 68 69.
  m_buffer.resize(at + sizeof(uint32) + n);
  uint8* p = m_buffer.data() + at;
  for (size_t i = 0; i < sizeof(uint32); ++i) p[i] = static_cast<uint8>(n >> (8 * i));
  if (n != 0) std::memcpy(p + sizeof(uint32), text, n);
  return true;
}

// ---- kivBufferDataSource --------------------------------------------------

bool kivBufferDataSource::QueryInterface(const char* name, void** out) {
  return QueryDataInterface(static_cast<IKIVDataSource*>(this), "IKIVDataSource", name, out);
}

// Records a truncation under the given field name and returns false, so that readers can return it
// directly. The position is not touched: a failed read leaves m_pos at the start of its field.
bool kivBufferDataSource::Fail(const char* what) {
  kivSetLastError(1, "kiv", kivDataTruncated, what);
  return false;
}

bool kivBufferDataSource::Read(void* data, uint32 size) {
  // m_pos never passes m_size, so the difference cannot wrap, even for a huge size.
  if (size > m_size - m_pos) return Fail("bytes");
  if (size == 0) return true;
  if (data == nullptr) return false;
  std::memcpy(data, m_data + m_pos, size);
  m_pos += size;
  return true;
}

// Defines one fixed-size reader. `stored` is the unsigned wire type and `type` the caller's: FE FF
// FF FF loads as 4294967294 and is cast to int32 -2. On failure neither value nor m_pos changes.
#define KIV_READ_LE(method, type, stored, field)                         \
  bool kivBufferDataSource::method(type& value) {                        \
    if (m_size - m_pos < sizeof(stored)) return Fail(field);             \
    value = static_cast<type>(LoadLittleEndian<stored>(m_data + m_pos)); \
    m_pos += sizeof(stored);                                             \
    return true;                                                         \
  }

KIV_READ_LE(ReadUInt8, uint8, uint8, "u8")
KIV_READ_LE(ReadUInt16, uint16, uint16, "u16")
KIV_READ_LE(ReadUInt32, uint32, uint32, "u32")
KIV_READ_LE(ReadUInt64, uint64, uint64, "u64")
KIV_READ_LE(ReadInt32, int32, uint32, "i32")
KIV_READ_LE(ReadInt64, int64, uint64, "i64")

#undef KIV_READ_LE

bool kivBufferDataSource::ReadDouble(double& value) {
  if (m_size - m_pos < sizeof(uint64)) return Fail("f64");
  const uint64 bits = LoadLittleEndian<uint64>(m_data + m_pos);
  std::memcpy(&value, &bits, sizeof value);
  m_pos += sizeof(uint64);
  return true;
}

bool kivBufferDataSource::ReadBool(bool& value) {
  if (m_pos == m_size) return Fail("bool");
  const uint8 byte = m_data[m_pos];
  // A byte other than 0 or 1 is malformed rather than truncated, and is not consumed.
  if (byte > 1) {
    kivSetLastError(1, "kiv", kivDataMalformed, "bool");
    return false;
  }
  value = byte == 1;
  ++m_pos;
  return true;
}

bool kivBufferDataSource::ReadString(kivString& text) {
  if (m_size - m_pos < sizeof(uint32)) return Fail("string");
  const uint32 n = LoadLittleEndian<uint32>(m_data + m_pos);
  // The length is checked against what is there before anything is sized
  // from it, so a forged length never drives an allocation.
  if (n > m_size - m_pos - sizeof(uint32)) return Fail("string");
  const char* bytes = reinterpret_cast<const char*>(m_data + m_pos + sizeof(uint32));
  // Text is also handled as NUL-terminated, and the variant's packs use NUL as their separator, so
  // one inside the text is refused.
  if (n != 0 && std::memchr(bytes, '\0', n) != nullptr) {
    kivSetLastError(1, "kiv", kivDataMalformed, "string");
    return false;
  }
  text.Set(std::string_view(bytes, n));
  // Moved last, so the length is not consumed if any step above fails or throws.
  m_pos += sizeof(uint32) + n;
  return true;
}

// Replaces the reader's general field name with the caller's more exact one, keeping the kind of
// failure. After ReadBool meets a byte 2, the record is malformed "bool"; calling this with
// "variant.bool" makes it malformed "variant.bool". Whatever is not a malformed error of this
// module is recorded as truncated.
bool kivDataFieldFailed(const char* field) {
  uint32 code = kivDataTruncated;
  IKIVErrorMessage* error = nullptr;
  if (kivGetLastError(&error)) {
    kivString module;
    error->GetModule(module);
    if (module == "kiv" && error->GetErrorCode() == kivDataMalformed) code = kivDataMalformed;
    // kivGetLastError handed over a reference, which is given back before the new error is set.
    error->Release();
  }
  kivSetLastError(1, "kiv", code, field);
  return false;
}

// For a value that was read in full but is not acceptable, such as an unknown variant tag.
bool kivDataFieldMalformed(const char* field) {
  kivSetLastError(1, "kiv", kivDataMalformed, field);
  return false;
}
