// Packet data of the kova-source, kova-uplink and kova-viewer endpoints:
// strings, variants and alerts in the wire encoding.
#include <limits>

#include "kiv/ipc/frame.h"
#include "system/kiv_data.h"
#include "system/kiv_ipc_client.h"
#include "system/kiv_variant.h"
#include "system/kova_alert.h"

namespace {

// Turns the endpoints' arguments into packet bytes and back. The append functions add to the end
// of the caller's buffer, and where a value or alert writes itself, a failure cuts the buffer back
// to its earlier length. The decode functions pass their span through SourceOver and then read the
// fields in the order they were appended. A decode that fails partway may leave earlier outputs
// filled.
bool SourceOver(std::span<const uint8> data, uint32& size) {
  // The data source takes a 32-bit size, and a bare cast would turn 4294967297 bytes into 1.
  if (data.size() > std::numeric_limits<uint32>::max()) {
    kivSetLastError(kiv::ipc::kErrorClassProtocol, kiv::ipc::kErrorModule,
                    kiv::ipc::kErrFrameTooLarge);
    return false;
  }
  size = static_cast<uint32>(data.size());
  return true;
}

}  // namespace

void kovaAppendPathPacket(std::vector<uint8>& out, std::string_view path) {
  kiv::ipc::AppendString(out, path);
}

void kovaAppendPathNamePacket(std::vector<uint8>& out, std::string_view path,
                              std::string_view name) {
  kiv::ipc::AppendString(out, path);
  kiv::ipc::AppendString(out, name);
}

bool kovaAppendSetAttributePacket(std::vector<uint8>& out, std::string_view path,
                                  std::string_view name, IKIVVariant* value) {
  // Taken before the strings, so a failing value also takes back the path and name.
  size_t mark = out.size();
  kiv::ipc::AppendString(out, path);
  kiv::ipc::AppendString(out, name);
  if (value == nullptr) {
    // A null value still fills its place in the packet, as this one byte.
    kiv::ipc::AppendU8(out, kivVariantEmpty);
    return true;
  }
  kivBufferDataSink sink(out);
  if (!value->WriteTo(&sink)) {
    out.resize(mark);
    return false;
  }
  return true;
}

bool kovaAppendAlertPacket(std::vector<uint8>& out, IKOVAAlert* alert) {
  if (alert == nullptr) return false;
  size_t mark = out.size();
  kivBufferDataSink sink(out);
  if (!alert->WriteTo(&sink)) {
    out.resize(mark);
    return false;
  }
  return true;
}

bool kovaDecodePathPacket(std::span<const uint8> data, kivString& path) {
  uint32 size = 0;
  if (!SourceOver(data, size)) return false;
  kivBufferDataSource source(data.data(), size);
  return source.ReadString(path);
}

bool kovaDecodePathNamePacket(std::span<const uint8> data, kivString& path, kivString& name) {
  uint32 size = 0;
  if (!SourceOver(data, size)) return false;
  kivBufferDataSource source(data.data(), size);
  return source.ReadString(path) && source.ReadString(name);
}

bool kovaDecodeSetAttributePacket(std::span<const uint8> data, kivString& path, kivString& name,
                                  IKIVVariant* value) {
  if (value == nullptr) return false;
  uint32 size = 0;
  if (!SourceOver(data, size)) return false;
  kivBufferDataSource source(data.data(), size);
  // The chain stops at the first failed read, so value is left untouched unless both strings were
  // read.
  return source.ReadString(path) && source.ReadString(name) && value->ReadFrom(&source);
}

bool kovaDecodeAlertPacket(std::span<const uint8> data, IKOVAAlert* alert) {
  if (alert == nullptr) return false;
  uint32 size = 0;
  if (!SourceOver(data, size)) return false;
  kivBufferDataSource source(data.data(), size);
  return alert->ReadFrom(&source);
}
