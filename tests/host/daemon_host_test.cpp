// End-to-end tests of kivDaemonProcess: the test daemon program runs as a
// child process with a private configuration, run and module directory and
// a notification socket of its own.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "child_process.h"

namespace {

using hosttest::ChildProcess;
using hosttest::In;
using hosttest::NotifySocket;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Upper bound for a single wait, not a pause: In(kTimeout) is evaluated at each call, so every
// wait gets its own fresh 20 seconds and returns as soon as its condition holds.
constexpr auto kTimeout = 20s;

// Gives each test its own configuration, run and module folders and its own notification socket,
// so no test sees another's files or messages.
class DaemonHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs the string's writable buffer, and the
    // finished name is read back from `pattern` afterwards.
    std::string pattern = (std::filesystem::temp_directory_path() / "kova-host-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // The mode given by create_directory depends on the umask of whoever runs the tests; the
    // explicit chmod makes it 0755 everywhere.
    for (const char* sub : {"etc", "run"}) {
      std::filesystem::create_directory(root_ + "/" + sub);
      ::chmod((root_ + "/" + sub).c_str(), 0755);
    }
    // The module folder lies in the build tree: the host refuses modules
    // below a folder that others may write, such as /tmp.
    std::string modules = KOVA_BUILD_DIR "/tests/kova-host-modules-XXXXXX";
    ASSERT_NE(::mkdtemp(modules.data()), nullptr);
    modules_ = modules;
    ::chmod(modules_.c_str(), 0755);
  }
  void TearDown() override {
    // gtest runs TearDown even after a fatal failure in SetUp, when a path may still be empty. The
    // error_code overload keeps a failed removal from throwing.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    std::filesystem::remove_all(modules_, ec);
  }

  // The order is part of the contract: argv[0] is the program and each option is followed by its
  // value, which puts the value of --run-dir at index 4, where one test replaces it. `extra` goes
  // last.
  std::vector<std::string> Command(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TEST_DAEMON_PATH,
                                     "--config-dir", root_ + "/etc",
                                     "--run-dir", root_ + "/run",
                                     "--module-path", modules_,
                                     "--data-dir", KOVA_DATA_DIR};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  }
  // ChildProcess adds these entries to the inherited environment, so a test passes only its own
  // switches here.
  std::vector<std::string> Env(std::vector<std::string> extra = {}) {
    extra.push_back("NOTIFY_SOCKET=" + notify_.path());
    return extra;
  }
  void WriteConfig(const std::string& name, const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a child is started.
    std::ofstream(root_ + "/etc/" + name) << text;
  }
  // The lines of `lines` that contain one of `texts`, in the order they came.
  static std::vector<std::string> Only(const std::vector<std::string>& lines, const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& line : lines) {
      for (const std::string& t : texts) {
        // The whole line must be equal, so "Step one" does not pick up "STATUS=Step one". Repeats
        // in `lines` are kept, so comparing the result with `texts` checks presence, order and
        // that nothing came twice.
        if (line == t) out.push_back(line);
      }
    }
    return out;
  }

  std::string root_;
  std::string modules_;
  // Constructed with the fixture, before SetUp, so its path exists by the time Env asks for it.
  NotifySocket notify_;
};

TEST_F(DaemonHostTest, StopsCleanlyOnSigterm) {
  ChildProcess child(Command(), Env());
  ASSERT_TRUE(child.started());
  // The ready message and the call line arrive on separate channels, so both are awaited. Only
  // then is it certain that RunDaemon was entered before the signal, which the call order below
  // relies on.
  ASSERT_TRUE(notify_.WaitFor("READY=1", In(kTimeout)));
  ASSERT_TRUE(child.WaitForLine("call: RunDaemon", In(kTimeout)));
  child.Signal(SIGTERM);
  // Wait also reads both pipes to their end, so ErrorLines() is complete from here on.
  EXPECT_EQ(child.Wait(In(kTimeout)), 0);

  // Progress lines go through the trace writer's queue and the test daemon
  // writes its "call:" lines itself, so each kind keeps its own order only;
  // the status messages below show how the two interleave.
  const std::vector<std::string> progress = {"Step one", "Step two with a line break", "Step three",
                                             "Shutting down"};
  EXPECT_EQ(Only(child.ErrorLines(), progress), progress);
  const std::vector<std::string> calls = {"call: RunDaemon", "call: SignalStop", "call: Shutdown",
                                          "call: destroyed, SignalStop calls: 1"};
  EXPECT_EQ(Only(child.ErrorLines(), calls), calls);
  EXPECT_THAT(child.ErrorLines(), Contains("call: GetDaemonInfo"));

  // Wait drains the pipes but not the notification socket; this call collects the messages up to
  // the last one expected before they are compared.
  ASSERT_TRUE(notify_.WaitFor("STATUS=Shutting down", In(kTimeout)));
  const std::vector<std::string> expected = {"STATUS=Step one", "STATUS=Step two with a line break",
                                             "STATUS=Step three", "READY=1", "STATUS=Running",
                                             "STOPPING=1", "STATUS=Stopping", "STATUS=Shutting down"};
  EXPECT_EQ(Only(notify_.Messages(), expected), expected);
}

// A daemon whose initialisation fails never reaches RunDaemon and gets no stop request, yet
// Shutdown is still called before it is destroyed.
TEST_F(DaemonHostTest, FailedInitialiseStillShutsDownAndExitsNonZero) {
  ChildProcess child(Command(), Env({"KOVA_TEST_FAIL_INIT=1"}));
  ASSERT_TRUE(child.started());
  EXPECT_EQ(child.Wait(In(kTimeout)), 1);
  const auto& lines = child.ErrorLines();
  EXPECT_THAT(lines, Contains("call: Shutdown"));
  EXPECT_THAT(lines, Contains("call: destroyed, SignalStop calls: 0"));
  EXPECT_THAT(lines, Not(Contains("call: RunDaemon")));
  EXPECT_THAT(lines, Contains(HasSubstr("kova-test-daemon: start-up failed")));
  EXPECT_THAT(notify_.Messages(), Not(Contains("READY=1")));
}

TEST_F(DaemonHostTest, FactoryFailureIsAnInternalError) {
  ChildProcess child(Command(), Env({"KOVA_TEST_NULL_FACTORY=1"}));
  // Status 3 keeps internal errors apart from failed start-up (1) and usage errors (2).
  EXPECT_EQ(child.Wait(In(kTimeout)), 3);
  EXPECT_THAT(child.ErrorLines(), Contains("kova-test-daemon: cannot create the daemon object"));
}

// The loop ends by its own exception, not by a stop request, hence zero SignalStop calls, while
// Shutdown must still run.
TEST_F(DaemonHostTest, WorkerLoopThatThrowsIsShutDownAndReported) {
  ChildProcess child(Command(), Env({"KOVA_TEST_THROW_RUN=1"}));
  EXPECT_EQ(child.Wait(In(kTimeout)), 3);
  const auto& lines = child.ErrorLines();
  EXPECT_THAT(lines, Contains(HasSubstr("ERROR RunDaemon threw: worker failure for the test")));
  EXPECT_THAT(lines, Contains("kova-test-daemon: the worker loop failed"));
  EXPECT_THAT(lines, Contains("call: Shutdown"));
  EXPECT_THAT(lines, Contains("call: destroyed, SignalStop calls: 0"));
}

// A fatal signal gets one line naming it and the component the thread was
// calling, if any; the process then dies of that very signal.
TEST_F(DaemonHostTest, FatalSignalIsReportedInOneLineAndKillsTheProcess) {
  struct Case {
    const char* crash;
    int signal;
    const char* line;  // how the line starts
  };
  const Case cases[] = {
      {"abort", SIGABRT, "kova-test-daemon: fatal signal SIGABRT in thread "},
      {"bus", SIGBUS, "kova-test-daemon: fatal signal SIGBUS (address 0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.crash);
    ChildProcess child(Command(), Env({std::string("KOVA_TEST_CRASH_RUN=") + c.crash}));
    ASSERT_TRUE(child.started());
    // Wait reports death by signal as 128 plus its number: SIGABRT is 6, so the first case expects
    // 134. A handler that swallowed the signal and exited normally would fail here.
    EXPECT_EQ(child.Wait(In(kTimeout)), 128 + c.signal);
    std::vector<std::string> reports;
    for (const auto& line : child.ErrorLines()) {
      if (line.find("fatal signal") != std::string::npos) reports.push_back(line);
    }
    // Must be fatal, because reports[0] is read next.
    ASSERT_EQ(reports.size(), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(reports[0].rfind(c.line, 0), 0u) << reports[0];
    const bool in_call = reports[0].find(" while calling Work of test:component (module /modules/test.so); ") !=
                         std::string::npos;
    // Only the abort case crashes inside a component call; the bus case must not name a component.
    EXPECT_EQ(in_call, c.signal == SIGABRT) << reports[0];
    EXPECT_NE(reports[0].find("; backtrace: "), std::string::npos) << reports[0];
  }
}

TEST_F(DaemonHostTest, SecondSignalIsTracedAndIgnored) {
  ChildProcess child(Command(), Env({"KOVA_TEST_HOLD_SHUTDOWN=1"}));
  ASSERT_TRUE(notify_.WaitFor("READY=1", In(kTimeout)));
  child.Signal(SIGINT);
  // Standard signals of the same number do not queue, so a second SIGINT sent too early could
  // merge with the first. This line proves the first was already acted upon.
  ASSERT_TRUE(child.WaitForLine("call: Shutdown waiting", In(kTimeout)));
  child.Signal(SIGINT);
  ASSERT_TRUE(child.WaitForLine("WARNING: stop already requested (SIGINT ignored)", In(kTimeout)));
  // The input releases the held Shutdown. It is sent only after the warning was seen, so the
  // second signal surely fell within the shutdown.
  child.WriteInput("\n");
  EXPECT_EQ(child.Wait(In(kTimeout)), 0);
  EXPECT_THAT(child.ErrorLines(), Contains("call: destroyed, SignalStop calls: 1"));
}

TEST_F(DaemonHostTest, HelpAndVersion) {
  {
    ChildProcess child({TEST_DAEMON_PATH, "--help"}, {});
    EXPECT_EQ(child.Wait(In(kTimeout)), 0);
    // The trailing space in "--trace " keeps "--trace-file" from satisfying that entry.
    for (const char* option : {"--config-dir", "--run-dir", "--module-path", "--data-dir", "--trace ",
                               "--trace-file", "--version", "SIGTERM", "kiv.conf", "Exit status"}) {
      EXPECT_THAT(child.Output(), HasSubstr(option));
    }
  }
  {
    ChildProcess child({TEST_DAEMON_PATH, "--version"}, {});
    EXPECT_EQ(child.Wait(In(kTimeout)), 0);
    EXPECT_THAT(child.Output(), HasSubstr("kova-test-daemon "));
  }
}

TEST_F(DaemonHostTest, BadCommandLinesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"--no-such-option"}, "--no-such-option"},
      {{"--config-dir"}, "--config-dir"},
      {{"stray-argument"}, "stray-argument"},
      {{"--run-dir="}, "--run-dir"},
      {{"--run-dir", ""}, "must not be empty"},
      {{"--module-path", "lib/kova/modules"}, "'lib/kova/modules' is a relative path; the module directory must be absolute"},
  };
  for (const Case& c : cases) {
    // Only the faulty arguments are passed, without those of Command(), so nothing else can cause
    // the refusal.
    std::vector<std::string> argv = {TEST_DAEMON_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess child(argv, {});
    EXPECT_EQ(child.Wait(In(kTimeout)), 2) << c.args[0];
    EXPECT_THAT(child.ErrorLines(), Contains(HasSubstr("kova-test-daemon: "))) << c.args[0];
    EXPECT_THAT(child.ErrorLines(), Contains(HasSubstr(c.message))) << c.args[0];
    EXPECT_THAT(child.ErrorLines(), Contains(HasSubstr("--help"))) << c.args[0];
    // The command line is rejected before the daemon object is asked for anything.
    EXPECT_THAT(child.ErrorLines(), Not(Contains("call: GetDaemonInfo"))) << c.args[0];
  }
}

TEST_F(DaemonHostTest, TraceSettingsComeFromKivConfUnlessTheCommandLineSaysOtherwise) {
  const std::string trace_file = root_ + "/trace.log";
  WriteConfig("kiv.conf", "[trace]\npatterns = \"kiv.host\"\nfile = \"" + trace_file + "\"\n");
  {
    // The forced initialisation failure makes the child end without a signal, so status 1 is the
    // expected outcome in both runs.
    ChildProcess child(Command(), Env({"KOVA_TEST_FAIL_INIT=1"}));
    EXPECT_EQ(child.Wait(In(kTimeout)), 1);
    EXPECT_THAT(child.ErrorLines(), Contains(HasSubstr("kiv.host: Enter kivDaemonProcess")));
    std::ifstream in(trace_file);
    // The extra parentheses around the first iterator stop the line from being parsed as a
    // function declaration.
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_THAT(text, HasSubstr("Progress: Step one"));
  }
  {
    // A pattern that matches nothing shows that the command line replaces the configured patterns:
    // had they been merged, the kiv.host line would still appear.
    ChildProcess child(Command({"--trace", "nothing.matches"}), Env({"KOVA_TEST_FAIL_INIT=1"}));
    EXPECT_EQ(child.Wait(In(kTimeout)), 1);
    EXPECT_THAT(child.ErrorLines(), Not(Contains(HasSubstr("kiv.host: Enter kivDaemonProcess"))));
  }
}

TEST_F(DaemonHostTest, AMissingRunDirectoryIsCreatedAndAFileInItsPlaceFailsStartUp) {
  // SetUp made only etc and run, so var, var/run and var/run/kova are all absent and the whole
  // chain has to be created.
  const std::string run = root_ + "/var/run/kova";
  std::vector<std::string> argv = Command();
  argv[4] = run;  // the value of --run-dir
  {
    ChildProcess child(argv, Env({"KOVA_TEST_FAIL_INIT=1"}));
    EXPECT_EQ(child.Wait(In(kTimeout)), 1);
    EXPECT_THAT(child.ErrorLines(), Contains("call: Shutdown"));
    struct stat st {};
    ASSERT_EQ(::stat(run.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
  }
  // remove deletes a directory only when it is empty and throws otherwise, so this also requires
  // that the first child left nothing behind.
  std::filesystem::remove(run);
  std::ofstream(run) << "not a directory";
  ChildProcess child(argv, Env({"KOVA_TEST_FAIL_INIT=1"}));
  // Both runs exit with 1; the message and the absent GetDaemonInfo call tell this earlier failure
  // from the forced one.
  EXPECT_EQ(child.Wait(In(kTimeout)), 1);
  EXPECT_THAT(child.ErrorLines(), Contains(HasSubstr("the run directory " + run + " is not a directory")));
  EXPECT_THAT(child.ErrorLines(), Not(Contains("call: GetDaemonInfo")));
}

TEST_F(DaemonHostTest, UnreadableKivConfFailsStartUp) {
  WriteConfig("kiv.conf", "[trace\npatterns = \n");
  // No forced failure here: the host must give up by itself, or Wait would reach its deadline and
  // return -1.
  ChildProcess child(Command(), Env());
  EXPECT_EQ(child.Wait(In(kTimeout)), 1);
  EXPECT_THAT(child.ErrorLines(), Contains(HasSubstr("kova-test-daemon: cannot read kiv.conf")));
  EXPECT_THAT(child.ErrorLines(), Contains(HasSubstr("kiv.conf")));
  EXPECT_THAT(child.ErrorLines(), Not(Contains("call: GetDaemonInfo")));
}

TEST_F(DaemonHostTest, LoadsModulesFromTheModulePath) {
  const std::string installed = modules_ + "/testmod.so";
  std::filesystem::copy_file(TESTMOD_MODULE, installed);
  ::chmod(installed.c_str(), 0755);
  // Status 1 comes from the forced failure, so the "created" line is what proves that the module
  // was loaded.
  ChildProcess child(Command(), Env({"KOVA_TEST_CREATE=testmod:agent", "KOVA_TEST_FAIL_INIT=1"}));
  EXPECT_EQ(child.Wait(In(kTimeout)), 1);
  EXPECT_THAT(child.ErrorLines(), Contains("created testmod:agent"));
  EXPECT_THAT(child.ErrorLines(), Not(Contains(HasSubstr("WARNING:"))));
}

TEST_F(DaemonHostTest, UnsafeModuleDirectoryIsReportedAndStartUpGoesOn) {
  ::chmod(modules_.c_str(), 0777);
  // Initialisation is again made to fail on purpose. The GetDaemonInfo call shows that start-up
  // went past the rejected directory.
  ChildProcess child(Command(), Env({"KOVA_TEST_FAIL_INIT=1"}));
  EXPECT_EQ(child.Wait(In(kTimeout)), 1);
  EXPECT_THAT(child.ErrorLines(), Contains(HasSubstr("WARNING: module directory " + modules_ + " not used")));
  EXPECT_THAT(child.ErrorLines(), Contains("call: GetDaemonInfo"));
}

}  // namespace
