// WriteRefusals: the writes a level-3 daemon reports it refused on a source
// connection (WriteRefused packets), printed as the daemon sent them. A
// level-2 daemon reports none (it drops a refused write without a word).
// Used from the tool's single thread.
#pragma once

#include <span>

#include "system/kiv_ipc_client.h"
#include "system/kiv_types.h"

namespace kova_tool {

class WriteRefusals {
 public:
  // Refusals printed one by one; past them only counted.
  static constexpr uint64 kPrinted = 10;

  // Looks at one packet the daemon sent: a WriteRefused is counted and its
  // error printed ("kova: <text> (kovad code N)"); anything else is
  // ignored. True when it was a WriteRefused.
  bool Take(uint32 number, std::span<const uint8> data);
  // Takes every packet already received (those that came before the
  // answer to a round trip); false when the connection is gone.
  bool TakeReceived(kivIpcClient& client);
  // Refused writes, counting those the daemon only counted.
  uint64 Count() const { return count_; }
  // Prints how many were refused beyond those printed, if any.
  void PrintSummary() const;

 private:
  uint64 count_ = 0;
  uint64 printed_ = 0;
};

}  // namespace kova_tool
