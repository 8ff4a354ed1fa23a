// kivIpcClientSeam: connects a kivIpcClient to a server that is only bytes
// in memory, for tests and the fuzzer. Everything after the connect is the
// client's own code: the connection's frame parser and PING answers, the
// hand-off to the reading thread and the conversation.
//
// Threading: as kivIpcClient's Connect.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

#include "system/kiv_ipc_client.h"

class KIV_API kivIpcClientSeam {
 public:
  // The "server" sends `server_bytes`, delivered in reads of at most `piece`
  // bytes, then closes; what the client writes is taken and dropped. With
  // `answer_after_first_write` it sends nothing before the client's first
  // write (its HELLO), as a real server; without, everything may arrive
  // (and the stream end) before the client has said anything. Its address
  // reads "unix:(memory)".
  static bool ConnectScripted(kivIpcClient& client, std::vector<uint8> server_bytes, size_t piece,
                              bool answer_after_first_write = false);
  // After Close or Abort: the client forgets how its last connection ended
  // (GetError is empty again, as on a new client), so that a client reused
  // for many runs carries no error from one run into the next.
  static void Forget(kivIpcClient& client);
  // The clock the client's next connections time heartbeats and the idle
  // timeout by (a test's own); null: the steady clock.
  static void UseClock(kivIpcClient& client, std::function<std::chrono::steady_clock::time_point()> clock);
  // Applies the connection's heartbeat and idle deadlines now (on its own
  // thread, soon after this returns), as its ticker would.
  static void CheckTimers(kivIpcClient& client);
};
