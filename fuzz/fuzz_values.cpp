// Fuzzes the decoders of strings and variants and of the packet data built
// from them (path; path and name; path, name and variant). A variant that
// decodes must re-encode to bytes that decode to an equal variant.
#include <cstdlib>
#include <vector>

#include "system/kiv_data.h"
#include "system/kiv_ipc_client.h"
#include "system/kiv_variant.h"
#include "kovacore/packets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const uint8 mode = data[0] % 4;
  std::span<const uint8> rest(data + 1, size - 1);
  kivString path;
  kivString name;
  IKIVVariant* value = nullptr;
  if (!create_IKIVVariant(&value)) return 0;
  switch (mode) {
    case 0: {
      kivBufferDataSource source(rest.data(), static_cast<uint32>(rest.size()));
      if (value->ReadFrom(&source)) {
        std::vector<uint8> again;
        kivBufferDataSink sink(again);
        if (!value->WriteTo(&sink)) abort();
        IKIVVariant* back = nullptr;
        if (create_IKIVVariant(&back)) {
          kivBufferDataSource reread(again.data(), static_cast<uint32>(again.size()));
          if (!back->ReadFrom(&reread) || !back->Equals(value) || reread.GetRemaining() != 0) {
            abort();
          }
          back->Release();
        }
        kivString text;
        value->Format(text);
      }
      break;
    }
    case 1:
      kovaDecodePathPacket(rest, path);
      break;
    case 2:
      kovaDecodePathNamePacket(rest, path, name);
      break;
    case 3:
      kovaDecodeSetAttributePacket(rest, path, name, value);
      break;
  }
  value->Release();
  return 0;
}
