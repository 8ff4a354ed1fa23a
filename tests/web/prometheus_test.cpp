// Metric naming, label escaping and sample values of the /metrics text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tools/kova-web/prometheus.h"

namespace kova_web {
namespace {

// Checks, table by table, the three steps that turn an attribute into a line of metrics text:
// naming the metric, escaping a label value and writing the sample value. The two Append functions
// add to a string the caller owns, so each case starts with an empty one. A value that is not a
// number must be refused with nothing written.
TEST(PrometheusNaming, AttributeNamesBecomeValidMetricNames) {
  struct Case {
    const char* attribute;
    const char* metric;
    // True when the metric name differs from the attribute name by more than the kova_ prefix, so
    // that a label has to carry the original.
    bool name_label;
  };
  const Case cases[] = {
      {"load", "kova_load", false},
      {"Load_1m", "kova_Load_1m", false},
      {"1m", "kova_1m", false},                // the prefix makes a leading digit valid
      {"rx.bytes", "kova_rx_bytes", true},
      {"a:b", "kova_a_b", true},               // colons are left to recording rules
      {"<script>", "kova__script_", true},
      {"temp °C", "kova_temp___C", true},      // each byte of a multi-byte character
      {"", "kova_", false},
      {"web_connected", "kova_attr_web_connected", true},  // kova_web_* is kova-web's own
      {"web", "kova_web", false},
  };
  for (const Case& c : cases) {
    const MetricName m = AttributeMetricName(c.attribute);
    EXPECT_EQ(m.name, c.metric) << c.attribute;
    EXPECT_EQ(m.name_label, c.name_label) << c.attribute;
  }
}

TEST(PrometheusNaming, LabelValuesAreEscapedAndKeptUtf8) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // Some literals are split because a hex escape takes in all hex digits that follow: without the
  // split, the b of "byte" would become part of \xFF.
  const Case cases[] = {
      {"sys.cpu", "sys.cpu"},
      {"a\"b", "a\\\"b"},
      {"back\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines"},
      {"tab\there", "tab\there"},                        // only \ " and newline are escaped
      {"caf\xC3\xA9", "caf\xC3\xA9"},                    // valid UTF-8 stays
      {"bad\xFF" "byte", "bad\xEF\xBF\xBD" "byte"},      // invalid bytes become U+FFFD
      {"cut\xC3", "cut\xEF\xBF\xBD"},                    // a truncated sequence too
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // no surrogates
  };
  for (const Case& c : cases) {
    std::string out;
    AppendLabelValue(out, c.text);
    EXPECT_EQ(out, c.escaped) << c.text;
  }
}

TEST(PrometheusNaming, SampleValuesAreExact) {
  struct Case {
    nlohmann::json value;
    const char* text;
  };
  // The integer limits would lose digits if they went through a double, and JSON text has no form
  // for NaN or the infinities, so neither shortcut would pass.
  const Case cases[] = {
      {true, "1"},
      {false, "0"},
      {int64_t{-42}, "-42"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<uint64_t>::max(), "18446744073709551615"},
      {0.1, "0.1"},
      {1e300, "1e+300"},
      {-2.5e-10, "-2.5e-10"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(AppendSampleValue(out, c.value));
    EXPECT_EQ(out, c.text);
  }
  // The string "12" is refused too: the JSON type decides, not whether the text reads as a number.
  for (const nlohmann::json& other : {nlohmann::json("12"), nlohmann::json(nullptr), nlohmann::json::array({"a"}),
                                      nlohmann::json({{"message", 1}, {"text", "t"}})}) {
    std::string out;
    EXPECT_FALSE(AppendSampleValue(out, other)) << other.dump();
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace kova_web
