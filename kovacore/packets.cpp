// The kova packet codec: encoders and decoders of the packet data of the
// kova-source, kova-viewer and kova-uplink endpoints.
#include "kovacore/packets.h"

#include <bit>
#include <cstring>
#include <limits>

#include "kiv/ipc/frame.h"
#include "system/kiv_data.h"
#include "system/kiv_error.h"
#include "system/kiv_ipc_client.h"
#include "system/kiv_variant.h"
#include "system/kova_cache.h"
#include "system/kova_alert.h"

namespace {

// Indexed by packet number, so the order has to follow kovaSourcePacket. Slot 0 is null because
// the numbering starts at 1; number 4, for example, finds "SetAttribute".
const char* const kSourcePacketNames[] = {
    nullptr,           "DeleteContainer", "CreateContainer",
    "DeleteAttribute", "SetAttribute",    "RaiseAlert",
    "SetDropAction_DeleteContainer", "SetDropAction_DeleteAttribute",
};

// Tells whether a text can travel as a string field: at most INT_MAX bytes and no NUL among them.
// A refusal also sets the thread's last error, so callers simply return false.
bool Encodable(std::string_view text) {
  // The empty test comes before memchr because an empty view may carry a null data pointer.
  if (text.size() <= static_cast<size_t>(std::numeric_limits<int>::max()) &&
      (text.empty() || std::memchr(text.data(), '\0', text.size()) == nullptr)) {
    return true;
  }
  kivSetLastError(1, "kiv", kivDataMalformed, "string");
  return false;
}

// Writes the length as four bytes, lowest first, then the text, and returns the position just past
// them so that calls can be nested to write consecutive fields. "abc" becomes 03 00 00 00 61 62 63
// and the result is p + 7. Nothing is checked here: the caller provides 4 + size bytes and a size
// that fits 32 bits.
uint8* StoreText(uint8* p, std::string_view text) {
  const uint32 n = static_cast<uint32>(text.size());
  p[0] = static_cast<uint8>(n);
  p[1] = static_cast<uint8>(n >> 8);
  p[2] = static_cast<uint8>(n >> 16);
  p[3] = static_cast<uint8>(n >> 24);
  if (n != 0) std::memcpy(p + 4, text.data(), n);
  return p + 4 + n;
}

// Appends `first` (and `second`, unless null) as string fields (u32
// length, bytes), growing `out` once: false, with nothing appended, for
// text with a NUL inside or longer than a field can carry.
bool PutText(std::vector<uint8>& out, std::string_view first, const std::string_view* second = nullptr) {
  // Both texts are checked before the buffer grows, so a bad second string cannot leave the first
  // one behind in `out`.
  if (!Encodable(first) || (second != nullptr && !Encodable(*second))) return false;
  const size_t at = out.size();
  // Path "ab" with name "c" adds 4 + 2 + 4 + 1 = 11 bytes. The start is kept as an offset because
  // resize may move the buffer.
  out.resize(at + 4 + first.size() + (second == nullptr ? 0 : 4 + second->size()));
  uint8* p = StoreText(out.data() + at, first);
  if (second != nullptr) StoreText(p, *second);
  return true;
}

// Runs `encode` on `out`; on failure `out` is left as it was.
template <typename Encode>
bool Append(std::vector<uint8>& out, Encode&& encode) {
  // Remembers the old size so that a failed encoder's partial output is cut off while packets
  // already in the buffer stay.
  const size_t mark = out.size();
  if (encode()) return true;
  out.resize(mark);
  return false;
}

// A source over `data`; false (frame too large) past what a source can span.
template <typename Decode>
bool DecodeBytes(std::span<const uint8> data, Decode&& decode) {
  // The source takes a 32-bit length; without this test the cast below would silently shorten
  // larger input.
  if (data.size() > std::numeric_limits<uint32>::max()) {
    kivSetLastError(1, "kiv", kivDataMalformed, "packet");
    return false;
  }
  // The source lives on this stack frame, so `decode` must not keep the pointer after it returns.
  kivBufferDataSource source(data.data(), static_cast<uint32>(data.size()));
  return decode(&source);
}

}  // namespace

// Accepts 1 to 7. Zero needs no separate slot lookup, and the notice number 8 (WriteRefused) is
// out of range and gives null.
const char* kovaSourcePacketName(uint32 number) {
  if (number == 0 || number >= sizeof(kSourcePacketNames) / sizeof(kSourcePacketNames[0])) return nullptr;
  return kSourcePacketNames[number];
}

bool kovaAppendPathPacket(std::vector<uint8>& out, std::string_view path) { return PutText(out, path); }

// Does no checking of its own: the caller reserves kovaSizePathPacket(path) bytes at `out`
// beforehand.
void kovaStorePathPacket(std::string_view path, uint8* out) { StoreText(out, path); }

bool kovaAppendPathNamePacket(std::vector<uint8>& out, std::string_view path, std::string_view name) {
  return PutText(out, path, &name);
}

namespace {

// The common case of the attribute packet: the whole packet sized first and
// `out` grown once. False, with nothing appended, when it cannot be encoded;
// `handled` false when the value needs its own WriteTo.
bool AppendSetAttributeSized(std::vector<uint8>& out, std::string_view path, std::string_view name,
                             IKIVVariant* value, bool& handled) {
  // Set first so that every early return except the one for a self-writing value counts as the
  // final answer, which the callers pass on without trying again.
  handled = true;
  // A null variant takes one byte, the type byte of the empty value.
  const int64 value_size = value == nullptr ? 1 : kivVariantEncodedSize(value);
  // A size of -2 is a final refusal, whereas other negative sizes send the caller to the value's
  // own WriteTo.
  if (value_size == -2) return false;
  if (value_size < 0) {
    handled = false;
    return false;
  }
  const size_t at = out.size();
  // The 8 covers the two 4-byte length prefixes. Path "a/b", name "x" and a null value give 8 + 3
  // + 1 + 1 = 13 bytes.
  out.resize(at + 8 + path.size() + name.size() + static_cast<size_t>(value_size));
  // The inner call stores the path and returns where the name begins; the outer one returns where
  // the value begins. kovaReadSetAttributePacket reads the fields in this same order.
  uint8* p = StoreText(StoreText(out.data() + at, path), name);
  if (value == nullptr) {
    *p = kivVariantEmpty;
  } else {
    kivVariantStoreEncoded(value, p);
  }
  return true;
}

}  // namespace

// Turns null pointers into empty strings and leaves the sizing to the overload for views.
bool kovaSizeSetAttributePacket(const char* path, const char* name, IKIVVariant* value, kovaSizedSetAttribute& out) {
  return kovaSizeSetAttributePacket(std::string_view(path == nullptr ? "" : path),
                                    std::string_view(name == nullptr ? "" : name), value, out);
}

// Records views and a plain pointer, not copies of the texts, so the strings and the value must
// outlive the later kovaStoreSetAttributePacket. On false `out.size` is not updated, although the
// other fields already are.
bool kovaSizeSetAttributePacket(std::string_view path, std::string_view name, IKIVVariant* value,
                                kovaSizedSetAttribute& out) {
  out.path = path;
  out.name = name;
  out.value = value;
  const int64 value_size = value == nullptr ? 1 : kivVariantEncodedSize(value);
  // Any negative size is refused here, without telling a self-writing value from one that cannot
  // be encoded; the caller learns which by falling back to kovaAppendSetAttributePacket.
  if (value_size < 0 || out.path.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      out.name.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return false;
  }
  out.size = 8 + out.path.size() + out.name.size() + static_cast<size_t>(value_size);
  return true;
}

// Encodes the value afresh rather than from a saved copy. If it changed after sizing, the bytes
// written could differ in number from `packet.size` and overrun the reserved space.
void kovaStoreSetAttributePacket(const kovaSizedSetAttribute& packet, uint8* out) {
  uint8* p = StoreText(StoreText(out, packet.path), packet.name);
  if (packet.value == nullptr) {
    *p = kivVariantEmpty;
  } else {
    kivVariantStoreEncoded(packet.value, p);
  }
}

// Skips the search for NULs that the view overload makes, since a length taken from a C string
// ends at the first one. Only the lengths still need a test.
bool kovaAppendSetAttributePacket(std::vector<uint8>& out, const char* path, const char* name, IKIVVariant* value) {
  const std::string_view p(path == nullptr ? "" : path);
  const std::string_view n(name == nullptr ? "" : name);
  if (p.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      n.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return kovaAppendSetAttributePacket(out, p, n, value);  // refused there
  }
  bool handled = false;
  const bool ok = AppendSetAttributeSized(out, p, n, value, handled);
  if (handled) return ok;
  // Reached only for a value that has to write itself; the view overload does that through
  // WriteTo.
  return kovaAppendSetAttributePacket(out, p, n, value);
}

bool kovaAppendSetAttributePacket(std::vector<uint8>& out, std::string_view path, std::string_view name,
                                  IKIVVariant* value) {
  // AppendSetAttributeSized does not look at the texts, so they have to pass here before it copies
  // them.
  if (!Encodable(path) || !Encodable(name)) return false;
  {
    bool handled = false;
    const bool ok = AppendSetAttributeSized(out, path, name, value, handled);
    if (handled) return ok;
  }
  // A variant of another implementation writes itself.
  return Append(out, [&] {
    // The strings are already in `out` when the value is written. If WriteTo then fails, the
    // surrounding Append removes them too, so no half packet remains.
    if (!PutText(out, path, &name)) return false;
    if (value == nullptr) {
      out.push_back(kivVariantEmpty);
      return true;
    }
    kivBufferDataSink sink(out);
    return value->WriteTo(&sink);
  });
}

namespace {

// Each byte passes through uint8 first, because a signed char such as 0xFF would otherwise extend
// its sign into the higher bits. The bytes 2C 01 00 00 give 300.
uint32 LoadU32(const char* p) {
  return uint32{static_cast<uint8>(p[0])} | uint32{static_cast<uint8>(p[1])} << 8 |
         uint32{static_cast<uint8>(p[2])} << 16 | uint32{static_cast<uint8>(p[3])} << 24;
}

// Little-endian fields, each one move.
static_assert(std::endian::native == std::endian::little, "fields are stored as the machine holds them");

// Uses memcpy because a field may start at any address: the texts before it have arbitrary
// lengths, so `p` is often unaligned.
uint8* StoreU32(uint8* p, uint32 v) {
  std::memcpy(p, &v, sizeof v);
  return p + 4;
}

uint8* StoreU64(uint8* p, uint64 v) {
  std::memcpy(p, &v, sizeof v);
  return p + 8;
}

// Copies `n` bytes: short texts (paths, names, values) without a call,
// in at most two overlapping moves that stay inside both ranges.
inline uint8* CopyText(uint8* out, const char* text, size_t n) {
  // For 11 bytes the first move covers 0 to 7 and the second 3 to 10; bytes 3 to 7 are written
  // twice with the same content.
  if (n >= 8 && n <= 16) {
    uint64 head, tail;
    std::memcpy(&head, text, 8);
    std::memcpy(&tail, text + n - 8, 8);
    std::memcpy(out, &head, 8);
    std::memcpy(out + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    // The same scheme with 4-byte moves: 5 bytes are copied as 0 to 3 and 1 to 4.
    uint32 head, tail;
    std::memcpy(&head, text, 4);
    std::memcpy(&tail, text + n - 4, 4);
    std::memcpy(out, &head, 4);
    std::memcpy(out + n - 4, &tail, 4);
  } else if (n != 0 && n < 4) {
    // Three stores cover each length from 1 to 3: the indices are 0, 0, 0 for one byte, 0, 1, 1
    // for two and 0, 1, 2 for three.
    out[0] = static_cast<uint8>(text[0]);
    out[n / 2] = static_cast<uint8>(text[n / 2]);
    out[n - 1] = static_cast<uint8>(text[n - 1]);
  } else {
    std::memcpy(out, text, n);
  }
  return out + n;
}

// A string field (u32 length, bytes).
inline uint8* StoreField(uint8* p, std::string_view text) {
  return CopyText(StoreU32(p, static_cast<uint32>(text.size())), text.data(), text.size());
}

// A pack's stored string as a variant filled from it holds it: up to a NUL.
std::string_view UpToNul(std::string_view text) {
  // "ab", a NUL and "cd" yield "ab"; a text without a NUL comes back whole.
  const void* nul = text.empty() ? nullptr : std::memchr(text.data(), '\0', text.size());
  return nul == nullptr ? text : text.substr(0, static_cast<const char*>(nul) - text.data());
}

// Calls `each(text)` for every string of a stored pack (u32 count, then
// per string u32 length, the bytes and a NUL); returns the count.
template <typename Each>
uint32 ForEachPackText(std::string_view pack, Each&& each) {
  // REQUIRES: a well-formed pack, with at least the 4-byte count. The walk trusts the stored count
  // and lengths and does not compare them with the size of the view.
  const uint32 count = LoadU32(pack.data());
  size_t pos = 4;
  for (uint32 i = 0; i < count; ++i) {
    const uint32 length = LoadU32(pack.data() + pos);
    each(UpToNul(pack.substr(pos + 4, length)));
    // Steps by the stored length, not by the possibly shortened text, plus one for the NUL. With
    // "hi" as the first string, its length is at 4, its bytes at 8 and 9, the NUL at 10, and the
    // next string starts at 11.
    pos += 4 + size_t{length} + 1;
  }
  return count;
}

}  // namespace

// Has to agree byte for byte with what kovaStoreSetAttributePacket writes after the name, since
// the buffer is reserved from this result.
size_t kovaDetail::EncodedTextValueSize(const kovaCacheAttribute& a) {
  switch (a.type) {
    case kivVariantString:
      // One type byte and a 4-byte length come before the text.
      return 5 + a.text.size();
    case kivVariantStringMsg:
    case kivVariantStringPackMsg:
      // As for a string, with the 4-byte message number in between.
      return 9 + a.text.size();
    case kivVariantStringPack: {
      // The type byte and the 4-byte count. The strings "hi" and "abc" then add 6 and 7, giving
      // 18; the stored NULs are not sent.
      size_t size = 5;
      ForEachPackText(a.text, [&](std::string_view item) { size += 4 + item.size(); });
      return size;
    }
    default:
      return 1;  // no other type is stored
  }
}

// REQUIRES: kovaSizeSetAttributePacket(path, a) bytes at `out`. Each case below must write exactly
// what that function counted for the type.
void kovaStoreSetAttributePacket(std::string_view path, const kovaCacheAttribute& a, uint8* out) {
  uint8* p = StoreField(StoreField(out, path), a.name);
  *p++ = a.type;
  switch (a.type) {
    case kivVariantEmpty:
      return;
    case kivVariantBool:
      *p = a.bits != 0 ? 1 : 0;
      return;
    case kivVariantInteger:
    case kivVariantUnsigned:
    case kivVariantDouble:
      // The three types share one path because `bits` already holds a double's bit pattern.
      StoreU64(p, a.bits);
      return;
    case kivVariantString:
      StoreField(p, a.text);
      return;
    case kivVariantStringMsg:
    case kivVariantStringPackMsg:
      StoreField(StoreU32(p, a.message), a.text);
      return;
    case kivVariantStringPack: {
      // The count is known only after the walk, so its four bytes are skipped first and filled in
      // last, while the lambda moves `p` on through the strings.
      uint8* count = p;
      p += 4;
      StoreU32(count, ForEachPackText(a.text, [&](std::string_view item) { p = StoreField(p, item); }));
      return;
    }
  }
  // `p` already stands past the type byte, so this replaces the unknown type with the empty one,
  // matching the single byte that EncodedTextValueSize counts for it.
  p[-1] = kivVariantEmpty;  // no other type is stored
}

void kovaAppendSetAttributePacket(std::vector<uint8>& out, std::string_view path, const kovaCacheAttribute& attribute) {
  const size_t at = out.size();
  out.resize(at + kovaSizeSetAttributePacket(path, attribute));
  kovaStoreSetAttributePacket(path, attribute, out.data() + at);
}

// The alert's size is not known beforehand, so it writes itself through a sink, and Append
// restores the buffer if that fails.
bool kovaAppendAlertPacket(std::vector<uint8>& out, IKOVAAlert* alert) {
  if (alert == nullptr) return false;
  return Append(out, [&] {
    kivBufferDataSink sink(out);
    return alert->WriteTo(&sink);
  });
}

bool kovaAppendSyncPacket(std::vector<uint8>& out, uint64 token) {
  const size_t at = out.size();
  out.resize(at + sizeof token);
  StoreU64(out.data() + at, token);
  return true;
}

bool kovaAppendWriteRefusedPacket(std::vector<uint8>& out, uint32 packet, uint32 unreported,
                                  IKIVErrorMessage* error) {
  // Tested before the buffer grows, which keeps `out` unchanged for a null error.
  if (error == nullptr) return false;
  const size_t at = out.size();
  out.resize(at + 2 * sizeof(uint32));
  // The packet number comes first and the unreported count second; the error record follows after
  // these 8 bytes.
  StoreU32(StoreU32(out.data() + at, packet), unreported);
  kiv::ipc::AppendErrorRecord(out, error);
  return true;
}

bool kovaReadPathPacket(IKIVDataSource* data, kivString& path) {
  return data != nullptr && data->ReadString(path);
}

// The && chain fixes the order of the fields on the wire. When the name fails to read, `path` may
// already have been replaced, so callers should use neither after false.
bool kovaReadPathNamePacket(IKIVDataSource* data, kivString& path, kivString& name) {
  return data != nullptr && data->ReadString(path) && data->ReadString(name);
}

bool kovaReadSetAttributePacket(IKIVDataSource* data, kivString& path, kivString& name, IKIVVariant* value) {
  if (data == nullptr || value == nullptr) return false;
  // Evaluation stops at the first field that fails, leaving later outputs untouched; the value is
  // last because it follows both strings in the packet.
  return data->ReadString(path) && data->ReadString(name) && value->ReadFrom(data);
}

bool kovaReadAlertPacket(IKIVDataSource* data, IKOVAAlert* alert) {
  if (data == nullptr || alert == nullptr) return false;
  return alert->ReadFrom(data);
}

bool kovaReadSyncPacket(IKIVDataSource* data, uint64& token) {
  return data != nullptr && data->ReadUInt64(token);
}

// The byte decoders wrap the span in a source and call the matching kovaRead function, so handlers
// and clients share one definition of each packet's layout.
bool kovaDecodePathPacket(std::span<const uint8> data, kivString& path) {
  return DecodeBytes(data, [&](IKIVDataSource* source) { return kovaReadPathPacket(source, path); });
}

bool kovaDecodePathNamePacket(std::span<const uint8> data, kivString& path, kivString& name) {
  return DecodeBytes(data, [&](IKIVDataSource* source) { return kovaReadPathNamePacket(source, path, name); });
}

bool kovaDecodeSetAttributePacket(std::span<const uint8> data, kivString& path, kivString& name,
                                  IKIVVariant* value) {
  return DecodeBytes(data, [&](IKIVDataSource* source) {
    return kovaReadSetAttributePacket(source, path, name, value);
  });
}

bool kovaDecodeAlertPacket(std::span<const uint8> data, IKOVAAlert* alert) {
  return DecodeBytes(data, [&](IKIVDataSource* source) { return kovaReadAlertPacket(source, alert); });
}

bool kovaDecodeSyncPacket(std::span<const uint8> data, uint64& token) {
  return DecodeBytes(data, [&](IKIVDataSource* source) { return kovaReadSyncPacket(source, token); });
}

bool kovaDecodeWriteRefusedPacket(std::span<const uint8> data, uint32& packet, uint32& unreported,
                                  kivIpcError& error) {
  // Cleared up front so that a packet too short for the two numbers does not leave an earlier
  // error in the result.
  error.Clear();
  if (data.size() < 2 * sizeof(uint32)) {
    kivSetLastError(1, "kiv", kivDataTruncated, "WriteRefused");
    return false;
  }
  // Both numbers are assigned before the error record is read, so they may be set even when the
  // function returns false.
  packet = LoadU32(reinterpret_cast<const char*>(data.data()));
  unreported = LoadU32(reinterpret_cast<const char*>(data.data()) + 4);
  size_t pos = 2 * sizeof(uint32);
  if (!kiv::ipc::ReadErrorRecord(data, pos, 0, error)) {
    // Drops anything a failed read may have left in `error` before the failure is reported.
    error.Clear();
    kivSetLastError(1, "kiv", kivDataMalformed, "error");
    return false;
  }
  return true;
}

namespace {

// Restricts callers to source packet numbers and hands the encoder to the client. The encoders
// below capture their arguments by reference, so they must run before the sending function
// returns.
template <typename Encode>
bool Send(kivIpcClient& client, kovaSourcePacket number, Encode&& encode) {
  return client.SendPacketWith(static_cast<uint32>(number), encode);
}

}  // namespace

bool kovaSendDeleteContainer(kivIpcClient& client, std::string_view path) {
  return Send(client, kovaSourcePacket::DeleteContainer,
              [&](std::vector<uint8>& out) { return kovaAppendPathPacket(out, path); });
}

bool kovaSendCreateContainer(kivIpcClient& client, std::string_view path) {
  return Send(client, kovaSourcePacket::CreateContainer,
              [&](std::vector<uint8>& out) { return kovaAppendPathPacket(out, path); });
}

bool kovaSendDeleteAttribute(kivIpcClient& client, std::string_view path, std::string_view name) {
  return Send(client, kovaSourcePacket::DeleteAttribute,
              [&](std::vector<uint8>& out) { return kovaAppendPathNamePacket(out, path, name); });
}

bool kovaSendSetAttribute(kivIpcClient& client, std::string_view path, std::string_view name,
                          IKIVVariant* value) {
  return Send(client, kovaSourcePacket::SetAttribute,
              [&](std::vector<uint8>& out) { return kovaAppendSetAttributePacket(out, path, name, value); });
}

bool kovaSendRaiseAlert(kivIpcClient& client, IKOVAAlert* alert) {
  return Send(client, kovaSourcePacket::RaiseAlert,
              [&](std::vector<uint8>& out) { return kovaAppendAlertPacket(out, alert); });
}

// Has the same data as DeleteContainer, a single path; only the packet number tells the two apart.
bool kovaSendDropContainer(kivIpcClient& client, std::string_view path) {
  return Send(client, kovaSourcePacket::SetDropAction_DeleteContainer,
              [&](std::vector<uint8>& out) { return kovaAppendPathPacket(out, path); });
}

bool kovaSendDropAttribute(kivIpcClient& client, std::string_view path, std::string_view name) {
  return Send(client, kovaSourcePacket::SetDropAction_DeleteAttribute,
              [&](std::vector<uint8>& out) { return kovaAppendPathNamePacket(out, path, name); });
}

// Calls the client directly because Send accepts only kovaSourcePacket numbers, while Sync belongs
// to the viewer's requests. The number 6 means a different packet on the source endpoint.
bool kovaSendSync(kivIpcClient& client, uint64 token) {
  return client.SendPacketWith(static_cast<uint32>(kovaViewerRequest::Sync),
                               [&](std::vector<uint8>& out) { return kovaAppendSyncPacket(out, token); });
}
