// A ConnectionStream with no socket under it, so that a client connection
// can be driven from memory by tests and the fuzzer through the same code
// that serves a real socket: reads yield the server's bytes given at
// creation, in pieces of at most `piece` bytes, then end-of-stream (with
// `answer_after_first_write`, only once the client has written, as a server
// that answers HELLO); writes are taken whole and dropped.
//
// Threading as any ConnectionStream: used on its connection's strand, and
// every completion is posted on that strand, as a socket's would be.
#pragma once

#include <memory>
#include <vector>

#include "kiv/ipc/connection_stream.h"

namespace kiv::ipc {

std::unique_ptr<ConnectionStream> MakeScriptedStream(const Strand& strand, std::vector<uint8> input, size_t piece,
                                                     bool answer_after_first_write);

}  // namespace kiv::ipc
