// The JSON line the alert log writes for one alert:
//   {"time":"2026-12-18T19:00:00.123456Z","time-us":...,"severity":"warning",
//    "origin":"...","text":"...","id":"...","details":[{"name":"...","value":...}]}
// Details keep their order and their duplicates, so they are a list. Bytes
// that are not valid UTF-8 are written as the text \xHH, so every line is
// valid JSON whatever an alert holds.
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "system/kova_alert.h"

namespace alertlog {

// `text` with each byte that is not part of a valid UTF-8 sequence
// (overlong forms, surrogates and code points above U+10FFFF included)
// replaced by "\xHH".
std::string EscapeInvalidUtf8(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS.uuuuuuZ" for microseconds since 1970 (UTC).
std::string FormatTime(uint64 microseconds);

// The line for `alert`, ending in a newline.
std::string AlertLine(IKOVAAlert* alert);

}  // namespace alertlog
