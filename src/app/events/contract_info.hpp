// Version 1 of the contract between the native core and the pages: its version, the name
// of the application state event and the user-interface languages.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "app/commands/command_call.hpp"

namespace ruded::app::events {

inline constexpr std::uint16_t kContractVersion = 1;
inline constexpr std::string_view kStateEventName = "ruded://v1/state";
// The same languages, in the same order, as a story's content language.
inline constexpr std::array<std::string_view, 5> kUiLocales = {"vi", "en", "zh-Hans", "ja", "ko"};

// {"version":1,"eventName":"ruded://v1/state","uiLocales":["vi","en","zh-Hans","ja","ko"]}
[[nodiscard]] commands::JsonValue contract_info();

}  // namespace ruded::app::events
