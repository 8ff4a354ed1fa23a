// CacheTree: the containers of the cache, keyed by normalised dotted path,
// each with its parent, its children and its attributes.
//
// A normalised path has no empty segments ("", "a", "a.b"); the empty path
// is the root, which always exists. Every container holds its full path
// once; attributes hold none, and their names are ids of one NameTable. Container pointers stay valid until the
// container is removed. Not thread-safe; the cache serialises use.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kovacore/cache_attributes.h"
#include "system/kiv_types.h"

namespace kovacore {

struct CacheContainer {
  std::string path;  // normalised full path
  CacheContainer* parent = nullptr;
  uint32 index_in_parent = 0;  // position in parent->children
  std::vector<CacheContainer*> children;
  AttributeTable attributes;
};

// The normalised form of `path`: a view of `path` itself when it is already
// normalised, otherwise of `buffer`, which receives the normalised copy.
std::string_view NormalisePath(std::string_view path, std::string& buffer);

class CacheTree {
 public:
  CacheTree();
  ~CacheTree();  // frees the containers first, then the names
  CacheTree(const CacheTree&) = delete;
  CacheTree& operator=(const CacheTree&) = delete;

  CacheContainer* root() { return &root_; }
  // REQUIRES: `path` is normalised. Null when absent.
  CacheContainer* Find(std::string_view path);

  // The container at normalised `path`, created with its missing parents
  // when absent; `created(container)` is called for each new one, parents
  // first, once it is fully linked into the tree. May throw std::bad_alloc,
  // leaving the tree consistent (containers created so far stay).
  template <typename OnCreated>
  CacheContainer* FindOrCreate(std::string_view path, OnCreated&& created);

  // Removes `container` and its subtree. REQUIRES: not the root.
  // Returns the number of attributes removed with it.
  uint64 Remove(CacheContainer* container);

  NameTable& names() { return names_; }

  // Containers, the root excluded.
  uint64 container_count() const { return by_path_.size(); }
  // Bytes of heap held by containers and attributes (estimate of the map's
  // own nodes included), for benchmarks and diagnostics.
  size_t MemoryBytes() const;

 private:
  // Links a new child named by `path` under `parent`. May throw.
  CacheContainer* AddChild(CacheContainer* parent, std::string_view path);

  NameTable names_;  // declared first: it outlives every container
  CacheContainer root_;
  std::unordered_map<std::string_view, std::unique_ptr<CacheContainer>> by_path_;
};

template <typename OnCreated>
CacheContainer* CacheTree::FindOrCreate(std::string_view path, OnCreated&& created) {
  if (path.empty()) return &root_;
  if (CacheContainer* c = Find(path)) return c;
  // Find the deepest existing ancestor, then create downwards from it.
  CacheContainer* parent = &root_;
  size_t start = 0;  // where the first missing segment begins
  for (size_t dot = path.rfind('.'); dot != std::string_view::npos; dot = path.rfind('.', dot - 1)) {
    if (CacheContainer* c = Find(path.substr(0, dot))) {
      parent = c;
      start = dot + 1;
      break;
    }
    if (dot == 0) break;
  }
  for (;;) {
    const size_t dot = path.find('.', start);
    const size_t end = dot == std::string_view::npos ? path.size() : dot;
    parent = AddChild(parent, path.substr(0, end));
    created(parent);
    if (end == path.size()) return parent;
    start = end + 1;
  }
}

}  // namespace kovacore
