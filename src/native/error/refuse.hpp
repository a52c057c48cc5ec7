// The failure of a check that answers std::expected<T, std::string>: one of its fixed
// sentences for people, copied out of the constant that holds it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ruded {

[[nodiscard]] inline std::unexpected<std::string> refuse(std::string_view sentence) {
  return std::unexpected(std::string(sentence));
}

}  // namespace ruded
