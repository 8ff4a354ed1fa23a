// KOVAD_TRACE_SEQ: a trace sequence for the paths that run once per change
// and per viewer. It is opened only when its code traces, so otherwise it
// costs one test of the code instead of a variadic call and its exit; the
// format is still checked against its arguments at compile time.
#pragma once

#include <optional>

#include "system/kiv_debug.h"

#define KOVAD_TRACE_SEQ(var, code, ...)                                       \
  static_cast<void>(sizeof(kivDebugSeq(code, __VA_ARGS__)));                  \
  std::optional<kivDebugSeq> var;                                            \
  if (kivDebugEnabled(code)) var.emplace(code, __VA_ARGS__)
