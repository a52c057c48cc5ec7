#include "app/publishing/publish_chapter.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>
#include <variant>

#include "app/publishing/publication_journal.hpp"
#include "app/publishing/publication_steps.hpp"
#include "app/sharing/author_service_preparation.hpp"
#include "app/state/author_service_session.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/author/catalog_gate.hpp"
#include "native/author/offers.hpp"
#include "native/author/publication.hpp"
#include "native/author/staged_pages.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/files/optional_file.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/manifests/manifest_history.hpp"
#include "native/payment/offer_inputs.hpp"
#include "native/records/canonical.hpp"
#include "native/storage/local_blob_store.hpp"
#include "native/text/ascii.hpp"
#include "native/text/unicode.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

std::vector<std::string> lower_tokens(const std::vector<std::string>& tokens) {
  std::vector<std::string> lowered;
  lowered.reserve(tokens.size());
  for (const std::string& token : tokens) lowered.push_back(text::ascii_lower_case(token));
  return lowered;
}

contract::PublishChapterResult result_of(const Bytes32& chapter_id, const Bytes32& comic_id,
                                         const Bytes32& manifest_hash, const Bytes32& comic_manifest_hash,
                                         std::uint64_t page_count) {
  return {.chapter_id = encoding::hex_encode(chapter_id),
          .comic_id = encoding::hex_encode(comic_id),
          .manifest_hash = encoding::hex_encode(manifest_hash),
          .comic_manifest_hash = encoding::hex_encode(comic_manifest_hash),
          .page_count = page_count,
          .encrypted_variants = page_count,
          .gift_available = true};
}

// The size pass: every page read once, one at a time.
async::awaitable<std::expected<void, std::string>> check_page_totals(const fs::path& data_dir,
                                                                     const std::vector<std::string>& tokens) {
  std::uint64_t source_total = 0;
  std::uint64_t converted_total = 0;
  for (const std::string& token : tokens) {
    auto page = co_await author::load_staged_chapter_page(data_dir, token);
    if (!page) co_return Text(std::move(page.error()));
    if (page->source_size > std::numeric_limits<std::uint64_t>::max() - source_total) {
      co_return Text(std::string(kSourceSizeOverflow));
    }
    source_total += page->source_size;
    if (source_total > kMaxChapterSourceBytes) co_return Text(std::string(kSourceSizeTooLarge));
    const std::uint64_t converted = page->converted_page.size();
    if (converted > std::numeric_limits<std::uint64_t>::max() - converted_total) {
      co_return Text(std::string(kConvertedSizeOverflow));
    }
    converted_total += converted;
    if (converted_total > kMaxChapterConvertedBytes) co_return Text(std::string(kConvertedSizeTooLarge));
  }
  co_return std::expected<void, std::string>();
}

// The catalogue gate on worst-case manifests of the chapter about to be stored.
async::awaitable<std::expected<void, std::string>> precheck_catalog(const fs::path& data_dir,
                                                                    const author::AuthorVault& vault,
                                                                    const author::ChapterEncryption& encryption) {
  auto head = co_await files::run_blocking_io([&] {
    return manifests::next_manifest_sequence(data_dir, manifests::publisher_authority(vault.payload),
                                             encryption.comic_id);
  });
  if (!head) co_return Text(std::move(head.error()));
  auto chapter = author::worst_case_chapter_manifest(encryption.publisher_id, encryption.comic_id,
                                                     encryption.chapter_id, encryption.page_count, encryption.locators);
  auto hash = records::object_hash(chapter);
  if (!hash) co_return Text(hash.error().display());
  head->chapter_manifests.push_back(*hash);
  auto comic = author::worst_case_comic_manifest(encryption.publisher_id, encryption.comic_id,
                                                 std::move(head->chapter_manifests), head->sequence, head->previous);
  co_return co_await author::check_catalog_transport_limit(data_dir, vault, std::move(chapter), std::move(comic));
}

// The header page `index` of the chapter is sealed with, after the checks of the page and of
// the encryption record.
std::expected<content::PaidPageHeader, std::string> page_header(const author::ChapterEncryption& encryption,
                                                                const Bytes32& publisher_id, ByteView page,
                                                                std::uint64_t index) {
  if (page.empty() || page.size() > content::kMaxPaidPagePlaintextSize || encryption.publisher_id != publisher_id ||
      index >= encryption.page_count) {
    return Text(std::string(kInvalidPageState));
  }
  if (index > std::numeric_limits<std::uint32_t>::max()) return Text(std::string(kTooManyPages));
  return content::PaidPageHeader{.variant = "original",
                                 .publisher_id = encryption.publisher_id,
                                 .comic_id = encryption.comic_id,
                                 .chapter_id = encryption.chapter_id,
                                 .page_index = static_cast<std::uint32_t>(index)};
}

// What a publication has put in storage so far: whether its journal was written, and the id
// of every blob handed to the store, each noted before the store is asked.
struct StoredBlobs {
  bool journaled = false;
  std::vector<Bytes32> ids;
};

// A page's blob as named before any is stored: the nonce it is sealed under and its ID.
struct NamedBlob {
  content::PaidPageNonce nonce{};
  Bytes32 id{};
};

// The naming pass: each page loaded again and sealed under a fresh nonce without the blob
// being kept, so that the journal can list every blob before the first is written.
async::awaitable<std::expected<std::vector<NamedBlob>, std::string>> name_page_blobs(
    const fs::path& data_dir, const Bytes32& publisher_id, const std::vector<std::string>& tokens,
    const author::ChapterEncryption& encryption) {
  std::vector<NamedBlob> named;
  named.reserve(tokens.size());
  for (const std::string& token : tokens) {
    auto page = co_await author::load_staged_chapter_page(data_dir, token);
    if (!page) co_return Text(std::move(page.error()));
    auto header = page_header(encryption, publisher_id, page->converted_page, encryption.pages.size() + named.size());
    if (!header) co_return Text(std::move(header.error()));
    auto nonce = content::new_paid_page_nonce();
    if (!nonce) co_return Text(nonce.error().display());
    auto id = content::paid_page_blob_id(encryption.chapter_key.view(), *header, page->converted_page, *nonce);
    if (!id) co_return Text(id.error().display());
    named.push_back({*nonce, *id});
  }
  co_return named;
}

// The encryption pass: each page loaded again, sealed under the nonce it was named with,
// stored and described in turn.
async::awaitable<std::expected<void, std::string>> encrypt_and_store_pages(
    const fs::path& data_dir, const Bytes32& publisher_id, const std::vector<std::string>& tokens,
    const std::vector<NamedBlob>& named, storage::BlobStore& store, author::ChapterEncryption& encryption,
    StoredBlobs& written) {
  // One blob buffer for all the pages, so that after the largest page no page touches fresh
  // memory; it is taken back only when no store kept a reference to the last blob.
  auto blob = std::make_shared<content::EncryptedPaidPage>();
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    auto page = co_await author::load_staged_chapter_page(data_dir, tokens[i]);
    if (!page) co_return Text(std::move(page.error()));
    auto header = page_header(encryption, publisher_id, page->converted_page, encryption.pages.size());
    if (!header) co_return Text(std::move(header.error()));
    if (blob.use_count() != 1) blob = std::make_shared<content::EncryptedPaidPage>();
    if (auto sealed = content::encrypt_paid_page_into(encryption.chapter_key.view(), *header, page->converted_page,
                                                      named[i].nonce, *blob);
        !sealed) {
      co_return Text(sealed.error().display());
    }
    // The page read for the naming pass, else another blob than the journal lists: it is
    // never stored, so its nonce sealed nothing that leaves the process.
    if (blob->blob_id != named[i].id) co_return Text(std::string(kInvalidPageState));
    auto descriptor = author::original_page_variant(header->page_index, encryption.media_type,
                                                    page->converted_page.size(), *blob, encryption.locators);
    page->converted_page = Bytes();
    written.ids.push_back(blob->blob_id);
    if (auto put = co_await store.put_bytes(blob->blob_id, std::shared_ptr<const Bytes>(blob, &blob->blob)); !put) {
      co_return Text(put.error().display());
    }
    encryption.pages.push_back(std::move(descriptor));
  }
  co_return std::expected<void, std::string>();
}

// The free rail's offer terms name the free payee; every other rail is paid to the wallet.
async::awaitable<std::expected<void, std::string>> sign_requested_offer(author::AuthorVault& vault,
                                                                        const Bytes32& chapter_id,
                                                                        const contract::ServicePaymentInput& input,
                                                                        std::uint64_t now) {
  auto wallet = author::ensure_author_payment_wallet(vault);
  if (!wallet) co_return Text(wallet.error().display());
  auto terms = payment::validate_service_payment_input(input.rail, contract::offer_choices(input));
  if (!terms) co_return Text(std::move(terms.error()));
  if (author::find_unexpired_chapter_offer(vault, chapter_id, now)) co_return std::expected<void, std::string>();
  const author::OfferTerms offer{
      .rail = terms->rail, .network = terms->network, .asset = terms->asset, .amount_minor = 0, .payee = terms->payee};
  auto signed_offer = author::sign_chapter_offer(vault, chapter_id, offer, now, now + kChapterOfferLifetimeSecs);
  if (!signed_offer) co_return Text(signed_offer.error().display());
  co_return std::expected<void, std::string>();
}

// The pages of a chapter checked, then encrypted and stored one at a time: a new chapter, or
// one whose key the vault holds although no manifest of it is stored (an earlier publication
// wrote the vault and not its manifests: a crash between the renames, or a failed rollback),
// which is published again under that key, keeping valid whatever was handed out under it.
// Between the two, the storage is chosen and the gate passed on worst-case manifests.
async::awaitable<std::expected<author::ChapterEncryption, std::string>> encrypt_chapter(
    const PublicationContext& context, const author::AuthorVault& vault, const commands::PublishChapter::Args& request,
    const Bytes32& comic_id, const Bytes32& chapter_id, const std::string& chapter_title,
    const std::vector<std::string>& tokens, std::uint64_t now, StoredBlobs& written) {
  const fs::path& data_dir = context.data_dir;
  if (auto totals = co_await check_page_totals(data_dir, tokens); !totals) co_return Text(std::move(totals.error()));
  const StorageArguments arguments{
      request.hosted_storage_url, crypto::SecureString(request.hosted_storage_token.view()), request.backup_presign_url,
      crypto::SecureString(request.backup_presign_token.view())};
  auto storage = select_publication_storage(data_dir, arguments, context.blob_ops);
  if (!storage) co_return Text(std::move(storage.error()));
  const bool unstored = vault.payload.chapter_keys.contains(chapter_id);
  auto encryption = unstored ? author::resume_chapter_encryption(vault, comic_id, chapter_id, chapter_title,
                                                                 tokens.size(), now, kPublishedMediaType,
                                                                 storage->locators)
                             : author::begin_chapter_encryption(vault, comic_id, chapter_id, chapter_title,
                                                                tokens.size(), now, kPublishedMediaType,
                                                                storage->locators);
  if (!encryption) co_return Text(encryption.error().display());
  if (auto fits = co_await precheck_catalog(data_dir, vault, *encryption); !fits) co_return Text(std::move(fits.error()));
  // Terms the commit would refuse would leave every page stored for nothing.
  if (request.payment) {
    if (auto terms =
            payment::validate_service_payment_input(request.payment->rail, contract::offer_choices(*request.payment));
        !terms) {
      co_return Text(std::move(terms.error()));
    }
  }
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);
  auto named = co_await name_page_blobs(data_dir, publisher_id, tokens, *encryption);
  if (!named) co_return Text(std::move(named.error()));
  PublicationJournal journal{.chapter_id = chapter_id, .blobs = {}};
  for (const NamedBlob& blob : *named) journal.blobs.push_back(blob.id);
  if (auto noted = co_await write_publication_journal(data_dir, std::move(journal), context.state_ops,
                                                   context.blob_ops);
      !noted) {
    co_return Text(std::move(noted.error()));
  }
  written.journaled = true;
  if (auto stored = co_await encrypt_and_store_pages(data_dir, publisher_id, tokens, *named, *storage->store,
                                                     *encryption, written);
      !stored) {
    co_return Text(std::move(stored.error()));
  }
  co_return std::move(*encryption);
}

// A publication that failed after its pages were encrypted takes back the blobs it wrote to
// the local store: nothing names them, and a retry encrypts afresh (new blob ids). Only
// those: every blob id is the digest of ciphertext under a fresh nonce, so none of them was
// there before, and no other blob is looked at. When the chapter's manifest did reach the
// disk (a rollback that failed) the blobs are what it names, and they stay. The journal goes
// once nothing it lists is left to take back; if a blob could not be removed, it stays for
// the next start.
async::awaitable<void> remove_written_blobs(const PublicationContext& context, StoredBlobs written,
                                            std::optional<Bytes32> manifest_hash) {
  if (!written.journaled) co_return;
  const fs::path& data_dir = context.data_dir;
  auto step = [&]() -> std::expected<bool, std::string> {
    if (manifest_hash) {
      std::error_code error;
      const fs::path manifest =
          data_dir / manifests::kChapterManifestDir / manifests::manifest_file_name(*manifest_hash);
      if (fs::exists(manifest, error)) return true;
      if (error) return false;
    }
    const fs::path root = data_dir / kLocalBlobDir;
    bool all = true;
    for (const Bytes32& id : written.ids) {
      all = files::remove_if_present(context.blob_ops, storage::blob_file_path(root, id)).has_value() && all;
    }
    return all;
  };
  auto settled = co_await files::run_blocking_io(std::move(step));
  if (settled && *settled) (void)co_await remove_publication_journal(data_dir, context.state_ops);
}

struct CommittedChapter {
  manifests::SignedChapterManifest chapter;
  Bytes32 manifest_hash{};
  Bytes32 comic_hash{};
};

// The chapter a commit lists: pages just encrypted, to be signed, or the manifest an earlier
// publication stored before it stopped (its comic manifest never written).
using ChapterToList = std::variant<author::ChapterEncryption, manifests::SignedChapterManifest>;

// The commit, on a vault read afresh so changes made meanwhile by other commands are kept:
// the chapter manifest (signed now, or the stored one while it is still the vault's head of
// the chapter), an offer when payment terms are given, the comic's next manifest, the gate
// again, and the vault with the new manifests as one state-file set. `manifest_hash` is set
// as soon as the chapter manifest is signed.
async::awaitable<std::expected<CommittedChapter, std::string>> commit_chapter(
    const PublicationContext& context, std::string_view passphrase, const commands::PublishChapter::Args& request,
    ChapterToList listed, const Bytes32& comic_id, const std::string& comic_title, std::uint64_t now,
    std::optional<Bytes32>& manifest_hash) {
  const fs::path& data_dir = context.data_dir;
  auto vault = co_await open_author_vault(data_dir, passphrase);
  if (!vault) co_return Text(std::move(vault.error()));
  auto* encryption = std::get_if<author::ChapterEncryption>(&listed);
  Result<manifests::SignedChapterManifest> chapter =
      encryption ? author::sign_chapter_manifest(*vault, std::move(*encryption))
                 : Result<manifests::SignedChapterManifest>(std::get<manifests::SignedChapterManifest>(listed));
  if (!chapter) co_return Text(chapter.error().display());
  const Bytes32 chapter_id = chapter->payload.chapter_id;
  auto hash = records::object_hash(*chapter);
  if (!hash) co_return Text(hash.error().display());
  if (!encryption) {
    const auto head = vault->payload.chapter_heads.find(chapter_id);
    if (head == vault->payload.chapter_heads.end() || head->second.manifest_hash != *hash) {
      co_return Text(std::string(kExistingChapterMissing));
    }
  }
  manifest_hash = *hash;
  if (request.payment) {
    if (auto offered = co_await sign_requested_offer(*vault, chapter_id, *request.payment, now); !offered) {
      co_return Text(std::move(offered.error()));
    }
  }
  auto head = co_await files::run_blocking_io([&] {
    return manifests::next_manifest_sequence(data_dir, manifests::publisher_authority(vault->payload), comic_id);
  });
  if (!head) co_return Text(std::move(head.error()));
  head->chapter_manifests.push_back(*hash);
  const auto input = story_manifest_input(comic_id, comic_title, request.comic_summary, request.content_language,
                                          request.publisher_is_author, request.author_name, std::move(*head), now);
  auto comic = author::sign_comic_manifest(*vault, input);
  if (!comic) co_return Text(comic.error().display());
  if (auto fits = co_await author::check_catalog_transport_limit(data_dir, *vault, *chapter, *comic); !fits) {
    co_return Text(std::move(fits.error()));
  }
  auto comic_hash = records::object_hash(*comic);
  if (!comic_hash) co_return Text(comic_hash.error().display());
  auto chapter_bytes = records::to_canonical_cbor(*chapter);
  if (!chapter_bytes) co_return Text(chapter_bytes.error().display());
  auto comic_bytes = records::to_canonical_cbor(*comic);
  if (!comic_bytes) co_return Text(comic_bytes.error().display());
  std::vector<files::StateFileEntry> manifest_files;
  if (encryption) {
    manifest_files.push_back(
        {data_dir / manifests::kChapterManifestDir / manifests::manifest_file_name(*hash), std::move(*chapter_bytes)});
  }
  manifest_files.push_back(
      {data_dir / manifests::kComicManifestDir / manifests::manifest_file_name(*comic_hash), std::move(*comic_bytes)});
  std::vector<std::string_view> directories;
  directories.push_back(manifests::kChapterManifestDir);
  directories.push_back(manifests::kComicManifestDir);
  if (auto committed = co_await commit_publication_files(data_dir, passphrase, *vault, std::move(directories),
                                                         std::move(manifest_files), context.state_ops);
      !committed) {
    co_return Text(std::move(committed.error()));
  }
  co_return CommittedChapter{std::move(*chapter), *hash, *comic_hash};
}

// The running service's catalogue after a publication. Called with the router slot of the
// session found at the start of the commit write-locked: requests wait meanwhile.
// service_session is taken here after that write lock, against the usual order; that is safe
// only because every other holder of both (start, stop, this) holds operation_lock first.
async::awaitable<std::expected<void, std::string>> refresh_sharing(
    AuthorNetworkState& author_network, const fs::path& data_dir, const crypto::SecureString& passphrase,
    const commands::PublishChapter::Args& request, author_service::AuthorRouterSlot::ReplaceGuard& replacing,
    const clock::UnixClock& clock) {
  auto slot = co_await author_network.service_session.lock();
  const std::shared_ptr<AuthorServiceSession> session = *slot;
  if (!session) co_return std::expected<void, std::string>();
  contract::ServicePaymentInput payment = session->payment;
  if (request.payment && text::trim_white_space(request.payment->rail) != "free") payment = *request.payment;
  merge_comic_offer_inputs(payment, session->payment);
  auto prepared = co_await prepare_author_service(data_dir, crypto::SecureString(passphrase.view()),
                                                  session->display_name, payment, clock);
  if (prepared) {
    replacing.store(std::move(prepared->router));
    session->payment = payment;
    update_sharing_settings(*session->status, std::move(prepared->summary), session->display_name, std::move(payment),
                            request.discovery);
    co_return std::expected<void, std::string>();
  }
  // Sharing stops: requests waiting on the slot are refused once it is released, and the
  // tasks are cancelled (their waits are cancellable) and awaited before the slot empties.
  replacing.stop_service();
  if (session->tasks) {
    session->tasks->cancel_all();
    co_await session->tasks->wait_all();
  }
  slot->reset();
  co_return Text(std::string(kSharingStoppedAfterPublication) + prepared.error());
}

}  // namespace

async::awaitable<std::expected<contract::PublishChapterResult, std::string>> publish_chapter(
    PublicationContext context, commands::PublishChapter::Args request) {
  const crypto::SecureString& passphrase = request.passphrase;
  using Outcome = std::expected<contract::PublishChapterResult, std::string>;
  const fs::path& data_dir = context.data_dir;
  auto publication_lock = co_await context.content_storage.publication_lock->lock();

  const std::string comic_title(text::trim_white_space(request.comic_title));
  if (comic_title.empty() || request.staged_pages.empty() ||
      (text::trim_white_space(request.chapter_title).empty() && request.chapter_number == 0)) {
    co_return Text(std::string(kPublishRequiredFields));
  }
  if (auto checked = check_story_description(request.comic_summary); !checked) co_return Text(checked.error());
  if (request.staged_pages.size() > author::kMaxChapterPages) co_return Text(std::string(kTooManySourcePages));

  auto first_vault = co_await unlock_publication_vault(data_dir, passphrase.view());
  if (!first_vault) co_return Text(std::move(first_vault.error()));
  const Bytes32 publisher_id = identity::vault_publisher_id(first_vault->payload);
  Bytes32 comic_id = crypto::sha256(as_bytes(comic_title));
  if (!text::trim_white_space(request.story_id).empty()) {
    auto parsed = encoding::parse_hex32(request.story_id, "story ID");
    if (!parsed) co_return Text(std::move(parsed.error()));
    comic_id = *parsed;
  }
  const std::string chapter_title = author::default_chapter_title(request.chapter_title, request.chapter_number);
  const std::vector<std::string> tokens = lower_tokens(request.staged_pages);
  auto chapter_id = author::derive_published_chapter_id(publisher_id, comic_id, chapter_title, tokens);
  if (!chapter_id) co_return Text(std::move(chapter_id.error()));

  auto existing = co_await find_stored_chapter(data_dir, *first_vault, *chapter_id);
  if (!existing) co_return Text(std::move(existing.error()));
  std::optional<ChapterToList> listed;
  if (*existing && (*existing)->comic_hash) {
    (void)co_await author::release_staged_pages(data_dir, tokens);
    const StoredChapter& published = **existing;
    co_return Outcome(result_of(*chapter_id, comic_id, published.manifest_hash, *published.comic_hash,
                                published.chapter.payload.pages.size()));
  }
  if (*existing) {
    // Stored and listed by no comic manifest: when it is the vault's head of the chapter, a
    // publication stopped between the chapter manifest's rename and the comic manifest's,
    // and listing it completes that publication (its pages were stored before its vault).
    const auto head = first_vault->payload.chapter_heads.find(*chapter_id);
    if (head == first_vault->payload.chapter_heads.end() || head->second.manifest_hash != (*existing)->manifest_hash) {
      co_return Text(std::string(kExistingChapterMissing));
    }
    listed.emplace(std::move((*existing)->chapter));
  }

  auto now = clock::read_clock(context.clock);
  if (!now) co_return Text(std::move(now.error()));
  StoredBlobs written;
  if (!listed) {
    auto encryption = co_await encrypt_chapter(context, *first_vault, request, comic_id, *chapter_id, chapter_title,
                                               tokens, *now, written);
    if (!encryption) {
      co_await remove_written_blobs(context, std::move(written), std::nullopt);
      co_return Text(std::move(encryption.error()));
    }
    listed.emplace(std::move(*encryption));
  }
  first_vault = std::unexpected(std::string());

  auto publisher_lock = co_await context.author_network.operation_lock.lock();
  std::shared_ptr<AuthorServiceSession> running;
  {
    auto slot = co_await context.author_network.service_session.lock();
    running = *slot;
  }
  std::optional<author_service::AuthorRouterSlot::ReplaceGuard> replacing;
  if (running) replacing.emplace(co_await running->router_slot.replace());
  std::optional<Bytes32> signed_hash;
  auto committed = co_await commit_chapter(context, passphrase.view(), request, std::move(*listed), comic_id,
                                           comic_title, *now, signed_hash);
  if (!committed) {
    co_await remove_written_blobs(context, std::move(written), signed_hash);
    co_return Text(std::move(committed.error()));
  }
  const manifests::SignedChapterManifest& chapter = committed->chapter;
  // The chapter's manifest names its blobs now: the journal has done its work.
  if (written.journaled) (void)co_await remove_publication_journal(data_dir, context.state_ops);

  spawn_data_plane_registration(context.tasks, context.registration, context.data_plane,
                                context.data_plane.generation->load(), chapter);
  if (replacing) {
    if (auto refreshed =
            co_await refresh_sharing(context.author_network, data_dir, passphrase, request, *replacing, context.clock);
        !refreshed) {
      co_return Text(std::move(refreshed.error()));
    }
    replacing->release();
  }
  (void)co_await author::release_staged_pages(data_dir, tokens);
  co_return Outcome(result_of(*chapter_id, comic_id, committed->manifest_hash, committed->comic_hash,
                              chapter.payload.pages.size()));
}

void merge_comic_offer_inputs(contract::ServicePaymentInput& incoming, const contract::ServicePaymentInput& stored) {
  std::vector<contract::ComicOfferInput> merged = stored.comic_offers;
  for (const auto& offer : incoming.comic_offers) {
    if (offer.access_products.empty()) continue;
    const auto same = std::ranges::find(merged, offer.comic_id, &contract::ComicOfferInput::comic_id);
    if (same == merged.end()) {
      merged.push_back(offer);
    } else if (same->access_products.empty()) {
      *same = offer;
    }
  }
  incoming.comic_offers = std::move(merged);
}

}  // namespace ruded::app
