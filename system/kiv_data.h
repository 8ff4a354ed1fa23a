// Data sinks and sources: the little-endian encoding of the wire protocol
// (u8, u32, u64, i64, f64, and string = u32 length + bytes, no NUL inside).
//
// A source never trusts a length: a read past the end, or a malformed field,
// fails with the thread's last error set (class 1, module "kiv", code 7 for a
// field cut short, 8 for a malformed one, the field as argument) and consumes
// nothing: the position stays where it was. Sinks and sources are not
// thread-safe; use one per thread.
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"
#include "system/kiv_vector.h"

class IKIVDataSink : public IKIVInterface {
 public:
  virtual bool Write(const void* data, uint32 size) = 0;             // slot 3
  virtual bool WriteUInt8(uint8 value) = 0;                          // slot 4
  virtual bool WriteUInt16(uint16 value) = 0;                        // slot 5
  virtual bool WriteUInt32(uint32 value) = 0;                        // slot 6
  virtual bool WriteUInt64(uint64 value) = 0;                        // slot 7
  virtual bool WriteInt32(int32 value) = 0;                          // slot 8
  virtual bool WriteInt64(int64 value) = 0;                          // slot 9
  virtual bool WriteDouble(double value) = 0;                        // slot 10
  virtual bool WriteBool(bool value) = 0;                            // slot 11
  // `length` negative: up to the terminating NUL. Null text writes the
  // empty string; a NUL inside `length` bytes is refused (code 8).
  virtual bool WriteString(const char* text, int length) = 0;        // slot 12

 protected:
  ~IKIVDataSink() = default;
};

class IKIVDataSource : public IKIVInterface {
 public:
  virtual bool Read(void* data, uint32 size) = 0;                    // slot 3
  virtual bool ReadUInt8(uint8& value) = 0;                          // slot 4
  virtual bool ReadUInt16(uint16& value) = 0;                        // slot 5
  virtual bool ReadUInt32(uint32& value) = 0;                        // slot 6
  virtual bool ReadUInt64(uint64& value) = 0;                        // slot 7
  virtual bool ReadInt32(int32& value) = 0;                          // slot 8
  virtual bool ReadInt64(int64& value) = 0;                          // slot 9
  virtual bool ReadDouble(double& value) = 0;                        // slot 10
  // Any byte other than 0 or 1 is malformed.
  virtual bool ReadBool(bool& value) = 0;                            // slot 11
  // A length past the end is truncated (code 7), a NUL inside malformed
  // (code 8); the length is checked before anything is allocated.
  virtual bool ReadString(kivString& text) = 0;                      // slot 12
  virtual uint32 GetRemaining() = 0;                                 // slot 13

 protected:
  ~IKIVDataSource() = default;
};

class IKIVMemoryDataSink : public IKIVInterface {
 public:
  virtual void Reset() = 0;                                          // slot 3
  // The sink's writing side; no new reference.
  virtual IKIVDataSink* GetDataSink() = 0;                           // slot 4
  virtual uint32 GetSize() = 0;                                      // slot 5
  virtual const uint8* GetPointer() = 0;                             // slot 6
  // Copies what was written into `block`.
  virtual void GetData(kivDataBlock& block) = 0;                     // slot 7

 protected:
  ~IKIVMemoryDataSink() = default;
};

// Error codes of a failed read (class 1, module "kiv"): a field cut short
// and a field whose bytes are not a valid encoding.
enum : uint32 {
  kivDataTruncated = 7,
  kivDataMalformed = 8,
};

// For decoders of composite values: names `field` in the last error of a
// read that failed, keeping whether the source found it cut short or
// malformed. Returns false.
KIV_API bool kivDataFieldFailed(const char* field);
// Records `field` as malformed. Returns false.
KIV_API bool kivDataFieldMalformed(const char* field);

// A new memory sink with one reference. `reuse` true takes a sink from a
// per-thread pool of released sinks (its buffer keeps its capacity), so that
// a sink per packet costs no allocation in the steady state. A sink may be
// released on any thread; it then joins that thread's pool. Pools are small,
// keep no oversized buffer, and are freed when their thread ends.
KIV_API bool kivCreateMemoryDataSink(bool reuse, IKIVMemoryDataSink** out);

// A source over bytes that the caller keeps alive; one reference.
KIV_API bool kivCreateMemoryDataSource(const void* data, uint32 size, IKIVDataSource** out);

// Stack-allocated sink and source for framework-internal hot paths. Their
// AddRef and Release do nothing: they live as long as their scope.
class KIV_API kivBufferDataSink final : public IKIVDataSink {
 public:
  explicit kivBufferDataSink(std::vector<uint8>& buffer) : m_buffer(buffer) {}
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char* name, void** out) override;
  bool Write(const void* data, uint32 size) override;
  bool WriteUInt8(uint8 value) override;
  bool WriteUInt16(uint16 value) override;
  bool WriteUInt32(uint32 value) override;
  bool WriteUInt64(uint64 value) override;
  bool WriteInt32(int32 value) override;
  bool WriteInt64(int64 value) override;
  bool WriteDouble(double value) override;
  bool WriteBool(bool value) override;
  bool WriteString(const char* text, int length) override;

 private:
  std::vector<uint8>& m_buffer;
};

class KIV_API kivBufferDataSource final : public IKIVDataSource {
 public:
  kivBufferDataSource(const void* data, uint32 size)
      : m_data(static_cast<const uint8*>(data)), m_size(size) {}
  uint32 AddRef() override { return 1; }
  uint32 Release() override { return 1; }
  bool QueryInterface(const char* name, void** out) override;
  bool Read(void* data, uint32 size) override;
  bool ReadUInt8(uint8& value) override;
  bool ReadUInt16(uint16& value) override;
  bool ReadUInt32(uint32& value) override;
  bool ReadUInt64(uint64& value) override;
  bool ReadInt32(int32& value) override;
  bool ReadInt64(int64& value) override;
  bool ReadDouble(double& value) override;
  bool ReadBool(bool& value) override;
  bool ReadString(kivString& text) override;
  uint32 GetRemaining() override { return m_size - m_pos; }

 private:
  bool Fail(const char* what);
  const uint8* m_data;
  uint32 m_size;
  uint32 m_pos = 0;
};
