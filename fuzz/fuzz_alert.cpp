// Fuzzes the alert decoder. An alert that decodes must re-encode to bytes
// that decode again and encode to the very same bytes.
#include <cstdlib>
#include <vector>

#include "system/kiv_data.h"
#include "system/kiv_ipc_client.h"
#include "system/kiv_module.h"
#include "system/kova_alert.h"
#include "kovacore/packets.h"

namespace {

IKOVAAlert* NewAlert() {
  IKOVAAlert* alert = nullptr;
  if (!kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert))) {
    abort();  // the component must be linked in
  }
  return alert;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  IKOVAAlert* alert = NewAlert();
  if (kovaDecodeAlertPacket(std::span(data, size), alert)) {
    std::vector<uint8> first;
    if (!kovaAppendAlertPacket(first, alert)) abort();
    IKOVAAlert* back = NewAlert();
    std::vector<uint8> second;
    if (!kovaDecodeAlertPacket(first, back) || !kovaAppendAlertPacket(second, back) ||
        first != second) {
      abort();
    }
    back->Release();
  }
  alert->Release();
  return 0;
}
