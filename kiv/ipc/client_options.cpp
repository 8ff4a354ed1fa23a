// Client options from kiv.conf: [ipc-client] for TLS, [ipc] for the frame
// limit and the heartbeat and idle times, which both ends share.
#include "kiv/ipc/ipc_settings.h"
#include "system/kiv_config.h"
#include "system/kiv_ipc_client.h"
#include "system/template/bexSmartPointer.h"

// Fills the options in two steps, first the limits and times shared with the server and then the
// client's TLS keys, so a failure to open the config in the second step returns false with the
// shared values already copied.
bool kivLoadIpcClientOptions(kivIpcClientOptions& options) {
  kiv::ipc::IpcSettings shared;
  if (!kiv::ipc::LoadIpcSettings(shared)) return false;
  options.max_frame_bytes = shared.max_frame_bytes;
  options.heartbeat_ms = shared.heartbeat_ms;
  options.idle_timeout_ms = shared.idle_timeout_ms;
  options.send_soft_limit_bytes = shared.send_soft_limit_bytes;
  options.send_hard_limit_bytes = shared.send_hard_limit_bytes;

  bexSmartPointer<IKIVConfigNode> root;
  if (!kivOpenSystemConfigFile("kiv.conf", &root)) return false;
  bexSmartPointer<IKIVConfigNode> client;
  // A missing section is no failure; the TLS fields keep the caller's values.
  if (!root->GetChildNode("ipc-client", &client) || !client.IsAttached()) return true;
  bool tls = false;
  if (client->GetBool("tls", tls)) {
    options.tls = tls;
    // Lets an explicit false be told from an absent key.
    options.tls_configured = true;
  }
  kivString text;
  if (client->GetString("tls-ca", text)) options.tls_ca_file = text;
  if (client->GetString("tls-server-name", text)) options.tls_server_name = text;
  return true;
}
