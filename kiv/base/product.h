// The product the framework is built for, as the build names it: the
// defaults of its directories and the version the daemon host reports.
// Compile-time constants; include only from the framework's own sources.
#pragma once

#if !defined(KIV_PRODUCT_NAME) || !defined(KIV_PRODUCT_VERSION)
#error "the build must define KIV_PRODUCT_NAME and KIV_PRODUCT_VERSION (see kiv/CMakeLists.txt)"
#endif

namespace kiv {

inline constexpr const char* kProductName = KIV_PRODUCT_NAME;
inline constexpr const char* kProductVersion = KIV_PRODUCT_VERSION;

}  // namespace kiv
