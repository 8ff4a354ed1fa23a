// The alert log: one valid JSON line per alert whatever its bytes, written
// at once, and a file that follows log rotation.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "plugins/alertlog/alert_file.h"
#include "plugins/alertlog/alert_json.h"
#include "plugins/alertlog/alertlog_target.h"
#include "tests/plugins/plugin_fakes.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace alertlog;

// The component factory writes the new object through a void** into the smart pointer's own slot,
// hence the cast. EXPECT is used because ASSERT can only return from a void function.
bexSmartPointer<IKOVAAlert> MakeAlert(const std::string& text) {
  bexSmartPointer<IKOVAAlert> alert;
  EXPECT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  alert->SetText(text.c_str());
  return alert;
}

// Every byte that is not part of a valid sequence becomes four plain characters, a backslash, x
// and two lower-case hex digits. Valid multi-byte characters pass through unchanged.
TEST(AlertJson, InvalidUtf8IsEscapedAndValidTextKept) {
  struct Case {
    std::string in, out;
  };
  // A bad sequence is escaped byte by byte, not as one unit. For example c0 af would decode to
  // '/', which needs only one byte, so both bytes are escaped; f4 90 80 80 would be U+110000, one
  // past the last code point. When adding cases, remember that a C++ hex escape swallows all hex
  // digits that follow it.
  const Case cases[] = {
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\xff", "\\xff"},
      {"a\xc3", "a\\xc3"},                      // truncated sequence
      {"\xc0\xaf", "\\xc0\\xaf"},               // overlong
      {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},      // overlong
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},      // surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // above U+10FFFF
      {"\x80x", "\\x80x"},                      // lone continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeInvalidUtf8(c.in), c.out) << c.in;
}

TEST(AlertJson, LineHoldsEveryFieldAndParsesWhateverTheAlertHolds) {
  bexSmartPointer<IKOVAAlert> alert = MakeAlert("disk \xff full\n\"quoted\"");
  alert->SetSeverity(kovaAlertCritical);
  alert->SetOrigin("sys.fs.\xfe");
  alert->SetId("id-1");
  // Microseconds since the epoch: 1766084400 whole seconds give 2025-12-18T19:00:00Z and the
  // remaining 123456 become the fraction. The line carries both the text form and this exact
  // number.
  alert->SetTime(1766084400123456ull);
  bexSmartPointer<IKIVVariant> v;
  // One variant is refilled for all three details. The values expected below, 91.5, the string and
  // 7, hold only if AddDetail takes the value at the time of the call.
  create_IKIVVariant(&v);
  v->SetDouble(91.5);
  alert->AddDetail("used", v.get());
  v->SetString("bad \xc0", -1);
  alert->AddDetail("na\xffme", v.get());
  v->SetUnsigned(7);
  alert->AddDetail("used", v.get());  // duplicates are kept
  const std::string line = AlertLine(alert.get());
  ASSERT_EQ(line.back(), '\n');
  // The alert text contains a raw newline, which must be written as a JSON escape. Readers split
  // the log at newlines, so the only one allowed is the terminator.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  const auto json = nlohmann::json::parse(line);  // throws on invalid UTF-8
  EXPECT_EQ(json["time"], "2025-12-18T19:00:00.123456Z");
  EXPECT_EQ(json["time-us"], 1766084400123456ull);
  EXPECT_EQ(json["severity"], "critical");
  EXPECT_EQ(json["origin"], "sys.fs.\\xfe");
  // After parsing, the newline and quotes are back as they were, but the bad byte stays as the
  // four visible characters of its escape.
  EXPECT_EQ(json["text"], "disk \\xff full\n\"quoted\"");
  EXPECT_EQ(json["id"], "id-1");
  ASSERT_EQ(json["details"].size(), 3u);
  EXPECT_EQ(json["details"][0]["name"], "used");
  EXPECT_EQ(json["details"][0]["value"], 91.5);
  EXPECT_EQ(json["details"][1]["name"], "na\\xffme");
  EXPECT_EQ(json["details"][1]["value"], "bad \\xc0");
  EXPECT_EQ(json["details"][2]["value"], 7);
}

TEST(AlertFile, AppendsWholeLinesAndFollowsRotation) {
  TempDir dir;
  const std::string path = dir.Sub("alerts.jsonl");
  // The umask is fixed so that the mode check does not depend on the caller's environment. 022
  // takes nothing from 0640, whereas an inherited 077 would leave 0600.
  const mode_t old = ::umask(022);
  AlertFile file;
  std::string error;
  ASSERT_TRUE(file.Open(path, error)) << error;
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(file.Append("one\n", error));
  EXPECT_EQ(ReadFile(path), "one\n");  // on disk at once
  // A rename leaves an open descriptor attached to the moved file. The next Append must therefore
  // notice that the path no longer names its file and create a new one, or "two" would land in
  // alerts.jsonl.1.
  ASSERT_EQ(std::rename(path.c_str(), (path + ".1").c_str()), 0);
  ASSERT_TRUE(file.Append("two\n", error));
  EXPECT_EQ(ReadFile(path + ".1"), "one\n");
  EXPECT_EQ(ReadFile(path), "two\n");
  // Here the path names nothing at all, as when a rotation deletes the file, and Append must again
  // create it.
  std::remove(path.c_str());
  ASSERT_TRUE(file.Append("three\n", error));
  EXPECT_EQ(ReadFile(path), "three\n");
}

// Two different failures are tried, a missing parent directory and a path that is itself a
// directory. Both must put the path into the error text.
TEST(AlertFile, PathThatCannotBeOpenedIsNamed) {
  TempDir dir;
  AlertFile file;
  std::string error;
  EXPECT_FALSE(file.Open(dir.Sub("missing/alerts.jsonl"), error));
  EXPECT_NE(error.find("missing/alerts.jsonl"), std::string::npos) << error;
  EXPECT_FALSE(file.Open(dir.path(), error));
  EXPECT_NE(error.find(dir.path()), std::string::npos) << error;
}

TEST(AlertlogTarget, NeedsAFileAndAppendsEachAlert) {
  TempDir dir;
  kivSetConfigDirectory(dir.path().c_str());
  WriteLog log;
  bexSmartPointer<FakeDaemon> daemon;
  daemon.AttachNew(new FakeDaemon(&log));
  // The file setting is in turn absent, empty, not a string, and in a directory that does not
  // exist. Each must make Initialise return false, so the fault shows at start-up and not at the
  // first alert.
  for (const char* bad : {"", "file = \"\"\n", "file = 5\n", "file = \"no/such/dir/x.log\"\n"}) {
    auto root = ConfigFromText(dir.Sub("kovad.conf"), std::string("[targets.log]\ntype = \"alertlog\"\n") + bad);
    bexSmartPointer<IKOVATarget> target;
    target.AttachNew(static_cast<IKOVATarget*>(alertlog::CreateTarget()));
    EXPECT_FALSE(target->Initialise(daemon.get(), "log", Node(root.get(), "targets.log").get())) << bad;
  }
  // A relative path is taken from the configuration directory.
  auto root = ConfigFromText(dir.Sub("kovad.conf"), "[targets.log]\ntype = \"alertlog\"\nfile = \"a.jsonl\"\n");
  bexSmartPointer<IKOVATarget> target;
  target.AttachNew(static_cast<IKOVATarget*>(alertlog::CreateTarget()));
  ASSERT_TRUE(target->Initialise(daemon.get(), "log", Node(root.get(), "targets.log").get()));
  target->RaiseAlert(MakeAlert("first").get());
  target->RaiseAlert(MakeAlert("second").get());
  target->Shutdown();
  const std::string text = ReadFile(dir.Sub("a.jsonl"));
  const size_t split = text.find('\n');
  ASSERT_NE(split, std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(text.substr(0, split))["text"], "first");
  // The parser accepts the trailing newline as white space but throws on further content, so this
  // also shows that there is no third line.
  EXPECT_EQ(nlohmann::json::parse(text.substr(split + 1))["text"], "second");
}

}  // namespace
