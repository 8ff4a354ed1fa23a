// The tree that `kova dump` rebuilds from viewer notifications.
#include "tools/kova/snapshot.h"

#include <vector>

#include "tools/kova/text.h"

namespace kova_tool {
namespace {

// Drops empty segments, so ".a..b." gives a and b, and an empty path gives an empty list. The
// views point into the argument and must not outlive it.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // For "a.b" start goes 0, 2, 4: the last segment ends at the size, and the step past it ends the
  // loop.
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    if (dot > start) out.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
  return out;
}

}  // namespace

// Sorts '.' before every other byte, so a container is followed directly by its whole subtree. In
// plain byte order "a-b" would fall between "a" and "a.c". DeleteContainer and the output loops
// stop at the first path outside the prefix and would miss entries without this order.
bool PathLess::operator()(std::string_view a, std::string_view b) const {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    if (a[i] == b[i]) continue;
    // Adding 1 keeps a zero byte distinct from '.', and the unsigned cast sorts bytes above 127
    // after ASCII.
    const unsigned ca = a[i] == '.' ? 0u : static_cast<unsigned char>(a[i]) + 1u;
    const unsigned cb = b[i] == '.' ? 0u : static_cast<unsigned char>(b[i]) + 1u;
    return ca < cb;
  }
  return a.size() < b.size();
}

bool PathUnder(std::string_view path, std::string_view prefix) {
  if (prefix.empty()) return true;
  if (path.size() < prefix.size() || path.substr(0, prefix.size()) != prefix) return false;
  // The next character must be a dot, so "ab" does not count as lying under "a". A path does lie
  // under itself.
  return path.size() == prefix.size() || path[prefix.size()] == '.';
}

// "a..b." becomes "a.b" and ".." becomes empty. The Snapshot methods compare paths as given, so a
// prefix typed by a user needs this first.
std::string NormalisePath(std::string_view path) {
  std::string out;
  for (std::string_view segment : Segments(path)) {
    if (!out.empty()) out.push_back('.');
    out.append(segment);
  }
  return out;
}

// A repeated create keeps the attributes already stored.
void Snapshot::CreateContainer(std::string_view path) {
  if (containers_.find(path) == containers_.end()) containers_.emplace(std::string(path), Attributes());
}

void Snapshot::DeleteContainer(std::string_view path) {
  // The subtree is one contiguous run starting here, even if the container itself has no entry. An
  // empty path removes everything.
  auto it = containers_.lower_bound(path);
  while (it != containers_.end() && PathUnder(it->first, path)) it = containers_.erase(it);
}

void Snapshot::SetAttribute(std::string_view path, std::string_view name, Ref<IKIVVariant> value) {
  auto it = containers_.find(path);
  // Creates the container if needed, but not its parents; FormatTree writes lines for those
  // itself.
  if (it == containers_.end()) it = containers_.emplace(std::string(path), Attributes()).first;
  auto attribute = it->second.find(name);
  if (attribute == it->second.end()) {
    it->second.emplace(std::string(name), std::move(value));
  } else {
    attribute->second = std::move(value);
  }
}

// The container stays even when its last attribute goes, and unknown paths or names are ignored.
void Snapshot::DeleteAttribute(std::string_view path, std::string_view name) {
  auto it = containers_.find(path);
  if (it == containers_.end()) return;
  auto attribute = it->second.find(name);
  if (attribute != it->second.end()) it->second.erase(attribute);
}

// The pointer is borrowed: replacing or deleting the attribute drops the snapshot's reference to
// it.
IKIVVariant* Snapshot::Find(std::string_view path, std::string_view name) const {
  auto it = containers_.find(path);
  if (it == containers_.end()) return nullptr;
  auto attribute = it->second.find(name);
  return attribute == it->second.end() ? nullptr : attribute->second.get();
}

std::string Snapshot::FormatTree(std::string_view prefix) const {
  std::string out;
  std::vector<std::string> printed;  // segments of the last container line
  for (auto it = containers_.lower_bound(prefix); it != containers_.end() && PathUnder(it->first, prefix); ++it) {
    const std::vector<std::string_view> segments = Segments(it->first);
    // Counts the leading segments shared with the previous container, whose lines are already out.
    // After a.b, the path a.c shares one, so only "c" is printed, indented by two blanks.
    size_t common = 0;
    while (common < segments.size() && common < printed.size() && segments[common] == printed[common]) ++common;
    // Parents that are not containers of their own (outside the prefix)
    // still get a line, so the indentation always shows the whole path.
    for (size_t depth = common; depth < segments.size(); ++depth) {
      out.append(depth * 2, ' ');
      out += QuoteToken(segments[depth]);
      out.push_back('\n');
    }
    printed.assign(segments.begin(), segments.end());
    for (const auto& [name, value] : it->second) {
      // One level deeper than the container's own line: four blanks under a.b, none for attributes
      // of the root.
      out.append(segments.size() * 2, ' ');
      out += QuoteToken(name);
      out += " = ";
      out += QuoteToken(FormatValue(value.get()));
      out.push_back('\n');
    }
  }
  return out;
}

std::string Snapshot::FormatFlat(std::string_view prefix) const {
  std::string out;
  for (auto it = containers_.lower_bound(prefix); it != containers_.end() && PathUnder(it->first, prefix); ++it) {
    const std::string path = QuoteToken(it->first);
    // A container without attributes gets a line with its path alone, so that it still shows up;
    // an empty root is left out.
    if (it->second.empty() && !it->first.empty()) {
      out += path;
      out.push_back('\n');
    }
    for (const auto& [name, value] : it->second) {
      out += path;
      out.push_back(' ');
      out += QuoteToken(name);
      out += " = ";
      out += QuoteToken(FormatValue(value.get()));
      out.push_back('\n');
    }
  }
  return out;
}

nlohmann::json Snapshot::ToJson(std::string_view prefix) const {
  // Starts as an object, so an empty result is {} and not null. Containers are keyed by full path
  // and are not nested.
  nlohmann::json containers = nlohmann::json::object();
  for (auto it = containers_.lower_bound(prefix); it != containers_.end() && PathUnder(it->first, prefix); ++it) {
    if (it->first.empty() && it->second.empty()) continue;  // the bare root
    nlohmann::json attributes = nlohmann::json::object();
    for (const auto& [name, value] : it->second) attributes[name] = ValueToJson(value.get());
    containers[it->first] = std::move(attributes);
  }
  return nlohmann::json{{"containers", std::move(containers)}};
}

}  // namespace kova_tool
