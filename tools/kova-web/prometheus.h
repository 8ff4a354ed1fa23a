// The Prometheus text exposition (format 0.0.4) of kova values: how an
// attribute becomes a metric name, how label values are escaped and how a
// value is written as a sample. Pure functions, safe from any thread.
//
// Naming (stable; doc/web.md describes it for people who write queries):
//   metric  kova_<attribute name>, every byte outside [a-zA-Z0-9_] replaced
//           by '_'; a name whose result would begin with "web_" becomes
//           kova_attr_web_..., because kova_web_* belongs to kova-web itself
//   labels  path="<container path>", and name="<attribute name>" whenever the
//           metric name is not kova_ followed by the name verbatim, so two
//           names that sanitise alike ("a.b", "a_b") never make one series
// Booleans are 0 and 1; numbers are written exactly (integers in decimal,
// doubles as the shortest text that reads back the same, NaN, +Inf, -Inf).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kova_web {

struct MetricName {
  std::string name;        // the metric name
  bool name_label = false;  // the sample needs name="<attribute>"
};

// The metric an attribute called `attribute` is exported as.
MetricName AttributeMetricName(std::string_view attribute);

// Appends `text` escaped as a label value (\\, \", \n; bytes that are not
// UTF-8 become U+FFFD, as the format is UTF-8).
void AppendLabelValue(std::string& out, std::string_view text);

// Appends the sample value of a JSON value as the mirror holds it; false
// (and nothing appended) when it is neither a number nor a boolean.
bool AppendSampleValue(std::string& out, const nlohmann::json& value);

// True for the values exported as gauges: numbers and booleans.
inline bool IsSampleValue(const nlohmann::json& value) { return value.is_number() || value.is_boolean(); }

}  // namespace kova_web
