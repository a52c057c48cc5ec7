// Status codes as the system writes them in its messages: the three digits, a space and
// the reason phrase of the IANA HTTP Status Code Registry (RFC 9110 section 15 and the
// registrations after it), or "<unknown status code>" for a code the registry names no
// phrase for ("PUT returned 403 Forbidden", "presign broker returned 599 <unknown status
// code>"). The phrase is the system's own, never the one the server sent. Pure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ruded::http {

// The registered phrase, or empty.
[[nodiscard]] std::string_view reason_phrase(std::uint16_t status);

// "<code> <phrase>".
[[nodiscard]] std::string status_text(std::uint16_t status);

// The failure text of a 4xx or 5xx answer to a request for `url`: "HTTP status client error
// (404 Not Found) for url (<url>)", "server" for 5xx.
[[nodiscard]] std::string status_error_text(std::uint16_t status, std::string_view url);

}  // namespace ruded::http
