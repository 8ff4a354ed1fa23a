// Fixed-width integer names used across the framework, the core components
// and the daemon, plus the export macro of the shared framework library.
#pragma once

#include <cstddef>
#include <cstdint>

using int8 = std::int8_t;
using uint8 = std::uint8_t;
using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int32 = std::int32_t;
using uint32 = std::uint32_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;

#define KIV_API __attribute__((visibility("default")))

// printf-style format checking for the framework's variadic calls.
#define KIV_PRINTF(fmt_index, first_arg) __attribute__((format(printf, fmt_index, first_arg)))
