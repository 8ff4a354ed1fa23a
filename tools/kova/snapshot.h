// Snapshot: the cache tree as a viewer rebuilds it from notifications, for
// `kova dump`. Containers are kept by full dotted path, sorted, each with its
// attributes sorted by name. Not thread-safe; one owner.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/kova/value.h"

namespace kova_tool {

// True when `path` is `prefix` or lies below it ("sys" covers "sys" and
// "sys.cpu", not "system"). An empty prefix covers everything.
bool PathUnder(std::string_view path, std::string_view prefix);

// The path with empty segments dropped, as the daemon reads it ("a..b." is
// "a.b").
std::string NormalisePath(std::string_view path);

// Orders paths segment by segment ("a", "a.b", "a-b"), so that a container's
// subtree directly follows it.
struct PathLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

class Snapshot {
 public:
  using Attributes = std::map<std::string, Ref<IKIVVariant>, std::less<>>;

  void CreateContainer(std::string_view path);
  // Removes the container and everything below it.
  void DeleteContainer(std::string_view path);
  // Takes over `value`; creates the container when it is missing.
  void SetAttribute(std::string_view path, std::string_view name, Ref<IKIVVariant> value);
  void DeleteAttribute(std::string_view path, std::string_view name);

  size_t ContainerCount() const { return containers_.size(); }
  IKIVVariant* Find(std::string_view path, std::string_view name) const;

  // An indented tree: one line per container segment, then "name = value"
  // per attribute, both quoted as tokens when needed.
  std::string FormatTree(std::string_view prefix) const;
  // One line per attribute: "path name = value"; a container without
  // attributes gets a line with its path alone.
  std::string FormatFlat(std::string_view prefix) const;
  // {"containers": {"path": {"name": value, ...}, ...}}.
  nlohmann::json ToJson(std::string_view prefix) const;

 private:
  std::map<std::string, Attributes, PathLess> containers_;
};

}  // namespace kova_tool
