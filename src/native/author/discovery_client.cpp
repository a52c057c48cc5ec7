/*
 * Turns a checked index URL into a client and delivers announcements through it one at a time.
 * Each attempt validates, encodes and measures the announcement before any request is sent, then
 * judges the answer from its head alone through a verdict shared with the head callback. The
 * sending loop reads that result: success moves on to the next announcement, a rate limit leads to
 * a wait and another attempt, and other errors stop the list. Clock and sleep go through the
 * pacing helpers, so both can be replaced.
 */
#include "native/author/discovery_client.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <memory>
#include <utility>

#include "native/clock/unix_clock.hpp"
#include "native/http/status_text.hpp"
#include "native/network/url_policy.hpp"
#include "native/records/canonical.hpp"

namespace ruded::author {

namespace {

// The head alone decides; the transfer ends there so the body is never read.
constexpr std::string_view kHeadOnly = "discovery index answer judged by its head";

Result<void> judge_status(const http::HttpResponseHead& head, const std::string& url) {
  if (head.status == 429) {
    std::optional<std::string> retry_after;
    // The POST keeps just the retry-after header, so the front entry is taken without looking at
    // its name. Keeping further headers would break this.
    if (!head.headers.empty()) retry_after = head.headers.front().second;
    return fail(NativeError::network_rate_limited(retry_after_seconds(retry_after)));
  }
  // 429 has already returned, so 404 or 503 fails here while 204 or 302 passes.
  if (head.status >= 400 && head.status <= 599)
    return fail(NativeError::network(http::status_error_text(head.status, url)));
  return {};
}

}  // namespace

Result<DiscoveryClient> validate_discovery_index_url(network::Url url, const DiscoveryClientOptions& options) {
  if (!network::is_https_or_loopback(url)) return fail(NativeError::network(std::string(kDiscoveryIndexNeedsHttps)));
  if (url.has_opaque_path() || url.has_credentials() || url.query() || url.fragment()) {
    return fail(NativeError::network(std::string(kInvalidDiscoveryIndexUrl)));
  }
  // Resolving a relative path replaces whatever follows the last slash: from "/index" the request
  // would go to "/v1/announcements", from "/index/" it goes to "/index/v1/announcements".
  if (!url.path().ends_with('/')) {
    // Without query or fragment the serialisation ends with the path, so one more "/" ends it.
    auto normalised = network::parse_url(url.href() + "/");
    if (!normalised) return fail(NativeError::network(std::string(network::url_error_text(normalised.error()))));
    url = std::move(*normalised);
  }
  http::HttpClientOptions http_options;
  http_options.timeout = kDiscoveryRequestTimeout;
  http_options.ca_file = options.ca_file;
  auto client = http::HttpClient::create(std::move(http_options));
  if (!client) return fail(std::move(client.error()));
  return DiscoveryClient{std::move(url), std::move(*client)};
}

std::uint64_t retry_after_seconds(const std::optional<std::string>& value) {
  if (!value) return kDefaultRetryAfterSeconds;
  const bool visible = std::ranges::all_of(*value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!visible) return kDefaultRetryAfterSeconds;
  std::string_view text = *value;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // Just one plus is dropped: "+45" gives 45, while "++45" and a lone "+" fail the digit test
  // below and give the default.
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars alone would take a leading "-"; the digits are tested first.
  if (text.empty() || !std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultRetryAfterSeconds;
  }
  std::uint64_t seconds = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // A 20-digit run of nines overflows 64 bits and gives the default 30, not the cap of 300.
  if (error != std::errc{} || end != text.data() + text.size()) return kDefaultRetryAfterSeconds;
  // The lower bound keeps a 0 from causing an immediate retry: 0 becomes 1, 120 stays 120, 900
  // becomes 300.
  return std::clamp<std::uint64_t>(seconds, 1, kMaxRetryAfterSeconds);
}

Result<void> check_announcement_size(std::size_t bytes) {
  if (bytes > kAnnouncementSizeLimit) return fail_protocol(std::string(kAnnouncementTooLarge));
  return {};
}

async::awaitable<Result<void>> post_discovery_announcement(const DiscoveryClient& client,
                                                           const SignedAnnouncement& announcement, std::uint64_t now) {
  // Judged against this attempt's `now`, so an announcement accepted on one attempt is checked
  // anew on the next.
  if (auto valid = validate_discovery_announcement(announcement, now); !valid) co_return valid;
  auto bytes = records::to_canonical_cbor(announcement);
  if (!bytes) co_return fail(std::move(bytes.error()));
  if (auto sized = check_announcement_size(bytes->size()); !sized) co_return sized;
  auto target = network::parse_url(kAnnouncementsPath, &client.base);
  if (!target) co_return fail(NativeError::network(std::string(network::url_error_text(target.error()))));

  // Written on the client's thread before the awaited send completes, read after it.
  auto verdict = std::make_shared<std::optional<Result<void>>>();
  http::HttpRequest request;
  request.method = http::HttpMethod::Post;
  request.url = target->href();
  request.content_type = "application/cbor";
  request.body = std::make_shared<const Bytes>(std::move(*bytes));
  request.keep_headers = {"retry-after"};
  // The callback holds its own copy of the URL, since the request is moved into send, and a share
  // of the verdict, so the slot exists as long as the callback does. It returns an error even for
  // an accepted status, because that is what stops the transfer.
  request.on_head = [verdict, url = request.url](const http::HttpResponseHead& head) -> Result<void> {
    *verdict = judge_status(head, url);
    return fail(NativeError::network(std::string(kHeadOnly)));
  };
  auto response = co_await client.http.send(std::move(request));
  // Must come before the response test: after a 200 the send itself reports the kHeadOnly failure,
  // and reading that first would turn an accepted announcement into an error.
  if (*verdict) co_return std::move(**verdict);
  // With no verdict the head was never judged, so this is the transport's own failure.
  if (!response) co_return fail(std::move(response.error()));
  co_return judge_status(response->head, target->href());
}

std::expected<std::uint64_t, std::string> pacing_now(const DiscoveryPacing& pacing) {
  // An empty std::function tests false, which selects the system clock.
  return pacing.clock ? pacing.clock() : clock::current_unix_seconds();
}

async::awaitable<void> pace(const DiscoveryPacing& pacing, std::chrono::seconds delay) {
  if (pacing.sleep) {
    co_await pacing.sleep(delay);
    co_return;
  }
  // The timer lives in this coroutine's frame, so it outlasts the wait and is destroyed with the
  // frame.
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

async::awaitable<std::expected<void, std::string>> send_discovery_announcements(
    const DiscoveryClient& client, std::span<const SignedAnnouncement> announcements, DiscoveryPacing pacing) {
  for (const SignedAnnouncement& announcement : announcements) {
    // The counter starts afresh for each announcement. Values 0, 1 and 2 wait and try again, 3
    // gives up without waiting: four attempts at most, with 90 s of waiting if no answer carries a
    // usable delay.
    for (unsigned retries = 0;; ++retries) {
      // Read inside the retry loop because the waits may add up to 900 s, and validation needs the
      // time of the actual attempt.
      auto now = pacing_now(pacing);
      if (!now) co_return std::unexpected(std::move(now.error()));
      auto posted = co_await post_discovery_announcement(client, announcement, *now);
      if (posted) break;
      const NativeError& error = posted.error();
      if (error.kind() != NativeError::Kind::NetworkRateLimited || retries == kMaxRateLimitRetries) {
        co_return std::unexpected(error.display());
      }
      co_await pace(pacing, std::chrono::seconds(error.retry_after_seconds()));
    }
  }
  co_return std::expected<void, std::string>();
}

}  // namespace ruded::author
