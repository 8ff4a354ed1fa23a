// String and message tables: TOML files <data-dir>/<kind>/<table>.toml whose
// keys are entry numbers ("5 = \"text\""). Loaded once per table and kept;
// a missing or broken table reads as empty. Thread-safe.
#pragma once

#include <string>

#include "system/kiv_types.h"

namespace kiv {

// Copies entry `id` of table `table` of `kind` ("strings" or "messages") into
// `out`; false when the table or entry does not exist.
bool LookupTableEntry(const char* kind, const char* table, uint32 id, std::string& out);

// Forgets every loaded table (tests that switch the data directory).
void TEST_ResetTables();

}  // namespace kiv
