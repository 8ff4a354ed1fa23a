// The /metrics text of a mirror: kova-web's own metrics, then one gauge
// family per metric name with a sample per attribute. The tree is walked in
// chunks (the feed goes on between them); samples are gathered per family,
// because the format wants each family's samples together and the tree is
// ordered by path.
#include <algorithm>
#include <unordered_map>

#include "tools/kova-web/mirror.h"
#include "tools/kova-web/prometheus.h"

namespace kova_web {
namespace {

// One of kova-web's own metrics: HELP, TYPE and its single sample.
void AppendOwn(std::string& out, const char* name, const char* type, const char* help,
               const nlohmann::json& value) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
  out += name;
  out += ' ';
  AppendSampleValue(out, value);
  out += '\n';
}

// What an attribute name turns into, found once per scrape per name.
struct Family {
  std::string metric;
  std::string* body = nullptr;  // the family's sample lines
  bool name_label = false;
  std::string name_value;       // the escaped name label value
};

}  // namespace

std::optional<std::string> Mirror::RenderMetrics(int64_t now_us, size_t max_bytes) const {
  const MirrorStatus s = Status(now_us);
  std::string out;
  AppendOwn(out, "kova_web_connected", "gauge", "1 while kova-web is connected to the daemon", s.connected ? 1 : 0);
  AppendOwn(out, "kova_web_sessions_total", "counter", "Sessions with the daemon since kova-web started", s.sessions);
  AppendOwn(out, "kova_web_reconnects_total", "counter", "Sessions after the first", s.reconnects);
  AppendOwn(out, "kova_web_attributes", "gauge", "Attributes in the mirror", uint64_t{s.attributes});
  AppendOwn(out, "kova_web_containers", "gauge", "Containers in the mirror", uint64_t{s.containers});
  AppendOwn(out, "kova_web_changes_total", "counter", "Notifications applied to the mirror", s.changes);
  AppendOwn(out, "kova_web_changes_per_second", "gauge", "Notifications per second over the last seconds",
            s.changes_per_second);
  AppendOwn(out, "kova_web_alerts_total", "counter", "Alerts received", s.alerts);
  AppendOwn(out, "kova_web_history_samples", "gauge", "Samples held by the history rings",
            uint64_t{s.history_samples});
  AppendOwn(out, "kova_web_event_clients", "gauge", "Event-stream clients connected", uint64_t{s.streams});
  AppendOwn(out, "kova_web_event_clients_dropped_total", "counter", "Event-stream clients dropped for reading too slowly",
            s.streams_dropped);

  std::unordered_map<std::string, std::string> bodies;  // metric name -> samples
  std::unordered_map<std::string, Family> families;     // attribute name -> family
  std::string path_label;
  // What the answer will hold so far: checked after each chunk, so an
  // answer that would pass `max_bytes` is given up after at most one chunk
  // more, not built whole.
  size_t size = out.size();
  TreeCursor cursor;
  while (!cursor.done) {
    if (size > max_bytes) return std::nullopt;
    YieldToFeed();
    std::lock_guard<std::mutex> lock(mutex_);
    WalkChunk(
        "", cursor,
        [&](const std::string& path, const Container&) {
          path_label.clear();
          AppendLabelValue(path_label, path);
        },
        [&](const std::string& name, const Attribute& attribute) {
          if (!IsSampleValue(attribute.value)) return;
          auto f = families.find(name);
          if (f == families.end()) {
            MetricName metric = AttributeMetricName(name);
            Family family;
            family.body = &bodies[metric.name];
            family.metric = metric.name;
            family.name_label = metric.name_label;
            if (family.name_label) AppendLabelValue(family.name_value, name);
            f = families.emplace(name, std::move(family)).first;
            size += f->second.metric.size() + sizeof "# TYPE  gauge\n" - 1;
          }
          std::string& body = *f->second.body;
          const size_t before = body.size();
          body += f->second.metric;
          body += "{path=\"";
          body += path_label;
          if (f->second.name_label) {
            body += "\",name=\"";
            body += f->second.name_value;
          }
          body += "\"} ";
          AppendSampleValue(body, attribute.value);
          body += '\n';
          size += body.size() - before;
        });
  }
  if (size > max_bytes) return std::nullopt;

  std::vector<const std::pair<const std::string, std::string>*> sorted;
  sorted.reserve(bodies.size());
  size_t total = out.size();
  for (const auto& entry : bodies) {
    sorted.push_back(&entry);
    total += entry.second.size() + entry.first.size() + 16;
  }
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out.reserve(total);
  for (const auto* entry : sorted) {
    out += "# TYPE ";
    out += entry->first;
    out += " gauge\n";
    out += entry->second;
  }
  return out;
}

}  // namespace kova_web
