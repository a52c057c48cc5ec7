/*
 * Writes share links from their parts and reads them back by cutting views out of the pasted text.
 * parse_share_link hands both identifiers to parse_link_hex32 and the host to
 * validate_onion_authority, and returns at the first failure. resolve_share_input tries that
 * parser on the whole input, then on the target pair of a public URL, and writes the result afresh
 * with format_share_link, so both forms end as the same text.
 */
#include "native/network/share_link_codec.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "native/encoding/hex.hpp"
#include "native/network/onion_authority.hpp"
#include "native/network/url.hpp"
#include "native/text/unicode.hpp"

namespace ruded::network {
namespace {

// resolve_share_input compares with this constant, not with the path of the base it is given, so
// the path in RUDED_PUBLIC_LINK_BASE has to stay equal to it.
constexpr std::string_view kPublicLinkPath = "/open";

}  // namespace

std::string_view public_link_base() { return RUDED_PUBLIC_LINK_BASE; }

std::string format_share_link(const ShareLink& link) {
  std::string out(kShareLinkScheme);
  out += encoding::hex_encode(link.publisher_id);
  out += '@';
  out += link.onion_host;
  if (link.chapter_id) {
    out += '/';
    out += kChapterPathPrefix;
    out += encoding::hex_encode(*link.chapter_id);
  }
  return out;
}

// The 64-digit check comes before decoding because the copy has no bound of its own: 64 digits
// give exactly the 32 bytes that out can hold.
Result<Bytes32> parse_link_hex32(std::string_view text, std::string_view label) {
  if (encoding::is_hex64(text)) {
    if (const auto bytes = encoding::hex_decode(text)) {
      Bytes32 out{};
      std::copy(bytes->begin(), bytes->end(), out.begin());
      return out;
    }
  }
  return fail_protocol("Ruded link " + std::string(label) + " must be 32 hexadecimal bytes");
}

Result<ShareLink> parse_share_link(std::string_view input) {
  const std::string_view text = text::trim_white_space(input);
  if (!text.starts_with(kShareLinkScheme)) return fail_protocol("Ruded links must start with ruded://");
  const std::string_view rest = text.substr(kShareLinkScheme.size());
  // The first "@" splits the link. A second one stays in the host or path and is refused by the
  // checks there.
  const std::size_t at = rest.find('@');
  if (at == std::string_view::npos) return fail_protocol("Ruded links must bind a publisher ID to an Onion Service");
  ShareLink link;
  auto publisher = parse_link_hex32(rest.substr(0, at), "publisher ID");
  if (!publisher) return fail(std::move(publisher.error()));
  link.publisher_id = *publisher;

  std::string_view host = rest.substr(at + 1);
  if (const std::size_t slash = host.find('/'); slash != std::string_view::npos) {
    std::string_view path = host.substr(slash + 1);
    host = host.substr(0, slash);
    // A bare "/" after the host leaves an empty path and fails here, while "/chapter/" passes and
    // then fails as an identifier of no digits.
    if (!path.starts_with(kChapterPathPrefix)) return fail_protocol("Ruded links contain an unsupported target");
    path.remove_prefix(kChapterPathPrefix.size());
    // Tested before the digits, so "chapter/<id>/" is reported as a bad path and not as a bad
    // chapter ID.
    if (path.find('/') != std::string_view::npos) return fail_protocol("Ruded chapter links contain an invalid path");
    auto chapter = parse_link_hex32(path, "chapter ID");
    if (!chapter) return fail(std::move(chapter.error()));
    link.chapter_id = *chapter;
  }
  // Last, so a link with a bad host and a bad identifier or path names the latter.
  if (auto valid = validate_onion_authority(host, kAuthorServicePort); !valid) return fail(std::move(valid.error()));
  link.onion_host = std::string(host);
  return link;
}

std::expected<ShareLink, std::string> parse_share_link_text(std::string_view input) {
  auto link = parse_share_link(input);
  if (!link) return std::unexpected(link.error().display());
  return std::move(*link);
}

std::expected<std::string, std::string> build_public_share_link(std::string_view share_link_text,
                                                                std::string_view base) {
  auto url = parse_url(base);
  if (!url) return std::unexpected(std::string(url_error_text(url.error())));
  const std::pair<std::string, std::string> pair{std::string(kPublicLinkTargetKey), std::string(share_link_text)};
  url->set_query(serialize_form_urlencoded(std::span(&pair, 1)));
  return url->href();
}

std::optional<std::string> resolve_share_input(std::string_view input, std::string_view base) {
  if (auto link = parse_share_link_text(input)) return format_share_link(*link);
  const auto url = parse_url(input);
  const auto public_base = parse_url(base);
  if (!url || !public_base) return std::nullopt;
  if (url->scheme() != "https" || url->host() != public_base->host() || url->path() != kPublicLinkPath) {
    return std::nullopt;
  }
  for (const auto& [name, value] : parse_form_urlencoded(url->query().value_or(std::string()))) {
    if (name != kPublicLinkTargetKey) continue;
    // The first target pair decides: if it is not a share link the result is nullopt, even when a
    // later pair would parse.
    auto link = parse_share_link_text(value);
    if (!link) return std::nullopt;
    return format_share_link(*link);
  }
  return std::nullopt;
}

}  // namespace ruded::network
