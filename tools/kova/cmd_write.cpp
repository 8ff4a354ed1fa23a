// set, unset, mkdir, rmdir, alert and publish: the writing verbs.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "system/kova_endpoints.h"
#include "tools/kova/commands.h"
#include "tools/kova/refusals.h"

namespace kova_tool {
namespace {

// Services the connection without blocking: flushes queued packets, answers
// the daemon's heartbeat, takes the refusals a level-3 daemon reported and
// notices a connection the daemon closed.
bool Service(kivIpcClient& client, WriteRefusals& refusals) { return refusals.TakeReceived(client); }

// Reports why the source connection failed. A daemon that closes the
// connection over a write it refuses sends an ERROR that names the write
// and the reason; that error is printed as it came (exit 1), while a
// connection that failed on its own is printed with `context` (exit 3).
int ReportSendFailure(const kivIpcClient& client, std::string_view context) {
  const kivIpcError error = client.GetError();
  return ReportIpcError(error, IsDaemonRefusal(error) ? std::string_view() : context);
}

// After the round trip that ends the writes: a level-3 daemon reported
// every write it refused before it answered, so what came before the
// answer is the whole story. Exit 1 when anything was refused.
int ReportRefusals(kivIpcClient& client, WriteRefusals& refusals, int rc) {
  if (!refusals.TakeReceived(client)) return ReportSendFailure(client, "connection to the daemon lost");
  if (refusals.Count() == 0) return rc;
  refusals.PrintSummary();
  return kExitDaemonError;
}

}  // namespace

int RunWrite(const GlobalOptions& options, SourceWrite& write) {
  std::string error;
  if (!ValidateWrite(write, error)) {
    PrintError(error);
    return kExitUsage;
  }
  kivIpcClient client(ClientOptions(options));
  const int rc = OpenEndpoint(options, kKovaSourceEndpoint, client);
  if (rc != kExitOk) return rc;
  // The round trip returns once the daemon has taken the write, so a
  // command run after this one sees it. The daemon handles a connection's
  // frames in order, so a refusal (at level 3 a WriteRefused, from a
  // daemon that ends the connection over it an ERROR) arrives before the
  // answer, or in its place.
  if (!SendWrite(client, write) || !client.RoundTrip()) return ReportSendFailure(client, "cannot send to the daemon");
  WriteRefusals refusals;
  const int result = ReportRefusals(client, refusals, kExitOk);
  client.Close();
  return result;
}

int RunPublish(const GlobalOptions& options, const PublishOptions& publish) {
  kivIpcClient client(ClientOptions(options));
  int rc = OpenEndpoint(options, kKovaSourceEndpoint, client);
  if (rc != kExitOk) return rc;

  constexpr size_t kChunk = 256 * 1024;
  constexpr size_t kMaxLine = 16 * 1024 * 1024;  // a packet cannot be larger anyway
  constexpr int kIdlePollMs = 1000;  // well inside the daemon's idle timeout
  std::string pending;               // bytes of an incomplete last line
  std::vector<char> chunk(kChunk);
  uint64 line_number = 0;
  uint64 rejected = 0;
  bool stop = false;
  bool discarding = false;  // inside a line that was too long
  SourceWrite write;
  std::string error;
  WriteRefusals refusals;

  const auto handle_line = [&](std::string_view line) {
    ++line_number;
    const LineResult result = ParsePublishLine(line, publish.origin, write, error);
    if (result == LineResult::kSkip) return true;
    if (result == LineResult::kError) {
      ++rejected;
      PrintError("line " + std::to_string(line_number) + ": " + error);
      if (publish.stop_on_error) stop = true;
      return true;
    }
    return SendWrite(client, write);
  };

  while (!stop) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&input, 1, kIdlePollMs);
    if (ready < 0 && errno != EINTR) {
      PrintError(std::string("cannot wait for standard input: ") + std::strerror(errno));
      rc = kExitInput;
      break;
    }
    if (ready <= 0) {
      if (!Service(client, refusals)) return ReportSendFailure(client, "connection to the daemon lost");
      continue;
    }
    const ssize_t n = ::read(STDIN_FILENO, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      PrintError(std::string("cannot read standard input: ") + std::strerror(errno));
      rc = kExitInput;
      break;
    }
    if (n == 0) break;
    std::string_view got(chunk.data(), static_cast<size_t>(n));
    if (discarding) {
      const size_t nl = got.find('\n');
      if (nl == std::string_view::npos) continue;
      got.remove_prefix(nl + 1);
      discarding = false;
    }
    pending.append(got);
    size_t start = 0;
    bool sent = true;
    for (size_t nl; !stop && sent && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      sent = handle_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > kMaxLine) {
      ++line_number;
      ++rejected;
      PrintError("line " + std::to_string(line_number) + ": longer than 16 MiB");
      pending.clear();
      discarding = true;
      if (publish.stop_on_error) stop = true;
    }
    // Everything read so far goes out now, in one write when it fits the
    // buffer: a trickle of lines is not held back, a flood is batched.
    if (!sent || !Service(client, refusals)) return ReportSendFailure(client, "connection to the daemon lost");
  }
  if (!stop && !discarding && rc == kExitOk && !pending.empty()) {
    if (!handle_line(pending)) return ReportSendFailure(client, "connection to the daemon lost");
  }
  // Every write is taken by the daemon before the command returns. Writes
  // it refused were printed as their reports came (see RunWrite), and make
  // the exit status 1; a daemon that ends the connection over one ends
  // publish there, with status 1 too.
  if (!client.RoundTrip()) return ReportSendFailure(client, "cannot send to the daemon");
  const int result = ReportRefusals(client, refusals, rc != kExitOk ? rc : rejected > 0 ? kExitInput : kExitOk);
  // Closing the connection makes the daemon run the registered drop actions.
  client.Close();
  return result;
}

}  // namespace kova_tool
