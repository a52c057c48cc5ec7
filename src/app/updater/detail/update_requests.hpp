// What the updater's check (update_commands.cpp) and its download (update_download.cpp)
// share: the HTTP client's settings for the update service and the forms of their
// failures, the updater's own sentences. Private to src/app/updater/.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/updater/update_commands.hpp"
#include "native/http/status_text.hpp"

namespace ruded::app::updater::detail {

inline std::unexpected<std::string> refuse(std::string_view sentence) { return std::unexpected(std::string(sentence)); }

template <class T>
std::unexpected<std::string> pass_on(Outcome<T>& failed) {
  return std::unexpected(std::move(failed.error()));
}

// The HTTP client errors carry the updater's own sentence as the whole text.
inline NativeError sentence_error(std::string sentence) { return NativeError::io(std::move(sentence)); }

// The client settings of every request to the update service: HTTPS only, `connect` to
// connect, no limit on the whole transfer, 30 s of silence at most, up to 10 redirects.
[[nodiscard]] http::HttpClientOptions client_options(const UpdaterEnvironment& env, std::chrono::seconds connect);

inline std::string status_failure(std::uint16_t status) { return "HTTP status " + http::status_text(status); }

}  // namespace ruded::app::updater::detail
