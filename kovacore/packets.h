// The kova packet codec: packet numbers and the data of every packet of the
// kova-source, kova-viewer and kova-uplink endpoints (kova-uplink uses
// packets 1 to 5 of the source numbering). One unit encodes and decodes
// them for the daemon's handlers, the connector and the tools alike.
//
// Each packet has one of four shapes:
//   path:            source 1, 2, 6; viewer 1, 2
//   path, name:      source 3, 7;    viewer 4
//   path, name, var: source 4;       viewer 3
//   alert:           source 5;       viewer 5
// API level 3 of kova-source and kova-viewer adds two more:
//   token (u64):     viewer Sync 6 (from the viewer), Synced 6 (to it)
//   u32 packet, u32 unreported, error:  source WriteRefused 8 (to the source)
//
// Encoders append packet data (not frames) to a buffer. Decoders read from a
// data source (what a handler is given) or from bytes (what a client
// received); they return false with the thread's last error set (module
// "kiv", codes 7 and 8 with the field) when a field is truncated or
// malformed; extra bytes after the last field are ignored. `value` and
// `alert` are objects the caller created; their content is replaced.
// Stateless functions, safe on any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "system/kiv_string.h"
#include "system/kiv_types.h"
#include "system/kova_cache.h"

class IKIVDataSource;
class IKIVErrorMessage;
class IKIVVariant;
class IKOVAAlert;
class kivIpcClient;
struct kivIpcError;

enum class kovaSourcePacket : uint32 {
  DeleteContainer = 1,
  CreateContainer = 2,
  DeleteAttribute = 3,
  SetAttribute = 4,
  RaiseAlert = 5,
  SetDropAction_DeleteContainer = 6,
  SetDropAction_DeleteAttribute = 7,
};

// kova-uplink: the one-way packets a downstream daemon sends upstream.
using kovaUplinkPacket = kovaSourcePacket;
inline constexpr uint32 kKovaUplinkLastPacket = 5;

enum class kovaViewerPacket : uint32 {
  CreateContainer = 1,
  DeleteContainer = 2,
  SetAttribute = 3,
  DeleteAttribute = 4,
  RaiseAlert = 5,
  // Level 3: the answer to the viewer's Sync, with its token.
  Synced = 6,
};

// kova-viewer, level 3: the one packet a viewer sends. The daemon answers
// Sync(token) with Synced(token) once everything queued before it,
// the viewer's replay included, has been sent to the viewer.
enum class kovaViewerRequest : uint32 {
  Sync = 6,
};

// kova-source, level 3: the one packet the daemon sends a source, when it
// refuses one of its writes.
enum class kovaSourceNotice : uint32 {
  WriteRefused = 8,
};

// The name of a source (and uplink) packet, null when out of range.
const char* kovaSourcePacketName(uint32 number);

// ---- encoders -------------------------------------------------------------
// A string with a NUL byte inside cannot be encoded: false, `out` unchanged.
// A null variant is encoded as the empty value; a null alert, or one that
// fails to encode, returns false and leaves `out` as it was.
bool kovaAppendPathPacket(std::vector<uint8>& out, std::string_view path);
// The path packet stored into memory the caller provides (a replay's run of
// frames): its size, then the store of that many bytes (REQUIRES: no NUL in
// `path`, as a C string holds none).
inline size_t kovaSizePathPacket(std::string_view path) { return 4 + path.size(); }
void kovaStorePathPacket(std::string_view path, uint8* out);
bool kovaAppendPathNamePacket(std::vector<uint8>& out, std::string_view path, std::string_view name);
bool kovaAppendSetAttributePacket(std::vector<uint8>& out, std::string_view path, std::string_view name,
                                  IKIVVariant* value);
// The same for C strings, which cannot hold a NUL, so only the value is
// checked (the form the daemon's fan-out and replay use).
bool kovaAppendSetAttributePacket(std::vector<uint8>& out, const char* path, const char* name, IKIVVariant* value);
// The attribute packet sized first, then stored into memory the caller
// provides (a frame reserved for many receivers). Sizing is false when the
// packet cannot be stored so: the value writes itself, or it cannot be
// encoded; kovaAppendSetAttributePacket then encodes it or says why.
struct kovaSizedSetAttribute {
  std::string_view path;
  std::string_view name;
  IKIVVariant* value = nullptr;
  size_t size = 0;  // bytes of the packet's data
};
bool kovaSizeSetAttributePacket(const char* path, const char* name, IKIVVariant* value, kovaSizedSetAttribute& out);
// The same for views of C strings (REQUIRES: no NUL inside), for a caller
// that knows their lengths already.
bool kovaSizeSetAttributePacket(std::string_view path, std::string_view name, IKIVVariant* value,
                                kovaSizedSetAttribute& out);
// REQUIRES: `packet` sized, the value unchanged since, `packet.size` bytes at `out`.
void kovaStoreSetAttributePacket(const kovaSizedSetAttribute& packet, uint8* out);
// The attribute packet of a replayed attribute, from the cache's view of
// it (no variant): byte for byte what kovaAppendSetAttributePacket writes
// for a variant filled from the same attribute (a pack's strings ended at
// a NUL, were one inside, as such a variant ends them). `path` and the name
// hold no NUL. The size of the packet's data, then the store of that many
// bytes.
namespace kovaDetail {
size_t EncodedTextValueSize(const kovaCacheAttribute& attribute);
}
inline size_t kovaSizeSetAttributePacket(std::string_view path, const kovaCacheAttribute& attribute) {
  const size_t fields = 8 + path.size() + attribute.name.size();
  switch (attribute.type) {
    case kivVariantEmpty:
      return fields + 1;
    case kivVariantBool:
      return fields + 2;
    case kivVariantInteger:
    case kivVariantUnsigned:
    case kivVariantDouble:
      return fields + 9;
    default:
      return fields + kovaDetail::EncodedTextValueSize(attribute);
  }
}
void kovaStoreSetAttributePacket(std::string_view path, const kovaCacheAttribute& attribute, uint8* out);
// Both in one (a packet too large to be framed in place).
void kovaAppendSetAttributePacket(std::vector<uint8>& out, std::string_view path, const kovaCacheAttribute& attribute);
bool kovaAppendAlertPacket(std::vector<uint8>& out, IKOVAAlert* alert);
// Sync and Synced: the token alone. Always true.
bool kovaAppendSyncPacket(std::vector<uint8>& out, uint64 token);
// WriteRefused: the number of the refused packet, how many refusals before
// this one went unreported since the last WriteRefused (the rate limit),
// and the error record (the framework's, as ERROR frames carry it). False
// for a null error, `out` unchanged.
bool kovaAppendWriteRefusedPacket(std::vector<uint8>& out, uint32 packet, uint32 unreported,
                                  IKIVErrorMessage* error);

// ---- decoders from a data source (fields read in order) -------------------
bool kovaReadPathPacket(IKIVDataSource* data, kivString& path);
bool kovaReadPathNamePacket(IKIVDataSource* data, kivString& path, kivString& name);
bool kovaReadSetAttributePacket(IKIVDataSource* data, kivString& path, kivString& name, IKIVVariant* value);
bool kovaReadAlertPacket(IKIVDataSource* data, IKOVAAlert* alert);
bool kovaReadSyncPacket(IKIVDataSource* data, uint64& token);

// ---- decoders from bytes --------------------------------------------------
bool kovaDecodePathPacket(std::span<const uint8> data, kivString& path);
bool kovaDecodePathNamePacket(std::span<const uint8> data, kivString& path, kivString& name);
bool kovaDecodeSetAttributePacket(std::span<const uint8> data, kivString& path, kivString& name,
                                  IKIVVariant* value);
bool kovaDecodeAlertPacket(std::span<const uint8> data, IKOVAAlert* alert);
bool kovaDecodeSyncPacket(std::span<const uint8> data, uint64& token);
bool kovaDecodeWriteRefusedPacket(std::span<const uint8> data, uint32& packet, uint32& unreported,
                                  kivIpcError& error);

// ---- kova-source packets queued on a client, encoded into its buffer ------
// Each is kivIpcClient::SendPacketWith with the packet's encoder.
bool kovaSendDeleteContainer(kivIpcClient& client, std::string_view path);
bool kovaSendCreateContainer(kivIpcClient& client, std::string_view path);
bool kovaSendDeleteAttribute(kivIpcClient& client, std::string_view path, std::string_view name);
bool kovaSendSetAttribute(kivIpcClient& client, std::string_view path, std::string_view name,
                          IKIVVariant* value);
bool kovaSendRaiseAlert(kivIpcClient& client, IKOVAAlert* alert);
bool kovaSendDropContainer(kivIpcClient& client, std::string_view path);
bool kovaSendDropAttribute(kivIpcClient& client, std::string_view path, std::string_view name);
// kova-viewer, level 3.
bool kovaSendSync(kivIpcClient& client, uint64 token);
