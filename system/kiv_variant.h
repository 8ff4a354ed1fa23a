// Variants (IKIVVariant) and string packs (IKIVStringPack).
//
// A variant holds one value of the types of kivVariantType; the numbers are
// the wire tags. WriteTo/ReadFrom use the wire encoding: u8 tag + payload.
// A variant is a reference-counted component; it is not locked, so one that
// has been handed to the daemon (queued) must not be changed any more.
#pragma once

#include "system/kiv_component.h"
#include "system/kiv_data.h"
#include "system/kiv_string.h"
#include "system/kiv_types.h"

enum kivVariantType : uint8 {
  kivVariantEmpty = 0,
  kivVariantBool = 1,
  kivVariantInteger = 2,
  kivVariantUnsigned = 3,
  kivVariantDouble = 4,
  kivVariantString = 5,
  kivVariantStringMsg = 6,
  kivVariantStringPack = 7,
  kivVariantStringPackMsg = 8,
};

class IKIVStringPack : public IKIVInterface {
 public:
  virtual uint32 GetCount() = 0;                                     // slot 3
  virtual bool GetString(uint32 index, kivString& text) = 0;         // slot 4
  virtual void Append(const char* text) = 0;                         // slot 5
  virtual void Empty() = 0;                                          // slot 6

 protected:
  ~IKIVStringPack() = default;
};

class IKIVVariant : public IKIVInterface {
 public:
  virtual kivVariantType GetType() = 0;                              // slot 3
  virtual bool WriteTo(IKIVDataSink* sink) = 0;                      // slot 4
  // Replaces the value with the one read; false (value emptied, last error
  // set) on malformed input.
  virtual bool ReadFrom(IKIVDataSource* source) = 0;                 // slot 5
  virtual void SetEmpty() = 0;                                       // slot 6
  // Copies the value of `other` (null empties).
  virtual bool Assign(IKIVVariant* other) = 0;                       // slot 7
  virtual bool SetInteger(int64 value) = 0;                          // slot 8
  virtual bool SetUnsigned(uint64 value) = 0;                        // slot 9
  // `length` negative: up to the NUL. Null text stores the empty string.
  virtual bool SetString(const char* text, int length) = 0;          // slot 10
  virtual bool SetDouble(double value) = 0;                          // slot 11
  // The Get operations return false when the variant holds another type.
  virtual bool GetInteger(int64& value) = 0;                         // slot 12
  virtual bool GetUnsigned(uint64& value) = 0;                       // slot 13
  virtual bool GetDouble(double& value) = 0;                         // slot 14
  virtual bool SetBool(bool value) = 0;                              // slot 15
  // Copies the strings of `pack` (null stores an empty pack).
  virtual bool SetStringPack(IKIVStringPack* pack) = 0;              // slot 16
  virtual bool GetBool(bool& value) = 0;                             // slot 17
  virtual bool SetStringMsg(const char* text, uint32 message) = 0;   // slot 18
  virtual bool SetStringPackMsg(const char* text, uint32 message) = 0;  // slot 19
  // The text of a string, message string or string-pack message.
  virtual bool GetString(kivString& text) = 0;                       // slot 20
  // The message number of a message string or string-pack message.
  virtual bool GetMessage(uint32& message) = 0;                      // slot 21
  // A new pack with the strings of a string pack.
  virtual bool GetStringPack(IKIVStringPack** out) = 0;              // slot 22
  // Same type and same value (doubles compare bit for bit).
  virtual bool Equals(IKIVVariant* other) = 0;                       // slot 23
  // A human-readable form: numbers in decimal, strings as they are, packs
  // as comma-separated strings, messages as "#message text".
  virtual void Format(kivString& text) = 0;                          // slot 24

 protected:
  ~IKIVVariant() = default;
};

KIV_API bool create_IKIVVariant(IKIVVariant** out);

// The wire encoding of a variant stored straight into memory, for encoders
// that size a whole packet before writing it: the bytes WriteTo would write,
// without a sink. For a variant of the framework's own class (what
// create_IKIVVariant makes) other than a string pack, the size of that
// encoding; -1 for any other (encode it with WriteTo); -2 for one that
// cannot be encoded (a string with a NUL inside; the last error is set).
KIV_API int64 kivVariantEncodedSize(IKIVVariant* value);
// Stores that encoding at `out`. REQUIRES: kivVariantEncodedSize(value) was
// not negative, that many bytes at `out`, and `value` unchanged since.
KIV_API void kivVariantStoreEncoded(IKIVVariant* value, uint8* out);
KIV_API bool create_IKIVStringPack(IKIVStringPack** out);
