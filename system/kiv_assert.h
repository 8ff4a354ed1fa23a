// Reporting of violated preconditions.
//
// kivAssertFailed reports the expression, function, source file and line and
// then returns: the caller goes on, and is written so that it dereferences
// nothing after a failed check. Thread-safe.
#pragma once

#include "system/kiv_types.h"

KIV_API void kivAssertFailed(const char* expression, const char* function, const char* file, int line);

// Number of assertion reports since the process started (tests read it).
KIV_API uint64 kivAssertFailureCount();

// Checks `expr`; on failure reports it with `text` as the expression text and
// evaluates to false. Use as: if (!KIV_CHECK(p != nullptr, "ptr != NULL")) return;
#define KIV_CHECK(expr, text) \
  ((expr) ? true : (kivAssertFailed(text, __PRETTY_FUNCTION__, __FILE__, __LINE__), false))
