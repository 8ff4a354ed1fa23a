// Refused writes reported by the daemon.
#include "tools/kova/refusals.h"

#include <string>

#include "kovacore/packets.h"
#include "tools/kova/tool.h"

namespace kova_tool {

// Tallies refused writes from the daemon's packets: Take handles one packet, TakeReceived feeds it
// each packet waiting on the connection, and PrintSummary afterwards reports what was counted but
// not printed. count_ tallies writes, while printed_ tallies refusal packets.
bool WriteRefusals::Take(uint32 number, std::span<const uint8> data) {
  if (number != static_cast<uint32>(kovaSourceNotice::WriteRefused)) return false;
  uint32 packet = 0;
  uint32 unreported = 0;
  kivIpcError error;
  if (!kovaDecodeWriteRefusedPacket(data, packet, unreported, error)) {
    // Still a refusal, whatever else it says.
    ++count_;
    if (printed_++ < kPrinted) PrintError("the daemon refused a write (its report could not be decoded)");
    return true;
  }
  count_ += 1 + uint64{unreported};
  if (printed_++ < kPrinted) ReportIpcError(error);
  return true;
}

bool WriteRefusals::TakeReceived(kivIpcClient& client) {
  uint32 number = 0;
  std::span<const uint8> data;
  for (;;) {
    switch (client.Receive(0, number, data)) {
      case kivIpcReceiveStatus::kPacket:
        Take(number, data);
        break;
      case kivIpcReceiveStatus::kTimeout:
        return true;
      case kivIpcReceiveStatus::kClosed:
        return false;
    }
  }
}

void WriteRefusals::PrintSummary() const {
  // printed_ goes on growing past kPrinted, so it is capped here. With 12 packets, one of them
  // carrying unreported 3, count_ is 15 and shown is 10, leaving 5 not shown.
  const uint64 shown = printed_ < kPrinted ? printed_ : kPrinted;
  if (count_ <= shown) return;
  PrintError(std::to_string(count_) + " writes refused in all (" + std::to_string(count_ - shown) +
             " not shown)");
}

}  // namespace kova_tool
