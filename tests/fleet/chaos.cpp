// Chaos.
#include "tests/fleet/chaos.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <iomanip>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include "system/kova_endpoints.h"

namespace kova_fleet {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A viewer on the root that only counts notifications, for the root's
// change rate. Reconnects when the root was restarted.
class RootCounter {
 public:
  explicit RootCounter(Fleet& fleet) : fleet_(fleet) {}
  // Connects on the first call and again whenever the connection is gone. A failed attempt leaves
  // client_ empty, so the next call tries again. Once connected, it reads until no packet is
  // ready, and counts only while counting_ is set.
  void Drain() {
    if (!client_ || !client_->IsConnected()) {
      client_.reset();
      if (!fleet_.root().live()) return;
      auto c = std::make_unique<kivIpcClient>();
      if (!c->ConnectUnix(fleet_.root().socket.c_str()) || !c->Open(kKovaViewerEndpoint)) return;
      client_ = std::move(c);
      counting_ = false;  // its replay is not a change
    }
    uint32 number = 0;
    std::span<const uint8> data;
    while (client_->Receive(0, number, data) == kivIpcReceiveStatus::kPacket) {
      if (counting_) ++count_;
    }
  }
  // Counting starts with the next load phase, after any replay was read.
  void StartCounting() {
    // Draining before the flag goes up discards what queued since the last load phase.
    Drain();
    counting_ = true;
  }
  void StopCounting() {
    // Here the flag is still up, so notifications that have already arrived are counted before
    // counting ends.
    Drain();
    counting_ = false;
  }
  uint64_t count() const { return count_; }

 private:
  Fleet& fleet_;
  std::unique_ptr<kivIpcClient> client_;
  bool counting_ = false;
  uint64_t count_ = 0;
};

// Listens on the root's port while the root is down and counts connection
// attempts per second: a reconnection storm shows here.
std::vector<int> CountAttempts(uint16_t port, milliseconds duration) {
  // One bucket for each second begun: 3000 ms gives 3 buckets, and 2500 ms also gives 3.
  std::vector<int> per_second(static_cast<size_t>((duration.count() + 999) / 1000), 0);
  // The listener is non-blocking so that the accept loop below ends when the queue is empty
  // instead of waiting past the deadline.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  // Without this, connections of the killed root still in TIME_WAIT could make the bind fail.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const auto start = Clock::now();
  const auto end = start + duration;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 512) != 0) {
    ::close(fd);
    // The time is waited out even when listening fails, because the caller relies on this call for
    // the root's down time.
    std::this_thread::sleep_until(end);
    return {};
  }
  while (Clock::now() < end) {
    // The clock may pass the end after the loop test, making this negative. It is clamped to 0
    // below, since poll takes a negative timeout as "wait forever".
    const auto left = std::chrono::duration_cast<milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(std::max<long>(left, 0))) <= 0) continue;
    // One wakeup can stand for many queued connections, so all of them are accepted before polling
    // again.
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      ::close(c);
      const size_t second = static_cast<size_t>(
          std::chrono::duration_cast<milliseconds>(Clock::now() - start).count() / 1000);
      // An accept can finish just after the window closes: with 3 buckets, one at 3001 ms gives
      // index 3 and is dropped.
      if (second < per_second.size()) ++per_second[second];
    }
  }
  ::close(fd);
  return per_second;
}

// Opens and closes `count` viewers on a daemon as fast as it takes them.
void ChurnViewers(const std::string& socket, int count) {
  // Viewers come one at a time, and a refused connect or open is ignored: the load matters here,
  // not the outcome.
  for (int i = 0; i < count; ++i) {
    kivIpcClient viewer;
    if (viewer.ConnectUnix(socket.c_str())) viewer.Open(kKovaViewerEndpoint);
    viewer.Abort();
  }
}

// Returns a node index drawn among the daemons of the role that are live, or -1 when there are
// none, which callers must check before using it.
int PickLive(Fleet& fleet, Role role, std::mt19937_64& rng) {
  std::vector<int> live;
  for (int i : fleet.Indices(role)) {
    if (fleet.nodes()[i].live()) live.push_back(i);
  }
  return live.empty() ? -1 : live[rng() % live.size()];
}

// Picks the value nearest to the rank, without interpolating; no values give zero. Of 10 values, p
// = 0.5 gives 0.5 * 9 + 0.5 = 5, the sixth smallest, and p = 0.99 gives 9.41, cut to 9, the
// largest. The vector is taken by value so that sorting leaves the caller's order alone.
template <typename T>
T Percentile(std::vector<T> values, double p) {
  if (values.empty()) return T{};
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(rank, values.size() - 1)];
}

// These strings are the keys of the report's rss and cpu maps, so they also set the order in which
// Format prints the roles.
const char* RoleName(Role role) {
  switch (role) {
    case Role::kRoot:
      return "root";
    case Role::kMiddle:
      return "middle";
    case Role::kLeaf:
      return "leaf";
  }
  return "?";
}

}  // namespace

// The name begins the step names of a fault, so repeated faults of one kind share a row in the
// report.
const char* FaultName(FaultKind kind) {
  switch (kind) {
    case FaultKind::kLeafKill:
      return "leaf kill";
    case FaultKind::kMiddleKill:
      return "middle kill";
    case FaultKind::kMiddleHang:
      return "middle hang";
    case FaultKind::kRootRestart:
      return "root restart";
    case FaultKind::kViewerChurn:
      return "viewer churn";
  }
  return "?";
}

// Also true when no convergence was recorded.
bool ChaosReport::AllConverged() const {
  return std::all_of(convergences.begin(), convergences.end(), [](const Convergence& c) { return c.converged; });
}

std::string ChaosReport::Format() const {
  std::ostringstream out;
  out << std::fixed << std::setprecision(1);
  std::vector<std::string> order;  // steps in the order they first ran
  std::map<std::string, std::vector<long>> by_step;
  std::map<std::string, int> failed;
  std::map<std::string, size_t> stale;
  for (const auto& c : convergences) {
    // The lookup must come before the insertion on the next line, or no step would ever look new.
    if (!by_step.count(c.step)) order.push_back(c.step);
    // Failed steps count too, with the time waited until giving up, so they raise the percentiles
    // and the maximum.
    by_step[c.step].push_back(c.took.count());
    if (!c.converged) {
      ++failed[c.step];
      stale[c.step] += c.last.stale;
    }
  }
  out << "convergence at the root (ms)\n";
  out << "  " << std::left << std::setw(30) << "step" << std::right << std::setw(6) << "n" << std::setw(9)
      << "p50" << std::setw(9) << "p99" << std::setw(9) << "max" << std::setw(8) << "failed" << std::setw(8)
      << "stale" << "\n";
  for (const std::string& step : order) {
    // Never empty, as a step enters the order together with its first time; dereferencing
    // max_element below depends on that.
    const std::vector<long>& times = by_step[step];
    out << "  " << std::left << std::setw(30) << step << std::right << std::setw(6) << times.size() << std::setw(9)
        << Percentile(times, 0.5) << std::setw(9) << Percentile(times, 0.99) << std::setw(9)
        << *std::max_element(times.begin(), times.end()) << std::setw(8) << failed[step] << std::setw(8)
        << stale[step] << "\n";
  }
  for (const auto& c : convergences) {
    if (c.took > std::chrono::seconds(5) || !c.converged) {
      out << "slow: " << c.step << " took " << c.took.count() << " ms; first check: " << c.first.Describe()
          << "; last: " << c.last.Describe() << "\n";
    }
  }
  if (!attempts_per_second.empty()) {
    out << "connection attempts per second at the root while it was down:";
    for (int n : attempts_per_second) out << " " << n;
    out << "\n";
  }
  out << "changes sent " << changes_sent << "; root notifications per second during load "
      << root_changes_per_second << "\n";
  out << "leaves whose cache differs from what was written: " << leaves_differing << "\n";
  out << std::setprecision(2);
  for (const auto& [role, values] : rss) {
    // at() throws for a role without CPU values; RunChaos fills both maps together for each
    // daemon, so their keys match.
    const auto& cpu_values = cpu.at(role);
    out << role << " (" << values.size() << "): RSS median " << Percentile(values, 0.5) / 1048576.0 << " MiB, max "
        << *std::max_element(values.begin(), values.end()) / 1048576.0 << " MiB; CPU median "
        << Percentile(cpu_values, 0.5) << " s, max " << *std::max_element(cpu_values.begin(), cpu_values.end())
        << " s over " << elapsed_seconds << " s\n";
  }
  return out.str();
}

// Alternates load, convergence and fault, then closes with one more load and check. A step that
// misses its deadline is recorded and the run goes on.
ChaosReport RunChaos(Fleet& fleet, const ChaosOptions& options) {
  ChaosReport report;
  std::mt19937_64 rng(options.seed);
  RootCounter counter(fleet);
  const auto run_start = Clock::now();
  double load_seconds = 0;

  auto converge = [&](const std::string& step) {
    Convergence c;
    c.step = step;
    // A negative result means the deadline passed, and its size is kept as the time taken: -60000
    // ms becomes 60000 ms with converged false.
    const milliseconds took = fleet.WaitConverged(options.converge_deadline, &c.last, &c.first);
    c.converged = took.count() >= 0;
    c.took = c.converged ? took : -took;
    if (options.progress) {
      const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
      char stamp[32];
      std::strftime(stamp, sizeof stamp, "%H:%M:%S", std::gmtime(&now));
      std::fprintf(stderr, "%s %s: %s in %lld ms; %s\n", stamp, step.c_str(), c.converged ? "converged" : "NOT converged",
                   static_cast<long long>(c.took.count()), c.last.Describe().c_str());
    }
    report.convergences.push_back(c);
  };
  // Spreads the changes over the load time by elapsed time rather than by passes, so a slow pass
  // is made up for in the next.
  auto load = [&]() {
    counter.StartCounting();
    const auto start = Clock::now();
    const auto end = start + options.load_time;
    auto next_maintain = start;
    double owed = 0;
    auto last = start;
    while (Clock::now() < end) {
      const auto now = Clock::now();
      // The fraction carries over: at 100 changes per second, a 5 ms pass owes 0.5, so about every
      // second pass sends one change.
      owed += options.changes_per_second * std::chrono::duration<double>(now - last).count();
      last = now;
      const int n = static_cast<int>(owed);
      if (n > 0) {
        report.changes_sent += fleet.ChangeSome(n, rng);
        owed -= n;
      }
      if (now >= next_maintain) {
        fleet.MaintainSources();
        next_maintain = now + milliseconds(200);
      }
      counter.Drain();
      std::this_thread::sleep_for(milliseconds(5));
    }
    // Counting stops only after the sync, and the sync is part of load_seconds, so the count and
    // the time behind the rate cover the same span.
    fleet.SyncSources();
    counter.StopCounting();
    load_seconds += std::chrono::duration<double>(Clock::now() - start).count();
  };

  std::vector<FaultKind> faults = options.faults;
  if (faults.empty()) {
    const FaultKind kinds[] = {FaultKind::kLeafKill, FaultKind::kLeafKill, FaultKind::kMiddleKill,
                               FaultKind::kMiddleHang, FaultKind::kRootRestart, FaultKind::kViewerChurn};
    // Drawn before any load runs, so the sequence depends on the seed and the count, not on
    // timing. Leaf kills are listed twice and come up with a chance of 2 in 6, the others with 1
    // in 6.
    for (int i = 0; i < options.fault_count; ++i) faults.push_back(kinds[rng() % std::size(kinds)]);
  }

  converge("start");
  for (FaultKind fault : faults) {
    load();
    converge("steady load");
    const std::string name = FaultName(fault);
    switch (fault) {
      case FaultKind::kLeafKill:
      case FaultKind::kMiddleKill: {
        const int victim = PickLive(fleet, fault == FaultKind::kLeafKill ? Role::kLeaf : Role::kMiddle, rng);
        // Leaves only the switch: the fault is skipped without a convergence entry and the run
        // continues.
        if (victim < 0) break;
        fleet.Kill(victim);
        converge(name + ": dropped");
        // The down time starts after the drop was checked, so the daemon is dead for longer than
        // down_time.
        std::this_thread::sleep_for(options.down_time);
        fleet.Restart(victim);
        converge(name + ": restored");
        break;
      }
      case FaultKind::kMiddleHang: {
        const int victim = PickLive(fleet, Role::kMiddle, rng);
        if (victim < 0) break;
        // There is no sleep here: the daemon stays stopped for as long as the root takes to
        // converge without it, at most until the deadline.
        fleet.Stop(victim);
        converge(name + ": dropped");
        fleet.Continue(victim);
        converge(name + ": restored");
        break;
      }
      case FaultKind::kRootRestart: {
        // The root is node 0. It must be dead before CountAttempts can bind its port, and the
        // counting itself serves as its down time. With the root gone there is no "dropped" state
        // to check.
        fleet.Kill(0);
        const std::vector<int> attempts = CountAttempts(fleet.root().port, options.down_time * 2);
        report.attempts_per_second.insert(report.attempts_per_second.end(), attempts.begin(), attempts.end());
        fleet.Restart(0);
        converge(name + ": restored");
        break;
      }
      case FaultKind::kViewerChurn: {
        for (auto& node : fleet.nodes()) {
          // Leaves are left out; viewers churn on the root and the middle daemons.
          if (node.role != Role::kLeaf && node.live()) ChurnViewers(node.socket, options.churn_viewers);
        }
        converge(name);
        break;
      }
    }
  }
  // Shows that changes still reach the root after the last fault.
  load();
  converge("final");

  for (int leaf : fleet.Indices(Role::kLeaf)) {
    if (fleet.nodes()[leaf].live() && fleet.CheckLeaf(leaf) != 0) ++report.leaves_differing;
  }
  report.elapsed_seconds = std::chrono::duration<double>(Clock::now() - run_start).count();
  report.root_changes_per_second = load_seconds > 0 ? static_cast<double>(counter.count()) / load_seconds : 0;
  for (auto& node : fleet.nodes()) {
    // Daemons that are not running would report zeros and pull the medians down.
    if (!node.process.running()) continue;
    report.rss[RoleName(node.role)].push_back(node.process.ResidentBytes());
    report.cpu[RoleName(node.role)].push_back(node.process.CpuSeconds());
  }
  return report;
}

}  // namespace kova_fleet
