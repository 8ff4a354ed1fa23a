// CacheTree: containers by path, and path normalisation.
#include "kovacore/cache_tree.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

namespace kovacore {

// Non-empty segments are copied in order and joined by single dots, so "..a..b." becomes "a.b" and
// "..." becomes the empty root path. `path` must not view `buffer`, which is cleared before the
// copy is read from `path`.
std::string_view NormalisePath(std::string_view path, std::string& buffer) {
  const bool clean = path.empty() || (path.front() != '.' && path.back() != '.' &&
                                       path.find("..") == std::string_view::npos);
  if (clean) return path;
  buffer.clear();
  size_t start = 0;
  // The last segment has no dot after it, so `dot` becomes size() and `start` size() + 1, which
  // ends the loop. After a trailing dot `start` equals size(), and that last pass finds an empty
  // segment and adds nothing.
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

CacheContainer* CacheTree::NewContainer(std::string_view path) {
  static_assert(sizeof(CacheContainer) == (CacheContainer::kTextOffset + 7) / 8 * 8,
                "nothing but padding follows path_length_");
  if (path.size() >= UINT32_MAX) throw std::bad_alloc();
  // With 8-byte pointers the text starts at 52 while the object takes 56 bytes: path "a" needs
  // only 54, so the maximum keeps the block large enough for the whole object.
  void* block = std::malloc(std::max(sizeof(CacheContainer), CacheContainer::kTextOffset + path.size() + 1));
  if (block == nullptr) throw std::bad_alloc();
  CacheContainer* c = new (block) CacheContainer();
  c->path_length_ = static_cast<uint32>(path.size());
  // The members are all set; from here on only the text is written.
  char* text = static_cast<char*>(block) + CacheContainer::kTextOffset;
  if (!path.empty()) std::memcpy(text, path.data(), path.size());
  text[path.size()] = '\0';
  return c;
}

void CacheTree::FreeContainer(CacheContainer* c) {
  c->~CacheContainer();
  std::free(c);
}

CacheTree::CacheTree() : root_(NewContainer({})) {}

CacheTree::~CacheTree() {
  // Attribute tables free their values; the names go with names_ after.
  for (uint32 s = 0; s < by_path_.slot_count(); ++s) {
    // The set still holds these pointers afterwards; its destructor only frees the slot array and
    // never hashes a path.
    if (CacheContainer* c = by_path_.at(s)) FreeContainer(c);
  }
  FreeContainer(root_);
}

CacheContainer* CacheTree::Find(std::string_view path) {
  // The root is not in by_path_, so it is answered here.
  if (path.empty()) return root_;
  CacheContainer* const* slot =
      by_path_.Find(HashText(path), [path](const CacheContainer* c) { return c->path() == path; });
  return slot == nullptr ? nullptr : *slot;
}

CacheContainer* CacheTree::AddChild(CacheContainer* parent, std::string_view path) {
  // Both steps that can fail come before any link is changed, so a throw leaves at most a larger
  // set. Insert hashes the child's path, so the text must already be in place.
  if (!by_path_.ReserveOne()) throw std::bad_alloc();
  CacheContainer* child = NewContainer(path);
  by_path_.Insert(child);
  child->parent_ = parent;
  if (CacheContainer* first = parent->first_child_) {
    // The first child's prev_ is the last child, which makes appending constant-time: adding c to
    // a, b links b to c and points a's prev_ at c.
    CacheContainer* last = first->prev_;
    last->next_ = child;
    child->prev_ = last;
    first->prev_ = child;
  } else {
    parent->first_child_ = child;
    child->prev_ = child;
  }
  return child;
}

void CacheTree::Unlink(CacheContainer* c) {
  CacheContainer* parent = c->parent_;
  CacheContainer* first = parent->first_child_;
  if (c == first) {
    parent->first_child_ = c->next_;
    if (c->next_ != nullptr) c->next_->prev_ = c->prev_;  // the last child, still
  } else {
    // When `c` is the last child, its predecessor becomes the new last child, recorded in the
    // first child's prev_.
    c->prev_->next_ = c->next_;
    (c->next_ != nullptr ? c->next_ : first)->prev_ = c->prev_;
  }
  c->next_ = c->prev_ = nullptr;
}

uint64 CacheTree::Remove(CacheContainer* container) {
  if (container == root_ || container == nullptr) return 0;
  Unlink(container);
  // Free the subtree leaf by leaf through the parent links: no recursion
  // and no allocation, so neither depth nor memory pressure can make it
  // fail.
  uint64 attributes = 0;
  CacheContainer* c = container;
  for (;;) {
    while (c->first_child_ != nullptr) c = c->first_child_;
    attributes += c->attributes.size();
    c->attributes.Clear(names_);
    CacheContainer* up = c->parent_;
    // Decided before `c` is freed. `container` was unlinked before the loop and has no prev_ any
    // more, so it must not go through Unlink again.
    const bool done = c == container;
    if (!done) Unlink(c);
    // Erasing comes before freeing because the probe starts from the hash of c's path, and the set
    // rehashes the paths of entries it may shift.
    by_path_.EraseAt(by_path_.Probe(HashText(c->path()), [c](const CacheContainer* x) { return x == c; }));
    FreeContainer(c);
    if (done) break;
    c = up;
  }
  return attributes;
}

size_t CacheTree::MemoryBytes() const {
  size_t bytes = by_path_.MemoryBytes() + names_.MemoryBytes();
  auto one = [](const CacheContainer* c) {
    return malloc_usable_size(const_cast<CacheContainer*>(c)) + c->attributes.MemoryBytes();
  };
  bytes += one(root_);
  for (uint32 s = 0; s < by_path_.slot_count(); ++s) {
    if (const CacheContainer* c = by_path_.at(s)) bytes += one(c);
  }
  return bytes;
}

}  // namespace kovacore
