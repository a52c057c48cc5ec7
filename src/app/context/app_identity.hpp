// The product's identity, fixed at build time.
#pragma once

#include <string_view>

namespace ruded::app {

inline constexpr std::string_view kProductName = "Ruded Author";
inline constexpr std::string_view kVersion = RUDED_APP_VERSION;
inline constexpr std::string_view kAppIdentifier = RUDED_APP_IDENTIFIER;
inline constexpr std::string_view kPackageName = "ruded-author";

}  // namespace ruded::app
