// An agent component that cannot be created stops start-up with code 4.
#include "tests/plugins/plugin_host_fixture.h"

namespace {

TEST_F(PluginHostTest, AgentThatCannotBeCreatedFailsStartupWithCode4) {
  LoadModules(TEST_BADAGENT_MODULES);
  TraceCapture trace("kova.daemon.main");
  EXPECT_FALSE(Initialise());
  EXPECT_TRUE(trace.Has("Creating agent 'test-bad'"));
  EXPECT_TRUE(trace.Has("FAILED creating agent component"));
  EXPECT_TRUE(trace.Has("FAIL init_agents() returned false"));
  EXPECT_EQ(LastError(), "3/4: test-bad (cause 34)");
  // The monitors were never reached.
  EXPECT_EQ(trace.Find("Enter init_monitors"), -1);
}

}  // namespace
