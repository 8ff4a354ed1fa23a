// CacheTree: containers by path, and path normalisation.
#include "kovacore/cache_tree.h"

namespace kovacore {

std::string_view NormalisePath(std::string_view path, std::string& buffer) {
  const bool clean = path.empty() || (path.front() != '.' && path.back() != '.' &&
                                       path.find("..") == std::string_view::npos);
  if (clean) return path;
  buffer.clear();
  size_t start = 0;
  while (start <= path.size()) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) dot = path.size();
    if (dot > start) {
      if (!buffer.empty()) buffer.push_back('.');
      buffer.append(path.substr(start, dot - start));
    }
    start = dot + 1;
  }
  return buffer;
}

CacheTree::CacheTree() = default;

CacheTree::~CacheTree() = default;

CacheContainer* CacheTree::Find(std::string_view path) {
  if (path.empty()) return &root_;
  auto it = by_path_.find(path);
  return it == by_path_.end() ? nullptr : it->second.get();
}

CacheContainer* CacheTree::AddChild(CacheContainer* parent, std::string_view path) {
  auto node = std::make_unique<CacheContainer>();
  node->path.assign(path);
  node->parent = parent;
  const std::string_view key = node->path;  // the node's own copy: stable
  auto [it, inserted] = by_path_.try_emplace(key, std::move(node));
  CacheContainer* child = it->second.get();
  try {
    parent->children.push_back(child);
  } catch (...) {
    by_path_.erase(it);
    throw;
  }
  child->index_in_parent = static_cast<uint32>(parent->children.size() - 1);
  return child;
}

uint64 CacheTree::Remove(CacheContainer* container) {
  if (container == &root_ || container == nullptr) return 0;
  // Unlink from the parent; the last child takes the freed place.
  CacheContainer* parent = container->parent;
  CacheContainer* moved = parent->children.back();
  parent->children[container->index_in_parent] = moved;
  moved->index_in_parent = container->index_in_parent;
  parent->children.pop_back();

  // Free the subtree depth-first through the parent links: no recursion and
  // no allocation, so neither depth nor memory pressure can make it fail.
  uint64 attributes = 0;
  CacheContainer* c = container;
  for (;;) {
    if (!c->children.empty()) {
      c = c->children.back();
      continue;
    }
    attributes += c->attributes.size();
    c->attributes.Clear(names_);
    CacheContainer* up = c->parent;
    const bool done = c == container;
    by_path_.erase(by_path_.find(std::string_view(c->path)));  // frees c
    if (done) break;
    up->children.pop_back();
    c = up;
  }
  return attributes;
}

size_t CacheTree::MemoryBytes() const {
  // A node of the map: next pointer, key, value and cached hash; plus its bucket.
  constexpr size_t kMapNode = sizeof(void*) + sizeof(std::string_view) + sizeof(void*) + sizeof(size_t);
  size_t bytes = by_path_.bucket_count() * sizeof(void*);
  auto one = [](const CacheContainer& c) {
    size_t b = c.children.capacity() * sizeof(CacheContainer*) + c.attributes.MemoryBytes();
    if (c.path.capacity() > 15) b += c.path.capacity() + 1;
    return b;
  };
  bytes += names_.MemoryBytes();
  bytes += one(root_);
  for (const auto& [path, c] : by_path_) bytes += kMapNode + sizeof(CacheContainer) + one(*c);
  return bytes;
}

}  // namespace kovacore
