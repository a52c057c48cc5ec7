// publish_chapter: staged pages become a published chapter. Under the publication lock it
// checks the request, unlocks the vault, derives the comic and chapter ids (a chapter already
// published returns its stored result and writes nothing), checks the page totals, chooses
// the storage (select_publication_storage), proves with worst-case manifests that the
// catalogue stays within its transport limit, then encrypts and stores one page at a time.
// The commit takes the publisher operation lock (it does not refuse while the Author Onion
// Service runs), re-opens the vault, signs the chapter manifest, an offer when payment terms
// are given and the comic's next manifest, passes the gate again and writes the vault, the
// chapter manifest and the comic manifest as one state-file set, in that order: a crash
// between two renames (or a rollback that fails) can leave a new vault without its
// manifests, never a manifest whose key is lost; the next publication of the same pages then
// signs that chapter's first version again under the key the vault kept (or, when the chapter
// manifest was stored and the comic manifest was not, lists the stored one). It then starts the
// data-plane registration and releases the staged pages no draft still lists. A publication
// that fails after its pages were encrypted removes the blobs it wrote to the local store
// (unless its chapter manifest reached the disk); it never touches another blob.
//
// While the Author Onion Service runs, the commit holds its router slot's write lock, so no
// request meets a catalogue that differs from the files; afterwards the service is prepared
// again and its new router takes the slot's place. A preparation that fails stops sharing
// ("Chapter saved, but sharing stopped because its catalog could not refresh: …"): waiting
// requests are refused, the sharing's tasks cancelled and awaited, the session emptied, and
// the staged pages are kept.
//
// Storage: local only ("blobs" in the data directory, locator "ruded-author://blobs"), or
// with both a hosted base URL and a presign broker URL a mirror of the local store, the
// hosted store and the broker store. Both URLs are read by the application's URL parser and
// by Boost.URL, which the HTTP stores use; a text the two read as different hosts is refused
// as invalid, as is either URL with credentials (the HTTP client would refuse its first
// request, after the first page went up) and a hosted URL with a query or a fragment (its
// text goes into every public page descriptor, and a query would swallow the blob path).
// Tokens are trimmed and kept in wiping strings down to the stores' request headers; one
// still holding a control byte is refused before anything is uploaded. The payment terms are
// checked, as the commit checks them again, before the first page is encrypted.
//
// A coroutine on the Runtime; file work runs on its blocking pool. The FileOps are the local
// blob store's and the state-file writer's (tests script faults through them).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/publishing/data_plane_registration.hpp"
#include "app/publishing/publishing_contract.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/files/file_ops.hpp"
#include "native/storage/blob_store.hpp"

namespace ruded::app {

inline constexpr std::string_view kLocalBlobDir = "blobs";
inline constexpr std::string_view kLocalBlobLocator = "ruded-author://blobs";
inline constexpr std::string_view kPublishedMediaType = "image/avif";

inline constexpr std::string_view kPublishRequiredFields = "Enter the story title and choose at least one page.";
inline constexpr std::string_view kTooManySourcePages = "A chapter cannot contain more than 500 source pages.";
inline constexpr std::string_view kExistingChapterMissing = "The existing chapter is missing from its comic history.";
inline constexpr std::string_view kSourceSizeOverflow = "The chapter source size overflowed.";
inline constexpr std::string_view kSourceSizeTooLarge = "A chapter cannot contain more than 512 MiB of source images.";
inline constexpr std::string_view kConvertedSizeOverflow = "The converted chapter size overflowed.";
inline constexpr std::string_view kConvertedSizeTooLarge =
    "A chapter cannot contain more than 512 MiB of converted pages.";
inline constexpr std::string_view kInvalidPageState = "chapter page or encryption state is invalid";
inline constexpr std::string_view kTooManyPages = "too many pages";

inline constexpr std::string_view kHostedNeedsBroker =
    "Hosted publication requires an independent S3/R2 presign broker backup.";
inline constexpr std::string_view kHostedUrlInvalid = "The hosted storage URL is invalid.";
inline constexpr std::string_view kHostedNeedsHttps = "Hosted storage must use HTTPS, except on loopback.";
inline constexpr std::string_view kHostedTokenInvalid = "The hosted storage token is invalid.";
inline constexpr std::string_view kBrokerUrlInvalid = "The S3/R2 presign broker URL is invalid.";
inline constexpr std::string_view kBrokerNeedsHttps = "The S3/R2 presign broker must use HTTPS, except on loopback.";
inline constexpr std::string_view kBrokerTokenInvalid = "The S3/R2 presign broker token is invalid.";

inline constexpr std::string_view kSharingStoppedAfterPublication =
    "Chapter saved, but sharing stopped because its catalog could not refresh: ";

inline constexpr std::uint64_t kMaxChapterSourceBytes = 536'870'912;     // 512 MiB
inline constexpr std::uint64_t kMaxChapterConvertedBytes = 536'870'912;  // 512 MiB
inline constexpr std::uint64_t kChapterOfferLifetimeSecs = 86'400;

struct StorageArguments {
  std::string hosted_storage_url;
  crypto::SecureString hosted_storage_token;
  std::string backup_presign_url;
  crypto::SecureString backup_presign_token;
};

struct PublicationStorage {
  storage::BlobStorePtr store;
  std::vector<std::string> locators;
};

// Builds the stores; writes nothing. `blob_ops` is the local store's.
[[nodiscard]] std::expected<PublicationStorage, std::string> select_publication_storage(
    const std::filesystem::path& data_dir, const StorageArguments& arguments,
    files::FileOps& blob_ops = files::system_file_ops());

// What a publication reaches besides its arguments.
struct PublicationContext {
  ContentStorageState& content_storage;
  AuthorNetworkState& author_network;
  const DataPlaneState& data_plane;
  BackgroundTasks& tasks;
  std::shared_ptr<DataPlaneRegistration> registration;
  std::filesystem::path data_dir;
  files::FileOps& blob_ops = files::system_file_ops();
  files::FileOps& state_ops = files::system_file_ops();
  clock::UnixClock clock = {};  // the system clock when empty
};

// The page's arguments as decoded: the device secret unlocks the vault, the storage fields
// choose the stores (select_publication_storage).
[[nodiscard]] async::awaitable<std::expected<contract::PublishChapterResult, std::string>> publish_chapter(
    PublicationContext context, commands::PublishChapter::Args args);

// Folds the comic-wide offers of a running service (`stored`) into a new request
// (`incoming`): a comic whose stored entry has products keeps it; an incoming entry with
// products replaces a stored one without, or is appended for a new comic; incoming entries
// without products are ignored. Only `incoming.comic_offers` changes.
void merge_comic_offer_inputs(contract::ServicePaymentInput& incoming, const contract::ServicePaymentInput& stored);

}  // namespace ruded::app
