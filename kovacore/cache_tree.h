// CacheTree: the containers of the cache, keyed by normalised dotted path,
// each with its parent, its children and its attributes.
//
// A normalised path has no empty segments ("", "a", "a.b"); the empty path
// is the root, which always exists. A container is one heap block: its
// links, its attribute table and its full path, stored once right after
// them; attributes hold no path, and their names are ids of one NameTable.
// Containers are found by path through an open-addressed set of pointers;
// children hang in a list in the order they were created. Container
// pointers stay valid until the container is removed. Not thread-safe; the
// cache serialises use.
#pragma once

#include <string>
#include <string_view>

#include "kovacore/cache_attributes.h"
#include "kovacore/cache_hash_set.h"
#include "system/kiv_types.h"

namespace kovacore {

class CacheContainer {
 public:
  CacheContainer(const CacheContainer&) = delete;
  CacheContainer& operator=(const CacheContainer&) = delete;

  // The normalised full path, NUL-terminated.
  std::string_view path() const { return {c_str(), path_length_}; }
  const char* c_str() const { return reinterpret_cast<const char*>(this) + kTextOffset; }

  CacheContainer* parent() const { return parent_; }
  CacheContainer* first_child() const { return first_child_; }
  // The next child of the same parent, null after the last.
  CacheContainer* next_sibling() const { return next_; }

  AttributeTable attributes;

 private:
  friend class CacheTree;
  // Where the path starts: right after path_length_, the last member, in
  // the object's tail padding (it is never copied, so nothing writes there).
  static constexpr size_t kTextOffset = 4 * sizeof(CacheContainer*) + sizeof(AttributeTable) + sizeof(uint32);

  CacheContainer() = default;
  ~CacheContainer() = default;

  CacheContainer* parent_ = nullptr;
  CacheContainer* first_child_ = nullptr;
  CacheContainer* next_ = nullptr;
  CacheContainer* prev_ = nullptr;  // of the first child: the last child
  uint32 path_length_ = 0;
  // The path's bytes and a NUL follow. No hash is kept: a short path is
  // rehashed in about the time of the cache miss that reaches it, and four
  // more bytes would move the common container (52 bytes and a path of up
  // to 11) into the next size class.
};

// The normalised form of `path`: a view of `path` itself when it is already
// normalised, otherwise of `buffer`, which receives the normalised copy.
std::string_view NormalisePath(std::string_view path, std::string& buffer);

class CacheTree {
 public:
  CacheTree();  // throws std::bad_alloc when the root cannot be made
  ~CacheTree();  // frees the containers first, then the names
  CacheTree(const CacheTree&) = delete;
  CacheTree& operator=(const CacheTree&) = delete;

  CacheContainer* root() { return root_; }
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
  // Bytes of heap held by containers, attributes and names, for benchmarks
  // and diagnostics.
  size_t MemoryBytes() const;

 private:
  struct SlotTraits {
    static bool IsEmpty(CacheContainer* c) { return c == nullptr; }
    static uint32 Hash(CacheContainer* c) { return HashText(c->path()); }
  };

  static CacheContainer* NewContainer(std::string_view path);  // throws std::bad_alloc
  static void FreeContainer(CacheContainer* c);
  // Links a new child named by `path` under `parent`. May throw.
  CacheContainer* AddChild(CacheContainer* parent, std::string_view path);
  // Takes `c` out of its parent's list of children.
  static void Unlink(CacheContainer* c);

  NameTable names_;  // declared first: it outlives every container
  CacheContainer* root_;
  OpenSet<CacheContainer*, SlotTraits> by_path_;
};

template <typename OnCreated>
CacheContainer* CacheTree::FindOrCreate(std::string_view path, OnCreated&& created) {
  if (path.empty()) return root_;
  if (CacheContainer* c = Find(path)) return c;
  // Find the deepest existing ancestor, then create downwards from it.
  CacheContainer* parent = root_;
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
