// kovad as a process: started with a configuration directory, it creates its
// configuration, stops cleanly on SIGTERM or SIGINT (exit 0, every shutdown
// step reported, no leak under the sanitizers), and refuses a broken
// configuration file without touching it.
#include <gtest/gtest.h>

#include <signal.h>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace {

// Gives every test its own configuration and run directory and the command line that points kovad
// at them. The child is then judged from outside, by its exit status, its output and the
// configuration file it leaves behind.
class KovadProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    etc_ = dir_.MakeDir("etc");
    run_ = dir_.MakeDir("run");
  }
  // The tests match trace text in the child's output, so the command line has to turn that trace
  // code on.
  std::vector<std::string> Args() {
    return {std::string(KOVA_BIN_DIR) + "/kovad", "--config-dir", etc_, "--run-dir", run_, "--trace",
            "kova.daemon.main"};
  }
  TempDir dir_;
  std::string etc_;
  std::string run_;
};

TEST_F(KovadProcess, StopsCleanlyOnSignal) {
  for (int sig : {SIGTERM, SIGINT}) {
    // Written again on each pass, so the SIGINT run also starts from the bare file and not from
    // the one the SIGTERM run filled in.
    WriteFile(etc_ + "/kovad.conf", "[settings]\nip-enabled = false\n");
    Subprocess kovad(Args());
    ASSERT_TRUE(kovad.started());
    // The signal waits for this line; sent earlier, it could hit a process that is still starting.
    ASSERT_TRUE(kovad.WaitForOutput("Begin RunDaemon() - this will not exit until shutdown")) << kovad.output();
    kovad.Signal(sig);
    EXPECT_EQ(kovad.Wait(), 0) << kovad.output();
    size_t pos = 0;
    // Each search starts at the previous hit, so the cache step must be reported after the IPC
    // step. A missing text leaves pos alone and the later texts are still looked for.
    for (const char* text : {"Shutting down IPC", "Shutting down cache", "Shutting down"}) {
      const size_t at = kovad.output().find(text, pos);
      EXPECT_NE(at, std::string::npos) << text << "\n" << kovad.output();
      if (at != std::string::npos) pos = at;
    }
    const std::string conf = ReadFile(etc_ + "/kovad.conf");
    for (const char* node : {"[targets]", "[monitors]", "[agents]", "[uplinks]", "[downlinks]"}) {
      EXPECT_NE(conf.find(node), std::string::npos) << node;
    }
  }
}

TEST_F(KovadProcess, BrokenConfigurationFailsStartupAndNamesThePlace) {
  const std::string broken = "[settings]\nip-port = 70000x\n";
  WriteFile(etc_ + "/kovad.conf", broken);
  Subprocess kovad(Args());
  const int status = kovad.Wait();
  EXPECT_NE(status, 0);
  EXPECT_NE(status, -1);
  EXPECT_NE(kovad.output().find("kovad.conf"), std::string::npos) << kovad.output();
  EXPECT_NE(kovad.output().find("line 2"), std::string::npos) << kovad.output();
  EXPECT_NE(kovad.output().find("FAIL load_config() returned false"), std::string::npos) << kovad.output();
  EXPECT_EQ(ReadFile(etc_ + "/kovad.conf"), broken);
}

}  // namespace
