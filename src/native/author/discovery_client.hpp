// Delivery of discovery announcements to a discovery index: the index address turned into a
// DiscoveryClient, one POST per announcement to "v1/announcements" under it, and a list
// delivered in order with a bounded wait when the index asks the publisher to slow down.
//
// The requests go over the ordinary network (TLS for https), never through Tor: the index
// sees the publisher's IP address beside the onion address it is told. A 3xx answer is
// taken as accepted and never followed. The response body is never read.
//
// Coroutines on the runtime; a client may be used by one list at a time. Cancelling the
// awaiting task drops the request or the wait in progress.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/author/discovery.hpp"
#include "native/error/native_error.hpp"
#include "native/http/http_client.hpp"
#include "native/network/url.hpp"

namespace ruded::author {

inline constexpr std::size_t kAnnouncementSizeLimit = 16'384;
inline constexpr std::chrono::milliseconds kDiscoveryRequestTimeout{15'000};
inline constexpr std::string_view kAnnouncementsPath = "v1/announcements";
inline constexpr std::string_view kDiscoveryIndexNeedsHttps = "discovery index must use HTTPS, except on loopback";
inline constexpr std::string_view kInvalidDiscoveryIndexUrl = "invalid discovery index URL";
inline constexpr std::string_view kAnnouncementTooLarge = "discovery announcement exceeds its size limit";
// Rate-limit waits: the delay without a usable Retry-After, its cap, the retries per announcement.
inline constexpr std::uint64_t kDefaultRetryAfterSeconds = 30;
inline constexpr std::uint64_t kMaxRetryAfterSeconds = 300;
inline constexpr unsigned kMaxRateLimitRetries = 3;

struct DiscoveryClientOptions {
  std::optional<std::filesystem::path> ca_file;  // tests only: trust exactly these CAs
};

// One index: its base URL (path ending in "/") and an HTTP client of its own (15 s per
// request, redirects not followed). Made for one command call or one pass, then dropped.
struct DiscoveryClient {
  network::Url base;
  http::HttpClient http;
};

// Plain http only to localhost, 127.0.0.1 or [::1], else https (Network
// kDiscoveryIndexNeedsHttps); a hierarchical path, no user name, password, query or
// fragment (Network kInvalidDiscoveryIndexUrl). A path not ending in "/" gets one.
[[nodiscard]] Result<DiscoveryClient> validate_discovery_index_url(network::Url url,
                                                                   const DiscoveryClientOptions& options = {});

// The delay a 429 asks for, from its first Retry-After value (absent: nullopt): whole
// seconds, an optional "+", surrounding white space allowed; 0 gives 1, more than 300 gives
// 300, anything else (a date, a sign, a fraction, a byte outside visible ASCII and tab, a
// value beyond 64 bits) gives 30.
[[nodiscard]] std::uint64_t retry_after_seconds(const std::optional<std::string>& value);

// InvalidProtocolObject kAnnouncementTooLarge above kAnnouncementSizeLimit bytes.
[[nodiscard]] Result<void> check_announcement_size(std::size_t bytes);

// One attempt at `now`: the announcement's checks, its canonical bytes (at most
// kAnnouncementSizeLimit, else InvalidProtocolObject kAnnouncementTooLarge before any
// connection), the POST. 429 is NetworkRateLimited with the delay; 400 to 599 otherwise a
// Network error naming the status and the URL; every other status is accepted.
[[nodiscard]] async::awaitable<Result<void>> post_discovery_announcement(const DiscoveryClient& client,
                                                                         const SignedAnnouncement& announcement,
                                                                         std::uint64_t now);

// The clock and the sleep of a delivery; tests replace them. Empty members are the system
// clock and a timer on the awaiting task's executor.
struct DiscoveryPacing {
  std::function<std::expected<std::uint64_t, std::string>()> clock;
  std::function<async::awaitable<void>(std::chrono::seconds)> sleep;
};

// Sleeps on `pacing.sleep`, else on a timer of the current executor.
[[nodiscard]] async::awaitable<void> pace(const DiscoveryPacing& pacing, std::chrono::seconds delay);
// `pacing.clock`, else current_unix_seconds.
[[nodiscard]] std::expected<std::uint64_t, std::string> pacing_now(const DiscoveryPacing& pacing);

// Each announcement in order, each with a fresh clock reading per attempt; a rate limit is
// waited out up to kMaxRateLimitRetries times per announcement. The first other failure
// (or a fourth rate limit) ends the list with its display text; those before it stay
// delivered, those after it are not sent.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> send_discovery_announcements(
    const DiscoveryClient& client, std::span<const SignedAnnouncement> announcements, DiscoveryPacing pacing = {});

}  // namespace ruded::author
