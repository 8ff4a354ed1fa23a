// kovacore:cache — the tree of containers and attributes that holds the
// daemon's status data, reporting every change synchronously to its context.
//
// Threading: not locked; one thread at a time (see system/kova_cache.h).
// While a context callback runs, the tree is frozen: calls that would change
// it are refused, so a listener can never invalidate the pointers it was
// handed or the replay that is calling it. Reads are allowed.
#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "kovacore/cache_tree.h"
#include "kovacore/cache_value.h"
#include "kovacore/components.h"
#include "system/kiv_assert.h"
#include "system/kiv_debug.h"
#include "system/kiv_error.h"
#include "system/kova_cache.h"
#include "system/template/bexSmartPointer.h"

namespace kovacore {

namespace {

constexpr size_t kMaxPathBytes = kKovaCacheMaxPathBytes;
constexpr size_t kMaxPathDepth = kKovaCacheMaxPathDepth;

// Errors of module "kovacore" raised by the cache.
enum CacheError : uint32 {
  kErrorMissingArgument = 100,  // %1: operation, %2: argument
  kErrorBadValue = 101,         // %1: path, %2: name
  kErrorNoContainer = 102,      // %1: path
  kErrorNoAttribute = 103,      // %1: path, %2: name
  kErrorRootDelete = 104,
  kErrorBusy = 105,             // %1: operation
  kErrorNoMemory = 106,         // %1: operation
  kErrorBadPath = 107,          // %1: operation, %2: length, %3: depth
};

constexpr const char* kModule = "kovacore";

uint32 DebugCode() {
  static const uint32 code = kivDebugAllocateCode("kovacore.cache");
  return code;
}

bool Fail(uint32 error_class, uint32 code, const char* a1 = nullptr, const char* a2 = nullptr,
          const char* a3 = nullptr) {
  kivSetLastError(error_class, kModule, code, a1, a2, a3);
  return false;
}

class Cache final : public kivComponent, public IKOVACache {
 public:
  KIV_COMPONENT_FORWARDING

  Cache() {
    x_SetInterface("IKIVInterface", static_cast<IKOVACache*>(this), nullptr);
    x_SetInterface("IKOVACache", static_cast<IKOVACache*>(this), nullptr);
  }

  bool SetContext(IKOVACacheContext* context) override {
    context_ = context;
    return true;
  }

  bool SetAttribute(const char* path, const char* name, IKIVVariant* value) override;
  bool DeleteAttribute(const char* path, const char* name) override;
  bool CreateContainer(const char* path) override;
  bool DeleteContainer(const char* path) override;
  bool EnumerateToContext(IKOVACacheContext* context) override;
  bool GetAttribute(const char* path, const char* name, IKIVVariant* value) override;
  bool HasContainer(const char* path) override;
  bool EnumerateSubtree(const char* path, IKOVACacheContext* context) override;
  uint64 GetContainerCount() override { return tree_.container_count(); }
  uint64 GetAttributeCount() override { return attribute_count_; }
  bool EnumerateToReplay(IKOVACacheReplay* replay) override;

 private:
  // Counts a running callback; the tree must not change while one runs.
  class Reporting {
   public:
    explicit Reporting(uint32& depth) : depth_(depth) { ++depth_; }
    ~Reporting() { --depth_; }
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;

   private:
    uint32& depth_;
  };

  // Checks that a change may be made now and normalises its path into
  // `out`, which views the caller's text or path_buffer_ and is
  // NUL-terminated either way. With `borrow_last`, for a change that
  // removes no container, `out` may also view the last container's path.
  bool BeginChange(const char* op, const char* path, std::string_view& out, bool borrow_last = false);
  // Normalises `path` for the operation `op` into `out` (viewing `path` or
  // `buffer`); false with the last error set when it is refused.
  bool Normalise(const char* op, const char* path, std::string& buffer, std::string_view& out) const;
  template <typename Body>
  static bool Guarded(const char* op, Body&& body);
  CacheContainer* Lookup(std::string_view path);
  CacheContainer* LookupOrCreate(std::string_view path);
  bool Replay(CacheContainer* top, IKOVACacheContext* context);
  // The replay into runs: each container's attributes viewed in place.
  bool ReplayRuns(CacheContainer* top, IKOVACacheReplay* replay);
  // Calls `visit(container)` for `top` and its subtree, parents first.
  template <typename Visit>
  static void Walk(CacheContainer* top, Visit&& visit);
  // The container after `c` in that walk, null after the last.
  static CacheContainer* NextInWalk(CacheContainer* top, CacheContainer* c);

  void ReportCreate(IKOVACacheContext* context, const char* path);
  void ReportDelete(const char* path);
  void ReportSet(IKOVACacheContext* context, const char* path, const char* name, IKIVVariant* value);
  void ReportDeleteAttribute(const char* path, const char* name);
  static void TraceListenerFault(const char* callback);

  IKOVACacheContext* context_ = nullptr;  // lent, not counted
  CacheTree tree_;
  uint64 attribute_count_ = 0;
  uint32 reporting_ = 0;              // callbacks running
  CacheContainer* last_ = nullptr;    // last container written, null after any removal
  uint32 next_index_ = 0;             // a guess only: the index after the last attribute set
  // The container written before last_ (null after any removal): a writer
  // that fills one container after another tends to repeat its order of
  // names, so its attribute at the index being written names a guess.
  CacheContainer* pattern_ = nullptr;
  // True while last_'s attributes are exactly pattern_'s first ones, in
  // the same order: pattern_'s next name is then certainly not in last_
  // yet (a table holds each name once), and inserting it needs no search.
  bool mirror_ = false;
  std::string path_buffer_;           // normalised paths of changes
  // Refusals a data source can provoke at will (a root delete in a loop)
  // are traced a few times a second at most.
  mutable kivDebugLimiter refusals_;  // has a lock of its own
  ValueReader reader_;
  ValueWriter writer_;
  std::vector<kovaCacheAttribute> run_;  // a replay's run of attributes, kept for the next
};

// ---------------------------------------------------------------------------
// Reports. A listener that throws is traced and the change stands.

void Cache::TraceListenerFault(const char* callback) {
  kivDebug(DebugCode(), "ERROR Cache context threw from %s; the change stands", callback);
}

void Cache::ReportCreate(IKOVACacheContext* context, const char* path) {
  if (context == nullptr) return;
  Reporting r(reporting_);
  try {
    context->cacheCreateContainer(path);
  } catch (...) {
    TraceListenerFault("cacheCreateContainer");
  }
}

void Cache::ReportDelete(const char* path) {
  if (context_ == nullptr) return;
  Reporting r(reporting_);
  try {
    context_->cacheDeleteContainer(path);
  } catch (...) {
    TraceListenerFault("cacheDeleteContainer");
  }
}

void Cache::ReportSet(IKOVACacheContext* context, const char* path, const char* name, IKIVVariant* value) {
  if (context == nullptr) return;
  Reporting r(reporting_);
  try {
    context->cacheSetAttribute(path, name, value);
  } catch (...) {
    TraceListenerFault("cacheSetAttribute");
  }
}

void Cache::ReportDeleteAttribute(const char* path, const char* name) {
  if (context_ == nullptr) return;
  Reporting r(reporting_);
  try {
    context_->cacheDeleteAttribute(path, name);
  } catch (...) {
    TraceListenerFault("cacheDeleteAttribute");
  }
}

// ---------------------------------------------------------------------------
// Paths and lookups

bool Cache::Normalise(const char* op, const char* path, std::string& buffer, std::string_view& out) const {
  if (!KIV_CHECK(path != nullptr, "path != NULL")) return Fail(1, kErrorMissingArgument, op, "path");
  out = NormalisePath(path, buffer);
  size_t depth = out.empty() ? 0 : 1;
  if (out.size() <= kMaxPathBytes) {
    if (out.size() < 2 * kMaxPathDepth) return true;  // too short to be too deep
    for (char c : out) depth += c == '.' ? 1 : 0;
    if (depth <= kMaxPathDepth) return true;
  }
  const std::string length = std::to_string(out.size());
  const std::string segments = out.size() <= kMaxPathBytes ? std::to_string(depth) : "?";
  refusals_.Debug(DebugCode(), "WARNING: %s refused: path of %s bytes, %s segments (limits %zu, %zu): %.64s", op,
           length.c_str(), segments.c_str(), kMaxPathBytes, kMaxPathDepth, path);
  return Fail(1, kErrorBadPath, op, length.c_str(), segments.c_str());
}

bool Cache::BeginChange(const char* op, const char* path, std::string_view& out, bool borrow_last) {
  if (reporting_ != 0) {
    kivDebug(DebugCode(), "ERROR %s refused: the cache cannot change while it reports a change", op);
    return Fail(3, kErrorBusy, op);
  }
  // The path of the last container written, byte for byte, is normalised
  // already: a writer's run of changes to one container skips the work.
  // (strncmp stops at the end of a shorter path, so nothing past it is read.)
  if (borrow_last && last_ != nullptr && path != nullptr) {
    const std::string_view known = last_->path();
    if (std::strncmp(path, known.data(), known.size()) == 0 && path[known.size()] == '\0') {
      out = known;
      return true;
    }
  }
  return Normalise(op, path, path_buffer_, out);
}

CacheContainer* Cache::Lookup(std::string_view path) {
  if (last_ != nullptr && last_->path() == path) return last_;
  return tree_.Find(path);
}

CacheContainer* Cache::LookupOrCreate(std::string_view path) {
  CacheContainer* c = Lookup(path);
  if (c == nullptr) {
    c = tree_.FindOrCreate(path, [this](CacheContainer* created) {
      ReportCreate(context_, created->c_str());
    });
  }
  if (c != last_) {
    pattern_ = last_;
    mirror_ = pattern_ != nullptr && c->attributes.size() == 0;
    next_index_ = 0;
  }
  last_ = c;
  return c;
}

// ---------------------------------------------------------------------------
// Changes. Each operation runs under Guarded: memory exhaustion inside the
// standard containers becomes a failed call, never an escaping exception.

template <typename Body>
bool Cache::Guarded(const char* op, Body&& body) {
  try {
    return body();
  } catch (const std::exception& e) {
    kivDebug(DebugCode(), "ERROR %s failed: %s", op, e.what());
    return Fail(3, kErrorNoMemory, op);
  }
}

bool Cache::SetAttribute(const char* path, const char* name, IKIVVariant* value) {
  if (!KIV_CHECK(name != nullptr, "name != NULL")) {
    return Fail(1, kErrorMissingArgument, "SetAttribute", "name");
  }
  if (!KIV_CHECK(value != nullptr, "value != NULL")) {
    return Fail(1, kErrorMissingArgument, "SetAttribute", "value");
  }
  return Guarded("SetAttribute", [&] {
    std::string_view p;
    if (!BeginChange("SetAttribute", path, p, true)) return false;
    IncomingValue in;
    if (!reader_.Read(value, in)) {
      refusals_.Debug(DebugCode(), "WARNING: SetAttribute refused: unreadable value (type %u) for %.200s / %.100s",
               static_cast<unsigned>(value->GetType()), p.data(), name);
      return Fail(1, kErrorBadValue, p.data(), name);
    }
    CacheContainer* c = LookupOrCreate(p);
    bool inserted = false;
    // Writers tend to set a container's attributes in the same order each
    // time: guess the one after the last (the first in a container just
    // switched to), and the name the previous container has at that index.
    const uint32 guess = next_index_;
    AttributeTable::Hint hint;
    hint.index = guess;
    if (pattern_ != nullptr && guess < pattern_->attributes.size()) {
      const uint32 size = c->attributes.size();
      hint.name_id = pattern_->attributes.name_id(guess);
      hint.absent = mirror_ && guess == size;
      // A container filling up like the previous one grows to its size at
      // once rather than step by step (once the likeness has held a while).
      if (hint.absent && size >= 8) hint.grow_to = pattern_->attributes.size();
    }
    const uint32 index = c->attributes.FindOrInsert(tree_.names(), name, inserted, hint);
    if (index == AttributeTable::kNone) throw std::bad_alloc();
    if (inserted) {
      mirror_ = mirror_ && index == guess && c->attributes.name_id(index) == hint.name_id;
    }
    next_index_ = index + 1;
    CacheValue stored = c->attributes.value(index);
    if (!inserted && stored.Equals(in)) return true;  // nothing changes
    if (!stored.Store(in)) {
      if (inserted) c->attributes.Remove(tree_.names(), name);
      mirror_ = false;
      throw std::bad_alloc();
    }
    if (inserted) ++attribute_count_;
    ReportSet(context_, p.data(), name, value);
    return true;
  });
}

bool Cache::DeleteAttribute(const char* path, const char* name) {
  if (!KIV_CHECK(name != nullptr, "name != NULL")) {
    return Fail(1, kErrorMissingArgument, "DeleteAttribute", "name");
  }
  return Guarded("DeleteAttribute", [&] {
    std::string_view p;
    if (!BeginChange("DeleteAttribute", path, p)) return false;
    CacheContainer* c = Lookup(p);
    if (c == nullptr) return Fail(2, kErrorNoContainer, p.data());
    if (!c->attributes.Remove(tree_.names(), name)) return Fail(2, kErrorNoAttribute, p.data(), name);
    // Removal reorders the table: no container is anyone's likeness now.
    pattern_ = nullptr;
    mirror_ = false;
    --attribute_count_;
    ReportDeleteAttribute(p.data(), name);
    return true;
  });
}

bool Cache::CreateContainer(const char* path) {
  return Guarded("CreateContainer", [&] {
    std::string_view p;
    if (!BeginChange("CreateContainer", path, p)) return false;
    LookupOrCreate(p);
    return true;
  });
}

bool Cache::DeleteContainer(const char* path) {
  return Guarded("DeleteContainer", [&] {
    std::string_view p;
    if (!BeginChange("DeleteContainer", path, p)) return false;
    if (p.empty()) {
      refusals_.Debug(DebugCode(), "WARNING: DeleteContainer refused: the root container is never deleted");
      return Fail(1, kErrorRootDelete);
    }
    CacheContainer* c = Lookup(p);
    if (c == nullptr) return Fail(2, kErrorNoContainer, p.data());
    last_ = nullptr;
    pattern_ = nullptr;
    mirror_ = false;
    attribute_count_ -= tree_.Remove(c);
    ReportDelete(p.data());
    return true;
  });
}

// ---------------------------------------------------------------------------
// Reads and replays. They may run inside a callback, so they keep their
// normalised paths in buffers of their own.

bool Cache::GetAttribute(const char* path, const char* name, IKIVVariant* value) {
  if (!KIV_CHECK(name != nullptr, "name != NULL")) {
    return Fail(1, kErrorMissingArgument, "GetAttribute", "name");
  }
  if (!KIV_CHECK(value != nullptr, "value != NULL")) {
    return Fail(1, kErrorMissingArgument, "GetAttribute", "value");
  }
  return Guarded("GetAttribute", [&] {
    std::string buffer;
    std::string_view p;
    if (!Normalise("GetAttribute", path, buffer, p)) return false;
    CacheContainer* c = Lookup(p);
    if (c == nullptr) return Fail(2, kErrorNoContainer, p.data());
    const uint32 index = c->attributes.Find(tree_.names(), name);
    if (index == AttributeTable::kNone) return Fail(2, kErrorNoAttribute, p.data(), name);
    if (!c->attributes.value(index).CopyTo(value, writer_)) return Fail(3, kErrorNoMemory, "GetAttribute");
    return true;
  });
}

bool Cache::HasContainer(const char* path) {
  if (path == nullptr) return false;
  return Guarded("HasContainer", [&] {
    std::string buffer;
    return Lookup(NormalisePath(path, buffer)) != nullptr;
  });
}

bool Cache::EnumerateToContext(IKOVACacheContext* context) {
  if (!KIV_CHECK(context != nullptr, "context != NULL")) {
    return Fail(1, kErrorMissingArgument, "EnumerateToContext", "context");
  }
  return Guarded("EnumerateToContext", [&] { return Replay(tree_.root(), context); });
}

bool Cache::EnumerateToReplay(IKOVACacheReplay* replay) {
  if (!KIV_CHECK(replay != nullptr, "replay != NULL")) {
    return Fail(1, kErrorMissingArgument, "EnumerateToReplay", "replay");
  }
  return Guarded("EnumerateToReplay", [&] { return ReplayRuns(tree_.root(), replay); });
}

bool Cache::EnumerateSubtree(const char* path, IKOVACacheContext* context) {
  if (!KIV_CHECK(context != nullptr, "context != NULL")) {
    return Fail(1, kErrorMissingArgument, "EnumerateSubtree", "context");
  }
  return Guarded("EnumerateSubtree", [&] {
    std::string buffer;
    std::string_view p;
    if (!Normalise("EnumerateSubtree", path, buffer, p)) return false;
    CacheContainer* c = Lookup(p);
    if (c == nullptr) return Fail(2, kErrorNoContainer, p.data());
    return Replay(c, context);
  });
}

bool Cache::Replay(CacheContainer* top, IKOVACacheContext* context) {
  kivDebugSeq seq(DebugCode(), "Replay", "%s", top->c_str());
  // One variant for the whole replay: each attribute is copied into it in
  // turn, so a replay allocates nothing per attribute.
  bexSmartPointer<IKIVVariant> value;
  if (!create_IKIVVariant(&value) || !value.IsAttached()) {
    kivDebug(DebugCode(), "ERROR Replay: cannot create a variant");
    return Fail(3, kErrorNoMemory, "Replay");
  }
  Reporting frozen(reporting_);  // the walk below needs a tree that stays still
  uint64 containers = 0;
  uint64 attributes = 0;
  auto visit = [&](CacheContainer* c) {
    if (c != tree_.root()) {
      ReportCreate(context, c->c_str());
      ++containers;
    }
    const NameTable& names = tree_.names();
    for (uint32 i = 0; i < c->attributes.size(); ++i) {
      const char* name = names.c_str(c->attributes.name_id(i));
      if (!c->attributes.value(i).CopyTo(*value, writer_)) {
        kivDebug(DebugCode(), "ERROR Replay: cannot copy %.200s / %.100s", c->c_str(), name);
        continue;
      }
      ReportSet(context, c->c_str(), name, *value);
      ++attributes;
    }
  };
  Walk(top, visit);
  if (kivDebugEnabled(DebugCode())) {
    kivDebug(DebugCode(), "SUCCESS replayed %llu containers, %llu attributes",
             static_cast<unsigned long long>(containers), static_cast<unsigned long long>(attributes));
  }
  return true;
}

// Pre-order walk through the parent links: parents before children, no
// stack to allocate and no recursion however deep the tree.
CacheContainer* Cache::NextInWalk(CacheContainer* top, CacheContainer* c) {
  if (c->first_child() != nullptr) return c->first_child();
  while (c != top && c->next_sibling() == nullptr) c = c->parent();
  return c == top ? nullptr : c->next_sibling();
}

// The tree is frozen while it is walked, so the next container may be
// found before the current one is visited.
template <typename Visit>
void Cache::Walk(CacheContainer* top, Visit&& visit) {
  for (CacheContainer* c = top; c != nullptr;) {
    CacheContainer* const next = NextInWalk(top, c);
    visit(c);
    c = next;
  }
}

bool Cache::ReplayRuns(CacheContainer* top, IKOVACacheReplay* replay) {
  kivDebugSeq seq(DebugCode(), "Replay", "%s", top->c_str());
  // A run is long enough that the call per run costs nothing beside its
  // attributes, and short enough to stay in the first-level cache.
  constexpr uint32 kRun = 128;
  // A replay started from inside a callback has a run of its own: the
  // outer one's is still being read.
  std::vector<kovaCacheAttribute> nested;
  std::vector<kovaCacheAttribute>& run = reporting_ == 0 ? run_ : nested;
  run.resize(kRun);
  Reporting frozen(reporting_);
  uint64 containers = 0;
  uint64 attributes = 0;
  const NameTable& names = tree_.names();
  // Memory is asked for ahead: the next container's attributes while this
  // one's are sent, and the container after it, whose links and table say
  // where its attributes are.
  CacheContainer* next = NextInWalk(top, top);
  for (CacheContainer* c = top; c != nullptr;) {
    CacheContainer* after = nullptr;
    if (next != nullptr) {
      next->attributes.Prefetch();
      after = NextInWalk(top, next);
      if (after != nullptr) __builtin_prefetch(after);
    }
    if (c != tree_.root()) {
      ReportCreate(replay, c->c_str());
      ++containers;
    }
    AttributeTable& table = c->attributes;
    const uint32 count = table.size();
    const uint32 path_length = static_cast<uint32>(c->path().size());
    for (uint32 first = 0; first < count; first += kRun) {
      const uint32 n = std::min(kRun, count - first);
      for (uint32 i = 0; i < n; ++i) {
        kovaCacheAttribute& a = run[i];
        a.name = names.view(table.name_id(first + i));
        table.value(first + i).ViewTo(a);
      }
      try {
        replay->cacheReplayAttributes(c->c_str(), path_length, run.data(), n);
      } catch (...) {
        TraceListenerFault("cacheReplayAttributes");
      }
      attributes += n;
    }
    c = next;
    next = after;
  }
  if (kivDebugEnabled(DebugCode())) {
    kivDebug(DebugCode(), "SUCCESS replayed %llu containers, %llu attributes",
             static_cast<unsigned long long>(containers), static_cast<unsigned long long>(attributes));
  }
  return true;
}

}  // namespace

IKIVInterface* CreateCache() {
  try {
    return static_cast<IKOVACache*>(new Cache());
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace kovacore
