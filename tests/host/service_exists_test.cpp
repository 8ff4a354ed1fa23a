// kivServiceExists: which names it accepts, and where it looks.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "system/kiv_daemon.h"
#include "system/kiv_debug.h"

namespace {

// Builds two private unit directories, so the results do not depend on the units installed on the
// machine.
class ServiceExistsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kivDebugSetStderr(false);
    std::string pattern = (std::filesystem::temp_directory_path() / "kova-units-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    std::filesystem::create_directory(root_ + "/etc");
    std::filesystem::create_directory(root_ + "/lib");
    // sshd exists only in etc and cron only in lib, so finding both proves that each directory is
    // searched.
    for (const char* unit : {"etc/sshd.service", "lib/cron.service", "lib/getty@.service", "lib/kova.socket"}) {
      std::ofstream(root_ + "/" + unit) << "[Unit]\n";
    }
    // Masked units are links to /dev/null; a link counts as installed.
    std::filesystem::create_symlink("/dev/null", root_ + "/etc/masked.service");
    // A file outside the unit directories that a bad name could reach.
    std::ofstream(root_ + "/secret.service") << "x";
    kivStringArray dirs;
    dirs.Append((root_ + "/etc").c_str());
    dirs.Append((root_ + "/lib").c_str());
    TEST_kivSetServiceDirectories(&dirs);
  }
  void TearDown() override {
    TEST_kivSetServiceDirectories(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
    kivDebugSetStderr(true);
  }
  std::string root_;
};

TEST_F(ServiceExistsTest, FindsInstalledUnits) {
  struct Case {
    const char* name;
    bool exists;
  };
  // A name without a unit suffix means a service: "kova" is not found although kova.socket is
  // there. "getty@tty1" is found through its template getty@.service, and "secret" is well formed
  // but lies in the parent directory.
  const Case cases[] = {
      {"sshd", true},          {"sshd.service", true}, {"cron", true},          {"kova.socket", true},
      {"kova", false},         {"getty@tty1", true},   {"getty@tty1.service", true}, {"masked", true},
      {"no-such-unit", false}, {"sshd.socket", false}, {"a:b_c-d.e", false},    {"secret", false},
  };
  for (const Case& c : cases) {
    // Starting from the wrong answer proves that the call writes the result. Its return value says
    // only that the name was accepted, so it is true for missing units too.
    bool exists = !c.exists;
    EXPECT_TRUE(kivServiceExists(c.name, exists)) << c.name;
    EXPECT_EQ(exists, c.exists) << c.name;
  }
}

TEST_F(ServiceExistsTest, RefusesNamesThatAreNotUnitNames) {
  const std::string too_long(256, 'a');
  // Shorter than the name above, yet refused: the suffix counts towards the length, 250 + 8 = 258.
  const std::string too_long_with_suffix(250, 'a');  // 258 with ".service"
  const char* bad[] = {"", "../secret", "../../etc/passwd", "a/b", "/etc/passwd", ".hidden", "..",
                       "a;b", "a b", "a$(reboot)", "a`id`", "a\nb", "a*", "sshd\\", "ünïcode"};
  for (const char* name : bad) {
    // Starts true, so a refused name must also clear the result.
    bool exists = true;
    EXPECT_FALSE(kivServiceExists(name, exists)) << name;
    EXPECT_FALSE(exists) << name;
  }
  for (const std::string& name : {too_long, too_long_with_suffix}) {
    bool exists = true;
    EXPECT_FALSE(kivServiceExists(name.c_str(), exists)) << name.size();
    EXPECT_FALSE(exists);
  }
  bool exists = true;
  EXPECT_FALSE(kivServiceExists(nullptr, exists));
  EXPECT_FALSE(exists);
}

}  // namespace
