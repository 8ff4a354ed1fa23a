// Tracing seen from outside a process: journal priority prefixes when
// standard error is the journal's stream and only then, and an exit that a
// standard error nobody reads cannot hold up.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace {

// kova_trace_lines run with its standard error on a pipe of the test's.
class TraceLines {
 public:
  // `journal`: JOURNAL_STREAM names the pipe (or, with `wrong_inode`, another
  // stream).
  TraceLines(const std::vector<std::string>& args, bool journal, bool wrong_inode = false) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read_fd_ = fds[0];
    struct stat st;
    EXPECT_EQ(::fstat(fds[1], &st), 0);
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::string(*e).rfind("JOURNAL_STREAM=", 0) != 0) env.emplace_back(*e);
    }
    if (journal) {
      env.push_back("JOURNAL_STREAM=" + std::to_string(st.st_dev) + ":" +
                    std::to_string(st.st_ino + (wrong_inode ? 1 : 0)));
    }
    std::vector<std::string> argv{TRACE_LINES_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    EXPECT_EQ(posix_spawn(&pid_, cargv[0], &actions, nullptr, cargv.data(), cenv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
  }
  ~TraceLines() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(read_fd_);
  }

  // Waits for the child to exit without reading its standard error; its
  // exit status, or -1 at the deadline.
  int WaitUnread(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      struct pollfd none {};
      ::poll(&none, 0, 10);
    }
    return -1;
  }
  // Reads standard error to its end and reaps the child.
  std::vector<std::string> Lines() {
    std::string text;
    char buf[4096];
    for (;;) {
      struct pollfd p {read_fd_, POLLIN, 0};
      if (::poll(&p, 1, 30000) <= 0) break;
      const ssize_t n = ::read(read_fd_, buf, sizeof buf);
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(WaitUnread(std::chrono::seconds(30)), 0);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

 private:
  pid_t pid_ = -1;
  int read_fd_ = -1;
};

// The priority prefix of a line and its text after "code: ".
std::pair<std::string, std::string> Split(const std::string& line) {
  std::string prefix;
  if (line.size() >= 3 && line[0] == '<' && line[2] == '>') prefix = line.substr(0, 3);
  const size_t at = line.find("test.lines: ");
  return {prefix, at == std::string::npos ? line.substr(prefix.size()) : line.substr(at + 12)};
}

const std::vector<std::string> kArgs{"ERROR cannot bind",  "FAILED to open", "FAIL refused",
                                     "WARNING: slow peer", "Connection from x", "--progress",
                                     "Starting kovad"};

TEST(TraceJournal, LinesOnTheJournalStreamCarryTheirPriority) {
  TraceLines child(kArgs, true);
  const auto lines = child.Lines();
  const std::vector<std::pair<std::string, std::string>> expected{
      {"<3>", "ERROR cannot bind"}, {"<3>", "FAILED to open"},     {"<3>", "FAIL refused"},
      {"<4>", "WARNING: slow peer"}, {"<7>", "Connection from x"}, {"<6>", "Starting kovad"}};
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& l : lines) got.push_back(Split(l));
  EXPECT_EQ(got, expected);
}

TEST(TraceJournal, NoPrefixesOnAnotherStream) {
  for (const bool journal : {false, true}) {
    TraceLines child(kArgs, journal, /*wrong_inode=*/true);
    const auto lines = child.Lines();
    ASSERT_EQ(lines.size(), 6u);
    for (const auto& l : lines) EXPECT_EQ(Split(l).first, "") << l;
    EXPECT_EQ(lines.back(), "Starting kovad");
  }
}

TEST(TraceExit, AStandardErrorNobodyReadsDoesNotHoldUpTheExit) {
  // Far more than the pipe holds: the writer blocks in write(2) for good.
  TraceLines child({"--repeat", "200000", "WARNING: nobody reads this"}, false);
  EXPECT_EQ(child.WaitUnread(std::chrono::seconds(60)), 0);
}

TEST(TraceExit, QueuedLinesAreWrittenBeforeTheProcessEnds) {
  TraceLines child({"--repeat", "2000", "WARNING: line"}, false);
  const auto lines = child.Lines();
  ASSERT_EQ(lines.size(), 2000u);
  EXPECT_NE(lines.back().find("WARNING: line 1999"), std::string::npos);
}

}  // namespace
