/*
 * Chooses where a chapter's encrypted pages are stored and which locators their descriptors will
 * carry. With no remote settings that is the local store alone; with both a hosted address and a
 * broker it is a mirror over all three stores. Each remote address and token is checked before its
 * store is built, and the first failure ends the selection with its text. encrypt_chapter calls
 * this before any page is stored, so a bad setting costs no uploads.
 */
#include "app/publishing/publish_chapter.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "native/network/url.hpp"
#include "native/network/url_policy.hpp"
#include "native/storage/blob_url.hpp"
#include "native/storage/http_blob_store.hpp"
#include "native/storage/local_blob_store.hpp"
#include "native/storage/mirrored_blob_store.hpp"
#include "native/storage/presigned_blob_store.hpp"
#include "native/text/unicode.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

// A store's address from its setting: the URL Standard's reading, with no credentials (the
// HTTP client would refuse the URL at its first request) and, for a base, no query or
// fragment, read alike by the stores; then the transport rule.
std::expected<storage::StoreAddress, std::string> store_url(std::string_view text, std::string_view invalid,
                                                            std::string_view needs_https, bool bare_base) {
  auto checked = network::parse_url(text);
  if (!checked || checked->has_credentials()) return Text(std::string(invalid));
  // A hosted base ending in "?x=1" is refused here, while the broker's address may keep its query.
  if (bare_base && (checked->query() || checked->fragment())) return Text(std::string(invalid));
  auto address = storage::store_address(text, *checked);
  if (!address) return Text(std::string(invalid));
  // Tested last, so a malformed address is reported as invalid rather than as lacking HTTPS.
  if (!network::is_https_or_loopback(*checked)) return Text(std::string(needs_https));
  return std::move(*address);
}

// A trimmed token, none when blank; one the HTTP client would refuse to send is refused now.
std::expected<std::optional<crypto::SecureString>, std::string> storage_token(const crypto::SecureString& text,
                                                                              std::string_view invalid) {
  const std::string_view token = text::trim_white_space(text.view());
  // A blank token is a success without a value, not an error.
  if (token.empty()) return std::nullopt;
  // The cast matters where char is signed: byte 0xC3 would read as -61 and be refused as a control
  // character, but as 195 it passes. A tab inside the token is refused; one at either end is
  // already trimmed.
  if (std::ranges::any_of(token, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
    return Text(std::string(invalid));
  }
  return std::optional<crypto::SecureString>(std::in_place, token);
}

std::string_view strip_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::expected<PublicationStorage, std::string> select_publication_storage(const fs::path& data_dir,
                                                                          const StorageArguments& arguments,
                                                                          files::FileOps& blob_ops) {
  // remove_written_blobs builds its paths from this same root when a publication fails, so the two
  // must change together.
  auto local = std::make_shared<storage::LocalBlobStore>(data_dir / kLocalBlobDir, blob_ops);
  const std::string_view hosted = text::trim_white_space(arguments.hosted_storage_url);
  const std::string_view broker = text::trim_white_space(arguments.backup_presign_url);
  // Both or neither: past this line one empty setting implies the other, so the next test needs
  // only the hosted one.
  if (hosted.empty() != broker.empty()) return Text(std::string(kHostedNeedsBroker));
  if (hosted.empty()) return PublicationStorage{std::move(local), {std::string(kLocalBlobLocator)}};

  const std::string_view hosted_locator = strip_trailing_slashes(hosted);
  // Exactly one slash ends the base however many were typed: "/blobs//" becomes "/blobs" in the
  // locator and "/blobs/" here. A setting of only slashes leaves "/", which has no scheme and
  // fails to parse.
  auto hosted_url = store_url(std::string(hosted_locator) + "/", kHostedUrlInvalid, kHostedNeedsHttps, true);
  if (!hosted_url) return Text(std::move(hosted_url.error()));
  auto hosted_token = storage_token(arguments.hosted_storage_token, kHostedTokenInvalid);
  if (!hosted_token) return Text(std::move(hosted_token.error()));
  auto hosted_store = storage::HttpBlobStore::create(*hosted_url, std::move(*hosted_token));
  if (!hosted_store) return Text(hosted_store.error().display());

  auto broker_url = store_url(broker, kBrokerUrlInvalid, kBrokerNeedsHttps, false);
  if (!broker_url) return Text(std::move(broker_url.error()));
  auto broker_token = storage_token(arguments.backup_presign_token, kBrokerTokenInvalid);
  if (!broker_token) return Text(std::move(broker_token.error()));
  auto broker_store = storage::PresignedBlobStore::create(std::move(*broker_url), std::move(*broker_token));
  if (!broker_store) return Text(broker_store.error().display());

  auto mirror =
      storage::new_mirrored_blob_store({std::move(local), std::move(*hosted_store), std::move(*broker_store)});
  if (!mirror) return Text(mirror.error().display());
  // The hosted locator comes before the local one. The broker adds none, so page descriptors never
  // mention it.
  return PublicationStorage{std::move(*mirror), {std::string(hosted_locator), std::string(kLocalBlobLocator)}};
}

}  // namespace ruded::app
