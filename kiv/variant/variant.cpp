// The variant component: one value of the nine wire types, its wire
// encoding, comparison and a human-readable form.
//
// Storage is one tag, one 8-byte union and one string. The string holds the
// text of string and message types; for a string pack it holds every string
// followed by a NUL (wire strings never contain one), and the union holds
// the count, so a pack costs no allocation beyond its bytes.
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <new>
#include <string_view>
#include <typeinfo>

#include "system/kiv_error.h"
#include "system/kiv_variant.h"

namespace {

// Length of the text up to its first NUL, or `length` if that comes first: "ab\0cd" with length 5
// gives 2. A negative length means NUL-terminated. With a length given, strnlen stays within it,
// so the text then needs no terminator.
size_t BoundedLength(const char* text, int length) {
  if (text == nullptr) return 0;
  if (length < 0) return std::strlen(text);
  return strnlen(text, static_cast<size_t>(length));
}

// type_ decides which member of value_ counts and what text_ means, so the three have to change
// together. Adding a type means touching Assign's foreign path, Equals, Format, ReadFrom and the
// encoders WriteTo, EncodedSize and StoreEncoded, which must agree byte for byte.
class Variant final : public kivComponent, public IKIVVariant {
 public:
  Variant() {
    x_SetInterface("IKIVInterface", static_cast<IKIVVariant*>(this), nullptr);
    x_SetInterface("IKIVVariant", static_cast<IKIVVariant*>(this), nullptr);
    value_.u = 0;
  }

  KIV_COMPONENT_FORWARDING

  kivVariantType GetType() override { return type_; }

  // The scalar setters start here: it drops old text and zeroes all 8 bytes of the union, so that
  // a narrow member such as the bool leaves no remains of an earlier value beside it.
  void SetEmpty() override {
    type_ = kivVariantEmpty;
    value_.u = 0;
    text_.Empty();
  }

  bool SetBool(bool value) override {
    SetEmpty();
    type_ = kivVariantBool;
    value_.b = value;
    return true;
  }

  bool SetInteger(int64 value) override {
    SetEmpty();
    type_ = kivVariantInteger;
    value_.i = value;
    return true;
  }

  bool SetUnsigned(uint64 value) override {
    SetEmpty();
    type_ = kivVariantUnsigned;
    value_.u = value;
    return true;
  }

  bool SetDouble(double value) override {
    SetEmpty();
    type_ = kivVariantDouble;
    value_.d = value;
    return true;
  }

  // Text stops at a NUL even inside `length`: a string never holds one.
  bool SetString(const char* text, int length) override {
    return SetText(kivVariantString, 0, text, length);
  }

  bool SetStringMsg(const char* text, uint32 message) override {
    return SetText(kivVariantStringMsg, message, text, -1);
  }

  bool SetStringPackMsg(const char* text, uint32 message) override {
    return SetText(kivVariantStringPackMsg, message, text, -1);
  }

  // Joins the strings into a local buffer first and changes the variant only once that has worked.
  // The strings "ab" and "" become "ab\0\0" with count 2. A null pack gives a pack of no strings,
  // not an empty variant.
  bool SetStringPack(IKIVStringPack* pack) override {
    std::string joined;
    uint32 count = 0;
    try {
      if (pack != nullptr) {
        count = pack->GetCount();
        kivString item;
        for (uint32 i = 0; i < count; ++i) {
          // A string that cannot be fetched is kept as an empty one, so the stored count still
          // matches the number of NULs.
          if (!pack->GetString(i, item)) item.Empty();
          joined.append(item.c_str(), std::strlen(item.c_str()));
          joined.push_back('\0');
        }
      }
    } catch (const std::bad_alloc&) {
      SetEmpty();
      return false;
    }
    type_ = kivVariantStringPack;
    value_.u = 0;
    value_.n = count;
    // Swapping cannot throw, so nothing can fail once the type has been set.
    text_.str().swap(joined);
    return true;
  }

  bool GetBool(bool& value) override {
    // Getters do not convert between types: an unsigned 5 is not readable as an integer. On a
    // mismatch the caller's value stays as it was.
    if (type_ != kivVariantBool) return false;
    value = value_.b;
    return true;
  }

  bool GetInteger(int64& value) override {
    if (type_ != kivVariantInteger) return false;
    value = value_.i;
    return true;
  }

  bool GetUnsigned(uint64& value) override {
    if (type_ != kivVariantUnsigned) return false;
    value = value_.u;
    return true;
  }

  bool GetDouble(double& value) override {
    if (type_ != kivVariantDouble) return false;
    value = value_.d;
    return true;
  }

  bool GetString(kivString& text) override {
    // A pack is refused here even though it uses text_, because its joined form with NULs is
    // internal.
    if (!HasText()) return false;
    text = text_;
    return true;
  }

  bool GetMessage(uint32& message) override {
    if (type_ != kivVariantStringMsg && type_ != kivVariantStringPackMsg) return false;
    message = value_.n;
    return true;
  }

  bool GetStringPack(IKIVStringPack** out) override {
    if (out == nullptr) return false;
    *out = nullptr;
    if (type_ != kivVariantStringPack) return false;
    IKIVStringPack* pack = nullptr;
    if (!create_IKIVStringPack(&pack)) return false;
    // Each stored string is followed by its NUL, so it can be passed as is.
    ForEachPackString([pack](std::string_view s) { pack->Append(s.data()); });
    *out = pack;
    // The caller now holds the new pack and releases it, as AssignForeign does.
    return true;
  }

  bool Assign(IKIVVariant* other) override;
  bool Equals(IKIVVariant* other) override;
  void Format(kivString& text) override;
  bool WriteTo(IKIVDataSink* sink) override;
  // WriteTo's encoding without a sink (kivVariantEncodedSize).
  int64 EncodedSize() const;
  // Writes exactly EncodedSize() bytes, so out must have that much room. Call it only after
  // EncodedSize has given a positive size.
  void StoreEncoded(uint8* out) const;
  bool ReadFrom(IKIVDataSource* source) override;

 private:
  // True for the types whose text_ is one plain string; a pack is left out.
  bool HasText() const {
    return type_ == kivVariantString || type_ == kivVariantStringMsg || type_ == kivVariantStringPackMsg;
  }

  // Sets the text first because only that can run out of memory; type and number follow once it
  // has succeeded. A failure leaves the variant empty, not with its old value.
  bool SetText(kivVariantType type, uint32 message, const char* text, int length) {
    try {
      text_.Set(std::string_view(text == nullptr ? "" : text, BoundedLength(text, length)));
    } catch (const std::bad_alloc&) {
      SetEmpty();
      return false;
    }
    type_ = type;
    // Clears the whole union, since n covers only 4 of its 8 bytes.
    value_.u = 0;
    value_.n = message;
    return true;
  }

  // Calls f with each string of a pack, in order. The views point into text_, so f must not change
  // this variant, and each one is followed by its NUL. "a\0\0b\0" with count 3 gives "a", "" and
  // "b", starting at 0, 2 and 3.
  template <typename F>
  void ForEachPackString(F&& f) const {
    const std::string& all = text_.str();
    size_t start = 0;
    // Bounded by the count and by the bytes, so a disagreement between them ends the walk instead
    // of reading past the end.
    for (uint32 i = 0; i < value_.n && start < all.size(); ++i) {
      const size_t end = all.find('\0', start);
      if (end == std::string::npos) break;
      f(std::string_view(all).substr(start, end - start));
      start = end + 1;
    }
  }

  bool ReadPack(IKIVDataSource* source);
  bool EqualsForeign(IKIVVariant* other);
  bool AssignForeign(IKIVVariant* other);

  kivVariantType type_ = kivVariantEmpty;
  union {
    bool b;
    int64 i;
    uint64 u;
    double d;
    uint32 n;  // message number, or the count of a string pack
  } value_;
  kivString text_;
};

// A null source empties this variant and counts as success. Another Variant is copied member by
// member; any other implementation goes through its getters.
bool Variant::Assign(IKIVVariant* other) {
  if (other == this) return true;
  if (other == nullptr) {
    SetEmpty();
    return true;
  }
  auto* same = dynamic_cast<Variant*>(other);
  if (same == nullptr) return AssignForeign(other);
  try {
    // The text goes first, being the step that can throw. Type and value are plain copies, so they
    // never describe a text that failed to arrive.
    text_ = same->text_;
  } catch (const std::bad_alloc&) {
    SetEmpty();
    return false;
  }
  type_ = same->type_;
  value_ = same->value_;
  return true;
}

// Copies a variant of another implementation through its interface.
bool Variant::AssignForeign(IKIVVariant* other) {
  kivString text;
  uint32 message = 0;
  switch (other->GetType()) {
    case kivVariantEmpty:
      SetEmpty();
      return true;
    case kivVariantBool: {
      bool v = false;
      // If the getter fails, the setter is not called and this variant keeps its old value. The
      // other cases follow the same pattern.
      return other->GetBool(v) && SetBool(v);
    }
    case kivVariantInteger: {
      int64 v = 0;
      return other->GetInteger(v) && SetInteger(v);
    }
    case kivVariantUnsigned: {
      uint64 v = 0;
      return other->GetUnsigned(v) && SetUnsigned(v);
    }
    case kivVariantDouble: {
      double v = 0;
      return other->GetDouble(v) && SetDouble(v);
    }
    case kivVariantString:
      return other->GetString(text) && SetString(text.c_str(), -1);
    case kivVariantStringMsg:
      return other->GetString(text) && other->GetMessage(message) && SetStringMsg(text.c_str(), message);
    case kivVariantStringPackMsg:
      return other->GetString(text) && other->GetMessage(message) &&
             SetStringPackMsg(text.c_str(), message);
    case kivVariantStringPack: {
      IKIVStringPack* pack = nullptr;
      if (!other->GetStringPack(&pack)) return false;
      const bool ok = SetStringPack(pack);
      // GetStringPack gave out a reference. SetStringPack has copied the strings by now, so it is
      // dropped whether or not that worked.
      pack->Release();
      return ok;
    }
  }
  // A type number outside the known ones ends here: the variant becomes empty and the call fails.
  SetEmpty();
  return false;
}

bool Variant::Equals(IKIVVariant* other) {
  if (other == nullptr) return false;
  if (other == this) return true;
  // The cast succeeds only for this class, whose members can then be compared directly.
  auto* same = dynamic_cast<Variant*>(other);
  if (same == nullptr) return EqualsForeign(other);
  if (type_ != same->type_) return false;
  switch (type_) {
    case kivVariantEmpty:
      return true;
    case kivVariantBool:
      return value_.b == same->value_.b;
    case kivVariantInteger:
    case kivVariantUnsigned:
    case kivVariantDouble:  // bit for bit: NaN equals the same NaN, 0.0 differs from -0.0
      // One comparison serves all three types because each fills the full 8 bytes.
      return value_.u == same->value_.u;
    case kivVariantString:
      return text_ == same->text_;
    case kivVariantStringMsg:
    case kivVariantStringPack:
    case kivVariantStringPackMsg:
      // n is the message number for the two message types and the count for a pack.
      return value_.n == same->value_.n && text_ == same->text_;
  }
  return false;
}

// Copies the other variant into a local one and compares again, this time between two objects of
// this class, so Equals does not come back here. A variant that cannot be copied counts as
// different.
bool Variant::EqualsForeign(IKIVVariant* other) {
  Variant copy;
  if (!copy.AssignForeign(other)) return false;
  const bool equal = Equals(&copy);
  return equal;
}

void Variant::Format(kivString& text) {
  text.Empty();
  switch (type_) {
    case kivVariantEmpty:
      return;
    case kivVariantBool:
      text = value_.b ? "true" : "false";
      return;
    case kivVariantInteger:
      text.Printf("%" PRId64, value_.i);
      return;
    case kivVariantUnsigned:
      text.Printf("%" PRIu64, value_.u);
      return;
    case kivVariantDouble: {
      // The shortest form that reads back as the same double.
      char buffer[64];
      // to_chars ignores the locale and writes no terminator, hence the length taken from
      // result.ptr. The shortest form of a double needs at most 24 characters, so the buffer
      // suffices.
      const auto result = std::to_chars(buffer, buffer + sizeof buffer, value_.d);
      text.Set(std::string_view(buffer, static_cast<size_t>(result.ptr - buffer)));
      return;
    }
    case kivVariantString:
      text = text_;
      return;
    case kivVariantStringMsg:
    case kivVariantStringPackMsg:
      // Message 7 with text "disk full" reads "#7 disk full".
      text.Printf("#%u %s", value_.n, text_.c_str());
      return;
    case kivVariantStringPack: {
      bool first = true;
      ForEachPackString([&](std::string_view s) {
        // Commas inside a string are not escaped: the pack "a,b" and the pack "a", "b" both read
        // a,b. The result is for people and cannot be split back reliably.
        if (!first) text.AppendChar(',');
        first = false;
        text.AppendString(s);
      });
      return;
    }
  }
}

// Writes a one-byte tag followed by the value, the layout that ReadFrom expects. Nothing is taken
// back on failure, so a sink that refuses a later field may already hold the tag.
bool Variant::WriteTo(IKIVDataSink* sink) {
  if (sink == nullptr) return false;
  if (!sink->WriteUInt8(type_)) return false;
  switch (type_) {
    case kivVariantEmpty:
      return true;
    case kivVariantBool:
      return sink->WriteBool(value_.b);
    case kivVariantInteger:
      return sink->WriteInt64(value_.i);
    case kivVariantUnsigned:
      return sink->WriteUInt64(value_.u);
    case kivVariantDouble:
      return sink->WriteDouble(value_.d);
    case kivVariantString:
      // The true length is passed instead of -1, so that the sink can see a NUL inside the text
      // and refuse it rather than cut the text short.
      return sink->WriteString(text_.c_str(), static_cast<int>(text_.GetLength()));
    case kivVariantStringMsg:
    case kivVariantStringPackMsg:
      return sink->WriteUInt32(value_.n) &&
             sink->WriteString(text_.c_str(), static_cast<int>(text_.GetLength()));
    case kivVariantStringPack: {
      if (!sink->WriteUInt32(value_.n)) return false;
      bool ok = true;
      ForEachPackString([&](std::string_view s) {
        // The walk cannot be stopped from in here, so after the first failure the remaining
        // strings are merely skipped.
        ok = ok && sink->WriteString(s.data(), static_cast<int>(s.size()));
      });
      return ok;
    }
  }
  return false;
}

// Counts the tag plus the value: 1 + 1 for a bool, 1 + 8 for the numbers. Negative results are not
// sizes: -1 means that none is worked out here, as for a pack, and -2 that the text cannot be
// encoded.
int64 Variant::EncodedSize() const {
  switch (type_) {
    case kivVariantEmpty:
      return 1;
    case kivVariantBool:
      return 2;
    case kivVariantInteger:
    case kivVariantUnsigned:
    case kivVariantDouble:
      return 9;
    case kivVariantString:
    case kivVariantStringMsg:
    case kivVariantStringPackMsg: {
      const size_t n = text_.GetLength();
      // What the sink refuses: text that no field can carry or with a NUL.
      if (n > std::numeric_limits<int>::max()) return -2;
      if (n != 0 && std::memchr(text_.c_str(), '\0', n) != nullptr) {
        kivSetLastError(1, "kiv", kivDataMalformed, "string");
        return -2;
      }
      // Tag, message number if there is one, length, then bytes: "abc" takes 1 + 0 + 4 + 3 = 8 as
      // a string and 1 + 4 + 4 + 3 = 12 with a message.
      return static_cast<int64>(1 + (type_ == kivVariantString ? 0 : 4) + 4 + n);
    }
    case kivVariantStringPack:
      return -1;
  }
  return -1;
}

namespace {

// Stores the low `bytes` bytes of value, lowest first, and returns the position after them so that
// calls can be chained. There is no check on the room at p.
uint8* StoreLittleEndian(uint8* p, uint64 value, size_t bytes) {
  for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8>(value >> (8 * i));
  return p + bytes;
}

}  // namespace

void Variant::StoreEncoded(uint8* out) const {
  *out++ = type_;
  switch (type_) {
    case kivVariantEmpty:
    // The tag is already stored, and for an empty variant that is everything. EncodedSize gives no
    // size for a pack, whose strings are encoded by WriteTo.
    case kivVariantStringPack:
      return;
    case kivVariantBool:
      *out = value_.b ? 1 : 0;
      return;
    case kivVariantInteger:
      StoreLittleEndian(out, static_cast<uint64>(value_.i), 8);
      return;
    case kivVariantUnsigned:
      StoreLittleEndian(out, value_.u, 8);
      return;
    case kivVariantDouble: {
      uint64 bits;
      std::memcpy(&bits, &value_.d, sizeof bits);
      StoreLittleEndian(out, bits, 8);
      return;
    }
    case kivVariantStringMsg:
    case kivVariantStringPackMsg:
      out = StoreLittleEndian(out, value_.n, 4);
      // After its number, a message is laid out just like a string: length, then bytes.
      [[fallthrough]];
    case kivVariantString: {
      const size_t n = text_.GetLength();
      out = StoreLittleEndian(out, n, 4);
      if (n != 0) std::memcpy(out, text_.c_str(), n);
      return;
    }
  }
}

// Replaces this variant with one decoded from the source. The old value is dropped at once, even
// if reading then fails. type_ stays empty until the value has arrived in full, and each failure
// is recorded under a "variant." field name.
bool Variant::ReadFrom(IKIVDataSource* source) {
  SetEmpty();
  if (source == nullptr) return false;
  uint8 tag = 0;
  if (!source->ReadUInt8(tag)) return kivDataFieldFailed("variant.tag");
  bool ok = true;
  const char* field = nullptr;
  try {
    switch (tag) {
      case kivVariantEmpty:
        // Already emptied above, and this type has nothing after its tag.
        return true;
      case kivVariantBool:
        ok = source->ReadBool(value_.b);
        field = "variant.bool";
        break;
      case kivVariantInteger:
        ok = source->ReadInt64(value_.i);
        field = "variant.integer";
        break;
      case kivVariantUnsigned:
        ok = source->ReadUInt64(value_.u);
        field = "variant.unsigned";
        break;
      case kivVariantDouble:
        ok = source->ReadDouble(value_.d);
        field = "variant.double";
        break;
      case kivVariantString:
        ok = source->ReadString(text_);
        field = "variant.string";
        break;
      case kivVariantStringMsg:
      case kivVariantStringPackMsg:
        field = "variant.message";
        ok = source->ReadUInt32(value_.n);
        // The text follows the number on the wire, so it is read only if the number was there; the
        // field name tells which of the two failed.
        if (ok) {
          field = "variant.text";
          ok = source->ReadString(text_);
        }
        break;
      case kivVariantStringPack:
        return ReadPack(source);
      default:
        return kivDataFieldMalformed("variant.tag");
    }
  } catch (const std::bad_alloc&) {
    ok = false;
  }
  if (!ok) {
    // A reader may have filled part of the value, for instance the message number before its text
    // failed. Clearing it keeps an empty variant truly empty.
    SetEmpty();
    return kivDataFieldFailed(field);
  }
  // The cast is sound because the switch lets only known tags get this far.
  type_ = static_cast<kivVariantType>(tag);
  return true;
}

// Relies on ReadFrom having emptied the variant. Everything is read into locals, so each early
// return leaves it empty.
bool Variant::ReadPack(IKIVDataSource* source) {
  uint32 count = 0;
  if (!source->ReadUInt32(count)) return kivDataFieldFailed("variant.count");
  // Each string takes at least its 4-byte length, so a count the rest of the
  // data cannot hold is refused before anything is read or reserved.
  if (count > source->GetRemaining() / sizeof(uint32)) return kivDataFieldMalformed("variant.count");
  std::string joined;
  kivString item;
  try {
    for (uint32 i = 0; i < count; ++i) {
      if (!source->ReadString(item)) return kivDataFieldFailed("variant.pack");
      joined.append(item.c_str(), item.GetLength());
      // Same layout as in SetStringPack, so packs that were read and packs that were set can be
      // compared and walked alike.
      joined.push_back('\0');
    }
  } catch (const std::bad_alloc&) {
    return kivDataFieldFailed("variant.pack");
  }
  type_ = kivVariantStringPack;
  value_.n = count;
  text_.str().swap(joined);
  return true;
}

}  // namespace

bool create_IKIVVariant(IKIVVariant** out) {
  if (out == nullptr) return false;
  *out = new (std::nothrow) Variant;
  return *out != nullptr;
}

int64 kivVariantEncodedSize(IKIVVariant* value) {
  // The framework's own class is told apart by its type alone (a final
  // class: no cast to search for).
  if (value == nullptr || typeid(*value) != typeid(Variant)) return -1;
  // The exact type was checked above, so a static cast is enough.
  return static_cast<const Variant*>(value)->EncodedSize();
}

// The cast is unchecked: value must be one for which kivVariantEncodedSize returned a positive
// size, unchanged since, and out must have room for that many bytes.
void kivVariantStoreEncoded(IKIVVariant* value, uint8* out) { static_cast<const Variant*>(value)->StoreEncoded(out); }
