// plugin_call: the identity of a loaded plug-in and the trace of an
// exception that left one.
#include "daemon/plugin_call.h"

#include <exception>

namespace {

// The first few failures of one listener are traced one by one; a
// listener that keeps throwing is then traced once per this many.
constexpr uint64 kFailuresTracedEach = 10;
constexpr uint64 kFailureTraceInterval = 10000;

std::string Label(const char* kind, const std::string& name, const std::string& component,
                  const std::string& module_file) {
  std::string label = std::string(kind) + " <" + name + ">";
  if (!component.empty()) {
    label += " (component " + component;
    if (!module_file.empty()) label += ", module " + module_file;
    label += ")";
  }
  return label;
}

}  // namespace

plugin_info::plugin_info(const char* kind_, std::string name_, std::string component_, std::string module_file_)
    : kind(kind_),
      name(std::move(name_)),
      component(std::move(component_)),
      module_file(std::move(module_file_)),
      label(Label(kind, name, component, module_file)),
      site{module_file.empty() ? "?" : module_file.c_str(), component.empty() ? name.c_str() : component.c_str(),
           label.c_str()} {}

void trace_listener_threw(uint32 debug_code, const char* label, uint64& failures, const char* operation) noexcept {
  const uint64 count = ++failures;
  if (count > kFailuresTracedEach && count % kFailureTraceInterval != 0) return;
  try {
    const char* what = "an exception that is not a std::exception";
    std::string text;
    try {
      throw;
    } catch (const std::exception& e) {
      text = e.what();
      what = text.c_str();
    } catch (...) {
    }
    if (count < kFailuresTracedEach) {
      kivDebug(debug_code, "ERROR %s threw in %s: %s", label, operation, what);
    } else {
      kivDebug(debug_code, "ERROR %s threw in %s: %s (%llu failures so far; traced once per %llu from now on)", label,
               operation, what, static_cast<unsigned long long>(count),
               static_cast<unsigned long long>(kFailureTraceInterval));
    }
  } catch (...) {
    // Tracing itself failed (out of memory): nothing more can be said.
  }
}
