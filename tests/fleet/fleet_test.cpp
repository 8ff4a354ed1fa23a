// A short fleet run inside the test suite: 20 daemons, one fault of each
// kind. The root must show exactly what every reachable leaf holds after
// each fault, never keep an entry of a leaf that is gone, and every daemon
// must stop cleanly at the end.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "system/kiv.h"
#include "tests/fleet/chaos.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace kova_fleet;

TEST(FleetTest, ShortTreeConvergesAfterEveryKindOfFault) {
  kivSetDataDirectory(KOVA_DATA_DIR);
  TempDir dir;
  FleetOptions options;
  options.bin_dir = KOVA_BIN_DIR;
  options.work_dir = dir.path();
  options.middles = 3;
  options.leaves = 16;
  options.attributes = 20;
  Fleet fleet(options);
  ASSERT_TRUE(fleet.Start()) << fleet.error();

  ChaosOptions chaos;
  chaos.seed = 7;
  chaos.faults = {FaultKind::kLeafKill, FaultKind::kMiddleKill, FaultKind::kMiddleHang, FaultKind::kRootRestart,
                  FaultKind::kViewerChurn};
  chaos.changes_per_second = 500;
  chaos.load_time = std::chrono::milliseconds(1000);
  chaos.down_time = std::chrono::milliseconds(1000);
  chaos.churn_viewers = 20;
  const ChaosReport report = RunChaos(fleet, chaos);
  std::cout << report.Format();
  for (const auto& c : report.convergences) {
    EXPECT_TRUE(c.converged) << c.step << ": " << c.last.Describe();
  }
  EXPECT_EQ(report.leaves_differing, 0);
  EXPECT_GT(report.changes_sent, 0u);
  EXPECT_EQ(fleet.StopAll(std::chrono::seconds(30)), 0) << "every daemon exits 0 (clean and leak-free)";
}

// Listening ports stay out of the ephemeral range, where the fleet's own
// outgoing connections could take one while its daemon is restarting.
TEST(FleetTest, ListeningPortsAreDistinctAndBelowTheEphemeralRange) {
  int low = 0;
  int high = 0;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  ASSERT_TRUE(range >> low >> high);
  std::set<uint16_t> ports;
  for (int i = 0; i < 50; ++i) {
    const uint16_t port = PickFreePort();
    ASSERT_NE(port, 0);
    if (low >= 21000) {  // room below the range for the fleet's ports
      EXPECT_LT(port, low);
    }
    EXPECT_TRUE(ports.insert(port).second) << "port " << port << " handed out twice";
  }
}

}  // namespace
