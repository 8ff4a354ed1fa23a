// kovad: the write entry points (any thread; they only queue) and the
// own-status writers (start-up or worker thread; they write the cache).
//
// The three families of entry points behave identically; whatever differs
// between writers is done by their callers before they call in.
#include <string>
#include <string_view>
#include <utility>

#include "daemon/main.h"
#include "daemon/set_batch.h"

// Items are written straight into their queue node: a write costs one node
// and the copies of its strings, nothing more.
void kovad::queue_set_attribute(const char* path, const char* name, IKIVVariant* value) {
  m_fifo.InsertWith([&](__entry& item) {
    item.func = &kovad::func_SetAttribute;
    item.path.Set(path, -1);
    item.name.Set(name, -1);
    item.value.Attach(value);
  });
}

// One node for the whole batch, counted as its sets in the queue's load.
void kovad::SourceSetBatch(set_batch* batch) {
  if (!KIV_CHECK(batch != nullptr, "ptr != NULL")) return;
  m_fifo.InsertWith(
      [&](__entry& item) {
        item.func = &kovad::func_SetBatch;
        item.batch.Attach(batch);
      },
      batch->size());
}

void kovad::queue_delete_attribute(const char* path, const char* name) {
  m_fifo.InsertWith([&](__entry& item) {
    item.func = &kovad::func_DeleteAttribute;
    item.path.Set(path, -1);
    item.name.Set(name, -1);
  });
}

void kovad::queue_path_item(void (kovad::*func)(__entry&), const char* path) {
  m_fifo.InsertWith([&](__entry& item) {
    item.func = func;
    item.path.Set(path, -1);
  });
}

void kovad::queue_alert(IKOVAAlert* alert) {
  m_fifo.InsertWith([&](__entry& item) {
    item.func = &kovad::func_RaiseAlert;
    item.alert.Attach(alert);
  });
}

// The top-level nodes "uplink" and "downlink" hold the daemon's own status
// and those beginning with "@" the downlinks' data; only the daemon, its
// plug-ins and the uplink endpoint write there. A local source that could
// would forge a downlink's state or leave data that no disconnect removes.
// The cache skips empty segments, so the first non-empty one is the top.
bool kovad::source_may_write(const char* path) {
  return source_may_write(path == nullptr ? std::string_view() : std::string_view(path));
}

namespace {

// The top-level node of a path, as the cache reads it.
std::string_view TopNode(std::string_view path) {
  while (!path.empty() && path.front() == '.') path.remove_prefix(1);
  return path.substr(0, path.find('.'));
}

// A peer's text as an error argument: a path may be megabytes long, and the
// error travels back to the peer with its text (which repeats it).
std::string Shown(std::string_view text) {
  constexpr size_t kMaxShown = 200;
  if (text.size() <= kMaxShown) return std::string(text);
  return std::string(text.substr(0, kMaxShown)) + "...";
}

}  // namespace

bool kovad::source_may_write(std::string_view path) {
  const std::string_view top = TopNode(path);
  if (top != "uplink" && top != "downlink" && (top.empty() || top.front() != '@')) return true;
  m_refusal_limit.Debug(m_debug_code, "ERROR Data source write to '%.*s' refused: '%.*s' is reserved for the daemon and its downlinks",
           static_cast<int>(path.size()), path.data(), static_cast<int>(top.size()), top.data());
  return false;
}

void kovad::set_reserved_path_error(std::string_view path) {
  kivSetLastError(1, "kovad", 41, Shown(path).c_str(), Shown(TopNode(path)).c_str());
}

// A write without its value or alert is refused here, where the caller can
// still be blamed, rather than reaching the worker as an item that cannot be
// applied.
bool kovad::SourceSetAttribute(const char* path, const char* name, IKIVVariant* value) {
  if (!KIV_CHECK(value != nullptr, "ptr != NULL")) return false;
  if (!source_may_write(path)) return false;
  if (!apply_set_if_idle(path, name, value)) queue_set_attribute(path, name, value);
  return true;
}
void kovad::ContextSetAttribute(const char* path, const char* name, IKIVVariant* value) {
  if (!KIV_CHECK(value != nullptr, "ptr != NULL")) return;
  queue_set_attribute(path, name, value);
}
void kovad::DownlinkSetAttribute(const char* path, const char* name, IKIVVariant* value) {
  if (!KIV_CHECK(value != nullptr, "ptr != NULL")) return;
  queue_set_attribute(path, name, value);
}

bool kovad::SourceDeleteAttribute(const char* path, const char* name) {
  if (!source_may_write(path)) return false;
  if (!apply_delete_if_idle(path, name)) queue_delete_attribute(path, name);
  return true;
}
void kovad::ContextDeleteAttribute(const char* path, const char* name) { queue_delete_attribute(path, name); }
void kovad::DownlinkDeleteAttribute(const char* path, const char* name) { queue_delete_attribute(path, name); }

bool kovad::SourceCreateContainer(const char* path) {
  if (!source_may_write(path)) return false;
  queue_path_item(&kovad::func_CreateContainer, path);
  return true;
}
void kovad::ContextCreateContainer(const char* path) { queue_path_item(&kovad::func_CreateContainer, path); }
void kovad::DownlinkCreateContainer(const char* path) { queue_path_item(&kovad::func_CreateContainer, path); }

bool kovad::SourceDeleteContainer(const char* path) {
  if (!source_may_write(path)) return false;
  queue_path_item(&kovad::func_DeleteContainer, path);
  return true;
}
void kovad::ContextDeleteContainer(const char* path) { queue_path_item(&kovad::func_DeleteContainer, path); }
void kovad::DownlinkDeleteContainer(const char* path) { queue_path_item(&kovad::func_DeleteContainer, path); }

void kovad::SourceRaiseAlert(IKOVAAlert* alert) {
  if (!KIV_CHECK(alert != nullptr, "ptr != NULL")) return;
  queue_alert(alert);
}
void kovad::ContextRaiseAlert(IKOVAAlert* alert) {
  if (!KIV_CHECK(alert != nullptr, "ptr != NULL")) return;
  queue_alert(alert);
}
void kovad::DownlinkRaiseAlert(IKOVAAlert* alert) {
  if (!KIV_CHECK(alert != nullptr, "ptr != NULL")) return;
  queue_alert(alert);
}

void kovad::local_set_string(const char* path, const char* name, const char* value) {
  kivDebugSeq seq(m_debug_code, "local_set_string", "path='%s' name='%s' value='%s'", path, name, value);
  bexSmartPointer<IKIVVariant> v;
  create_IKIVVariant(&v);
  v->SetString(value, -1);
  m_cache->SetAttribute(path, name, v.get());
}

void kovad::local_set_unsigned(const char* path, const char* name, uint64 value) {
  kivDebugSeq seq(m_debug_code, "local_set_unsigned", "path='%s' name='%s' value=%llu", path, name,
                  static_cast<unsigned long long>(value));
  bexSmartPointer<IKIVVariant> v;
  create_IKIVVariant(&v);
  v->SetUnsigned(value);
  m_cache->SetAttribute(path, name, v.get());
}

void kovad::local_set_bool(const char* path, const char* name, bool value) {
  kivDebugSeq seq(m_debug_code, "local_set_bool", "path='%s' name='%s' value=%s", path, name,
                  value ? "true" : "false");
  bexSmartPointer<IKIVVariant> v;
  create_IKIVVariant(&v);
  v->SetBool(value);
  m_cache->SetAttribute(path, name, v.get());
}
