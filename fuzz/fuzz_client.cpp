// Fuzzes kivIpcClient as it reads from a hostile server, with no socket: the
// fuzzed bytes are what an in-memory server sends, and they go through the
// client's own frame handling (the connection's parser and PING answers, the
// hand-off of whole frames to the reading thread, the conversation).
//
// The first input byte picks where the fuzzed bytes start (its value mod 4):
// in place of the whole answer to HELLO, after WELCOME and OK (where a viewer
// reads packets), as the answer to a TRANSACTION, or as the answer to a
// round trip's PING. Its value divided by 4 picks the size of the reads the
// bytes arrive in, so frames split across reads are exercised too, and
// divided by 32 whether the server waits for HELLO before it answers. The
// server closes after its bytes, so every run ends; the client must never
// crash, hang or read out of bounds.
#include <cstdlib>
#include <vector>

#include "kiv/ipc/client_seam.h"
#include "kiv/ipc/frame.h"
#include "kovacore/packets.h"
#include "system/kiv_ipc_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  const uint8 mode = data[0] % 4;
  // Mostly whole reads: every read costs a pass through the I/O handlers,
  // and three-byte reads already split every frame header.
  static constexpr size_t kPieces[] = {64 * 1024, 64 * 1024, 64 * 1024, 64 * 1024, 64 * 1024, 3, 16, 100};
  const size_t piece = kPieces[(data[0] / 4) % (sizeof(kPieces) / sizeof(kPieces[0]))];
  // One first byte in four: the server answers only after HELLO, so the
  // client's ordinary write path runs; otherwise the whole stream may have
  // arrived and ended before the client speaks.
  const bool answer_after_hello = (data[0] / 32) % 4 == 3;

  // One client for every input: each connect starts afresh, and reusing it
  // keeps the per-input cost to the conversation itself.
  static kivIpcClient& client = *[] {
    // No deadlines: the server's bytes always end in end-of-stream, so a
    // run that does not end is a hang, which libFuzzer reports.
    kivIpcClientOptions options;
    options.timeout_ms = 0;
    options.heartbeat_ms = 0;
    options.idle_timeout_ms = 0;
    options.write_timeout_ms = 1000;
    options.max_frame_bytes = 1u << 20;
    return new kivIpcClient(options);
  }();

  std::vector<uint8> stream;
  stream.reserve(size + 64);  // room for WELCOME and OK too
  if (mode != 0) {
    kiv::ipc::EncodeWelcome(stream, 2, 2, 2, 2);
    kiv::ipc::EncodeOk(stream);
  }
  stream.insert(stream.end(), data + 1, data + size);
  if (!kivIpcClientSeam::ConnectScripted(client, std::move(stream), piece, answer_after_hello)) abort();

  if (client.Open("kova-viewer")) {
    if (mode == 2) {
      std::vector<uint8> reply;
      client.Transaction(1, 1, "q", 1, reply);
    } else if (mode == 3) {
      client.RoundTrip();
    }
    uint32 number = 0;
    std::span<const uint8> packet;
    while (client.Receive(-1, number, packet) == kivIpcReceiveStatus::kPacket) {
      kivString path;
      kivString name;
      kovaDecodePathNamePacket(packet, path, name);
    }
  }
  kivIpcError error = client.GetError();
  (void)error.Describe();
  client.Abort();
  // Nothing of this run is left for the next one: libFuzzer runs an input
  // twice and checks for leaks whenever it allocated more than it freed.
  kivIpcClientSeam::Forget(client);
  kivClearLastError();
  return 0;
}
