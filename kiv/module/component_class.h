// A component class as handed out by the module manager: a snapshot of the
// components listed under one class name when it was asked for.
//
// The object is immutable after creation and safe from any thread.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "system/kiv_module.h"

namespace kiv {

// A new class object with one reference; `members` are (name, cid) pairs
// sorted by name.
IKIVClass* NewComponentClass(std::string name, std::vector<std::pair<std::string, std::string>> members);

}  // namespace kiv
