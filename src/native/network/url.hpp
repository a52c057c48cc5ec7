// The application's one URL parser, following the WHATWG URL Standard's basic URL parser
// (https://url.spec.whatwg.org/), so every place that checks an address (share links, the
// discovery index, wallet RPC endpoints, update packages) judges the text the way a browser
// and Node's URL do, and a request goes to the serialised URL it checked, never to the raw
// text a second library might read differently (libcurl takes "http://127.0.0.1\@x/" as
// host x; the Standard as host 127.0.0.1).
//
// Special schemes (http, https, ws, wss, ftp, file) are parsed in full: C0 controls and
// spaces stripped at both ends and tabs and newlines anywhere, "\" read as "/", scheme and
// host lower-cased, IPv4 in every form the Standard reads (127.1, 0x7f.1, octal), IPv6 with
// compression, domains through UTS #46 (ICU) with the Standard's flags, percent-encoding
// sets, dot segments and default ports. Other schemes follow the same state machine with
// opaque hosts and paths.
//
// Also the Standard's application/x-www-form-urlencoded serializer and parser.
//
// Pure functions on values; any thread. The only state touched is ICU's immutable UTS #46
// data, opened once.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ruded::network {

// Why a text does not parse as a URL. The texts (url_error_text) are what callers show.
enum class UrlError : std::uint8_t {
  RelativeUrlWithoutBase,          // "relative URL without a base"
  RelativeUrlWithOpaqueBase,       // "relative URL with a cannot-be-a-base base"
  EmptyHost,                       // "empty host"
  InvalidPort,                     // "invalid port number"
  InvalidIpv4Address,              // "invalid IPv4 address"
  InvalidIpv6Address,              // "invalid IPv6 address"
  InvalidDomainCharacter,          // "invalid domain character"
  InvalidInternationalDomainName,  // "invalid international domain name"
};

[[nodiscard]] std::string_view url_error_text(UrlError error);

enum class UrlHostKind : std::uint8_t {
  None,    // no host (a path-only or opaque-path URL such as "mailto:x")
  Empty,   // the empty host ("file:///x")
  Domain,  // an ASCII domain after UTS #46
  Ipv4,
  Ipv6,
  Opaque,  // the host of a non-special scheme, percent-encoded as written
};

class Url {
 public:
  // The serialisation ("href"): what to send, store and compare.
  [[nodiscard]] const std::string& href() const { return href_; }
  // Lower case, without the ":".
  [[nodiscard]] const std::string& scheme() const { return scheme_; }
  [[nodiscard]] bool is_special() const;
  // Percent-encoded as the serialisation carries them; empty when absent.
  [[nodiscard]] const std::string& username() const { return username_; }
  [[nodiscard]] const std::string& password() const { return password_; }
  [[nodiscard]] bool has_credentials() const { return !username_.empty() || !password_.empty(); }

  [[nodiscard]] UrlHostKind host_kind() const { return host_kind_; }
  [[nodiscard]] bool has_host() const { return host_kind_ != UrlHostKind::None; }
  // The serialised host: "example.org", "127.0.0.1", "[::1]"; empty for None and Empty.
  [[nodiscard]] const std::string& host() const { return host_; }
  // The IPv4 address as a number, the IPv6 address as eight pieces (valid for their kinds).
  [[nodiscard]] std::uint32_t ipv4() const { return ipv4_; }
  [[nodiscard]] const std::array<std::uint16_t, 8>& ipv6() const { return ipv6_; }

  // The port as written, or nullopt when absent or the scheme's default (elided).
  [[nodiscard]] std::optional<std::uint16_t> port() const { return port_; }
  // port(), else the scheme's default port, else nullopt.
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const;

  // An opaque path ("mailto:x" has "x") is one text; otherwise the path is a list of
  // segments serialised as "/" + segment each.
  [[nodiscard]] bool has_opaque_path() const { return opaque_path_; }
  [[nodiscard]] std::span<const std::string> path_segments() const { return segments_; }
  // The serialised path ("pathname"): "/open", "/", "" or the opaque path.
  [[nodiscard]] std::string path() const;

  // Without "?" / "#"; nullopt when absent (an empty "?" is an empty query).
  [[nodiscard]] const std::optional<std::string>& query() const { return query_; }
  [[nodiscard]] const std::optional<std::string>& fragment() const { return fragment_; }

  // Replaces the query by text that is already percent-encoded (the form serializer's
  // output is), or removes it; the serialisation follows.
  void set_query(std::optional<std::string> encoded_query);

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend class UrlParser;
  void serialise();

  std::string href_;
  std::string scheme_;
  std::string username_;
  std::string password_;
  UrlHostKind host_kind_ = UrlHostKind::None;
  std::string host_;
  std::uint32_t ipv4_ = 0;
  std::array<std::uint16_t, 8> ipv6_{};
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_;
  std::vector<std::string> segments_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// The basic URL parser: `input` as an absolute URL, or relative to `base` when given.
// Invalid UTF-8 in the input is read as U+FFFD, as a browser decodes it.
[[nodiscard]] std::expected<Url, UrlError> parse_url(std::string_view input, const Url* base = nullptr);

// True when the host is "localhost", the IPv4 address 127.0.0.1 or the IPv6 address ::1
// (in any of their written forms, since the parser canonicalises them). Nothing else.
[[nodiscard]] bool has_loopback_host(const Url& url);

// application/x-www-form-urlencoded (URL Standard section 5).
using FormPairs = std::vector<std::pair<std::string, std::string>>;
// One name or value: ASCII letters, digits and "*-._" kept, space as "+", every other
// byte as "%" and two upper-case hex digits.
[[nodiscard]] std::string form_urlencode(std::string_view text);
// "name=value" pairs joined by "&".
[[nodiscard]] std::string serialize_form_urlencoded(std::span<const std::pair<std::string, std::string>> pairs);
// Splits on "&" (empty pieces skipped), then on the first "=", "+" as space, percent
// escapes decoded, invalid UTF-8 as U+FFFD.
[[nodiscard]] FormPairs parse_form_urlencoded(std::string_view query);

}  // namespace ruded::network
