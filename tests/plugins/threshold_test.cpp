// The threshold monitor: rules that do not parse are named with their key;
// values that cross a limit raise an alert, and one that comes back past the
// hysteresis a recovery alert.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "plugins/threshold/rules.h"
#include "plugins/threshold/threshold_monitor.h"
#include "tests/plugins/plugin_fakes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/trace_capture.h"

namespace {

using Lines = std::vector<std::string>;

TEST(ThresholdRules, GlobMatchesWithinAndAcrossSegments) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"sys.fs.*", "sys.fs.root", true},   {"sys.fs.*", "sys.fs.a.b", false}, {"sys.**", "sys.fs.a.b", true},
      {"sys.*.busy", "sys.cpu.busy", true}, {"sys.cpu?", "sys.cpu0", true},   {"sys.cpu?", "sys.cpu.", false},
      {"*", "", true},                      {"a*b", "ab", true},              {"a*b", "a.b", false},
      {"sys.cpu", "sys.cpu", true},         {"sys.cpu", "sys.cpu0", false},   {"**.eth0", "sys.net.eth0", true},
  };
  for (const Case& c : cases) EXPECT_EQ(threshold::GlobMatch(c.pattern, c.path), c.match) << c.pattern << " " << c.path;
}

class ThresholdMonitor : public ::testing::Test {
 protected:
  void SetUp() override { daemon_.AttachNew(new FakeDaemon(&log_)); }

  bool Start(const std::string& rules) {
    root_ = ConfigFromText(dir_.Sub("kovad.conf"), "[monitors.limits]\ntype = \"threshold\"\n" + rules);
    monitor_.AttachNew(static_cast<IKOVAMonitor*>(threshold::CreateMonitor()));
    return monitor_->Initialise(daemon_.get(), "limits", Node(root_.get(), "monitors.limits").get());
  }
  void Set(const char* path, const char* name, double value) {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetDouble(value);
    monitor_->SetAttribute(path, name, v.get());
  }
  void SetText(const char* path, const char* name, const char* text) {
    bexSmartPointer<IKIVVariant> v;
    create_IKIVVariant(&v);
    v->SetString(text, -1);
    monitor_->SetAttribute(path, name, v.get());
  }

  TempDir dir_;
  WriteLog log_;
  bexSmartPointer<FakeDaemon> daemon_;
  bexSmartPointer<IKIVConfigNode> root_;
  bexSmartPointer<IKOVAMonitor> monitor_;
};

TEST_F(ThresholdMonitor, RuleThatDoesNotParseIsNamedWithItsKey) {
  struct Case {
    const char* rule;
    const char* key;
  };
  const std::string good = "path = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \">\"\nlimit = 90\n";
  const Case cases[] = {
      {"attribute = \"busy\"\ncomparison = \">\"\nlimit = 90\n", "path"},
      {"path = \"sys.cpu\"\ncomparison = \">\"\nlimit = 90\n", "attribute"},
      {"path = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \"=>\"\nlimit = 90\n", "comparison"},
      {"path = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \">\"\nlimit = \"high\"\n", "limit"},
      {"path = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \">\"\n", "limit"},
      {"path = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \">\"\nlimit = 90\nhysteresis = -1\n", "hysteresis"},
      {"path = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \">\"\nlimit = 90\nseverity = \"loud\"\n", "severity"},
      {"path = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \">\"\nlimit = 90\ntext = 3\n", "text"},
      {"path = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \">\"\nlimit = 90\nlimt = 80\n", "limt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rule);
    TraceCapture trace("kova.plugin.threshold");
    EXPECT_FALSE(Start(std::string("[monitors.limits.ok]\n") + good + "[monitors.limits.broken]\n" + c.rule));
    bool named = false;
    for (const auto& line : trace.messages()) {
      named = named || line.rfind(std::string("FAIL threshold monitor <limits>, rule <broken>: key '") + c.key + "'",
                                  0) == 0;
    }
    EXPECT_TRUE(named);
    bexSmartPointer<IKIVErrorMessage> error;
    ASSERT_TRUE(kivGetLastError(&error));
    kivString arg;
    ASSERT_TRUE(error->GetArgument(2, arg));
    EXPECT_STREQ(arg, c.key);
  }
  EXPECT_TRUE(Start("[monitors.limits.ok]\n" + good));
}

TEST_F(ThresholdMonitor, CrossingRaisesAndComingBackPastTheHysteresisRecovers) {
  ASSERT_TRUE(Start(
      "[monitors.limits.busy]\npath = \"sys.cpu\"\nattribute = \"busy\"\ncomparison = \">\"\nlimit = 90\n"
      "hysteresis = 5\nseverity = \"error\"\ntext = \"CPU busy {value}% on {path} (limit {limit}%)\"\n"
      "[monitors.limits.disk]\npath = \"sys.fs.*\"\nattribute = \"used-percent\"\ncomparison = \">=\"\nlimit = 95\n"
      "[monitors.limits.low]\npath = \"sys.memory\"\nattribute = \"available\"\ncomparison = \"<\"\nlimit = 100\n"
      // A glob rule beside an exact one on the same attribute.
      "[monitors.limits.core]\npath = \"sys.cpu.*\"\nattribute = \"busy\"\ncomparison = \">=\"\nlimit = 99.5\n"));
  ASSERT_TRUE(monitor_->Activate());
  Set("sys.cpu", "busy", 50);
  Set("sys.cpu", "busy", 95);    // crosses
  Set("sys.cpu", "busy", 99);    // still above: nothing new
  Set("sys.cpu", "busy", 87);    // below the limit, within the hysteresis
  Set("sys.cpu", "busy", 85);    // at limit - hysteresis: recovered
  Set("sys.cpu", "busy", 91);    // crosses again
  Set("sys.cpu", "idle", 99);    // another attribute
  Set("sys.cpu.cpu0", "busy", 99);  // another path, below the glob rule's limit
  Set("sys.cpu.cpu1", "busy", 100);
  Set("sys.fs.root", "used-percent", 95);
  Set("sys.fs.home", "used-percent", 96);
  Set("sys.fs.root", "used-percent", 94);
  SetText("sys.memory", "available", "50");  // a number as text counts
  SetText("sys.memory", "available", "lots");  // not a number: ignored
  monitor_->DeleteContainer("sys.memory");  // the state goes with the value
  SetText("sys.memory", "available", "40");
  EXPECT_EQ(log_.lines(),
            (Lines{"alert error sys.cpu: CPU busy 95% on sys.cpu (limit 90%)",
                   "alert info sys.cpu: Recovered: CPU busy 85% on sys.cpu (limit 90%)",
                   "alert error sys.cpu: CPU busy 91% on sys.cpu (limit 90%)",
                   "alert warning sys.cpu.cpu1: sys.cpu.cpu1 busy is 100 (>= 99.5)",
                   "alert warning sys.fs.root: sys.fs.root used-percent is 95 (>= 95)",
                   "alert warning sys.fs.home: sys.fs.home used-percent is 96 (>= 95)",
                   "alert info sys.fs.root: Recovered: sys.fs.root used-percent is 94 (>= 95)",
                   "alert warning sys.memory: sys.memory available is 50 (< 100)",
                   "alert warning sys.memory: sys.memory available is 40 (< 100)"}));
  // Alerts carry the figures as details.
  IKOVAAlert* first = log_.Alert(0);
  ASSERT_EQ(first->GetDetailCount(), 6u);
  kivString name;
  bexSmartPointer<IKIVVariant> value;
  ASSERT_TRUE(first->GetDetail(4, name, &value));
  EXPECT_STREQ(name, "value");
  double number = 0;
  EXPECT_TRUE(value->GetDouble(number));
  EXPECT_EQ(number, 95);
  EXPECT_NE(first->GetTime(), 0u);
  monitor_->Shutdown();
}

// Names and paths of every length from 1 to 20 bytes (every way a text's
// last bytes are read for its hash), names that differ only in their middle,
// enough rules for the tables to grow, and two rules on one value.
TEST_F(ThresholdMonitor, EveryRuleOfManyIsFoundAndNoOther) {
  const std::string long_path = "abcdefghij.klmnopqrs";
  std::vector<std::pair<std::string, std::string>> pairs;  // (path, attribute)
  for (size_t n = 1; n <= 20; ++n) {
    pairs.emplace_back(long_path.substr(0, n), std::string(n - 1, 'x') + "y");
    std::string middle(20, 'm');
    middle[n - 1] = 'q';
    pairs.emplace_back("mid", middle);
  }
  std::string rules;
  for (size_t i = 0; i < pairs.size(); ++i) {
    rules += "[monitors.limits.r" + std::to_string(100 + i) + "]\npath = \"" + pairs[i].first +
             "\"\nattribute = \"" + pairs[i].second + "\"\ncomparison = \">\"\nlimit = 10\n";
  }
  rules +=
      "[monitors.limits.z-low]\npath = \"two\"\nattribute = \"v\"\ncomparison = \"<\"\nlimit = 0\n"
      "[monitors.limits.z-high]\npath = \"two\"\nattribute = \"v\"\ncomparison = \">\"\nlimit = 100\n";
  ASSERT_TRUE(Start(rules));
  Lines expected;
  for (size_t i = 0; i < pairs.size(); ++i) {
    const auto& [path, name] = pairs[i];
    const auto& [other_path, other_name] = pairs[(i + 1) % pairs.size()];
    Set(path.c_str(), name.c_str(), 5);           // below: nothing
    Set(path.c_str(), other_name.c_str(), 20);    // a name without a rule on this path
    Set(other_path.c_str(), name.c_str(), 20);    // a path without a rule for this name
    Set(path.c_str(), (name + "z").c_str(), 20);  // a longer name
    Set(path.c_str(), name.c_str(), 20);
    expected.push_back("alert warning " + path + ": " + path + " " + name + " is 20 (> 10)");
  }
  Set("two", "v", -1);
  Set("two", "v", 101);
  Set("two", "v", 50);
  expected.push_back("alert warning two: two v is -1 (< 0)");
  expected.push_back("alert warning two: two v is 101 (> 100)");  // rules in name order
  expected.push_back("alert info two: Recovered: two v is 101 (< 0)");
  expected.push_back("alert info two: Recovered: two v is 50 (> 100)");
  EXPECT_EQ(log_.lines(), expected);
  monitor_->Shutdown();
}

// A deleted value's state is forgotten (it raises again when it comes back
// above the limit); a deletion of another attribute or container is not.
TEST_F(ThresholdMonitor, DeletedValueStartsAfresh) {
  ASSERT_TRUE(Start("[monitors.limits.busy]\npath = \"sys.cpu*\"\nattribute = \"busy\"\ncomparison = \">\"\nlimit = 90\n"));
  Set("sys.cpu", "busy", 95);
  monitor_->DeleteAttribute("sys.cpu", "idle");
  monitor_->DeleteContainer("sys.cpu0");
  Set("sys.cpu", "busy", 96);  // still raised: nothing
  monitor_->DeleteAttribute("sys.cpu", "busy");
  Set("sys.cpu", "busy", 97);
  Set("sys.cpu0", "busy", 98);
  monitor_->DeleteContainer("sys");
  Set("sys.cpu0", "busy", 99);
  EXPECT_EQ(log_.lines(), (Lines{"alert warning sys.cpu: sys.cpu busy is 95 (> 90)",
                                 "alert warning sys.cpu: sys.cpu busy is 97 (> 90)",
                                 "alert warning sys.cpu0: sys.cpu0 busy is 98 (> 90)",
                                 "alert warning sys.cpu0: sys.cpu0 busy is 99 (> 90)"}));
  monitor_->Shutdown();
}

}  // namespace
