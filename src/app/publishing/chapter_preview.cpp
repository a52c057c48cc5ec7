/*
 * Lets the author read a published chapter from the local files. Preparing finds the manifest,
 * checks its publisher and its page files, and puts a PreviewSession with that chapter's key into
 * the one slot of AuthorNetworkState, replacing any earlier session. Chunk calls must name the
 * session's render id; the first chunk of a page decrypts it into the session, and the following
 * ones are cut from that copy. Stopping empties the slot.
 */
#include "app/publishing/chapter_preview.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include "app/publishing/chapter_page_storage.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "native/content/paid_page.hpp"
#include "native/encoding/base64.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/identity/delegation_checks.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/storage/local_blob_store.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::app {

namespace fs = std::filesystem;

namespace {

using Text = std::unexpected<std::string>;

// Each session takes the next number, so after preview 2 has replaced preview 1 a late chunk call
// for 1 is refused. It is atomic because no lock is held when the number is taken.
std::atomic<std::uint64_t> next_render_id{1};

// Reads and decrypts one page of the session; the session is left unchanged.
async::awaitable<Result<Bytes>> decrypt_preview_page(const PreviewSession& session, std::uint64_t page_index) {
  storage::LocalBlobStore blobs(session.data_dir / kLocalBlobDir);
  // The signature is checked before any field of the manifest is used; version, kind and publisher
  // follow before a page is looked up.
  if (auto verified = session.manifest.verify_signature(); !verified) co_return fail(std::move(verified.error()));
  const records::ChapterManifest& manifest = session.manifest.payload;
  if (auto version = identity::check_payload_version(manifest.version); !version) {
    co_return fail(std::move(version.error()));
  }
  if (session.manifest.kind != v1::kChapterManifestKind || manifest.publisher_id != session.publisher_id) {
    co_return fail(NativeError::invalid_protocol_object("chapter manifest does not belong to this publisher"));
  }
  if (page_index >= manifest.pages.size()) {
    co_return fail(NativeError::invalid_protocol_object("chapter page is unavailable"));
  }
  const records::PageBlobDescriptor& descriptor = manifest.pages[page_index];
  // The key is missing when the vault held none for this chapter. The preview still opens then,
  // and the failure shows at the first page.
  if (!session.chapter_key) co_return fail(NativeError::invalid_protocol_object("chapter key is unavailable"));
  auto blob = co_await blobs.get(descriptor.blob_id);
  if (!blob) co_return fail(std::move(blob.error()));
  // The size is compared with the manifest on both sides of the decryption: the stored blob here,
  // the plain page below.
  if (blob->size() != descriptor.ciphertext_size) co_return fail(NativeError::ciphertext_hash_mismatch());
  // The header takes the page index recorded in the descriptor, not the position that was asked
  // for.
  const content::PaidPageHeader header{.variant = descriptor.variant,
                                       .publisher_id = manifest.publisher_id,
                                       .comic_id = manifest.comic_id,
                                       .chapter_id = manifest.chapter_id,
                                       .page_index = descriptor.page_index};
  auto page = content::decrypt_paid_page(session.chapter_key->view(), header, descriptor.blob_id, *blob);
  if (!page) co_return fail(std::move(page.error()));
  if (page->size() != descriptor.plaintext_size) co_return fail(NativeError::ciphertext_hash_mismatch());
  co_return std::move(*page);
}

}  // namespace

async::awaitable<std::expected<contract::ChapterPreview, std::string>> prepare_author_chapter_preview(
    AuthorNetworkState& author_network, fs::path data_dir, std::string_view passphrase, std::string chapter_id) {
  using Outcome = std::expected<contract::ChapterPreview, std::string>;
  auto wanted = encoding::parse_hex32(chapter_id, "chapter ID");
  if (!wanted) co_return Text(std::move(wanted.error()));
  // Starts as an error only so that the vault can be assigned inside the block below, whose end
  // releases the publisher lock before the slower scan of the manifests.
  std::expected<author::AuthorVault, std::string> vault = Text(std::string());
  {
    auto publisher_lock = co_await author_network.operation_lock.lock();
    vault = co_await open_author_vault(data_dir, passphrase);
  }
  if (!vault) co_return Text(std::move(vault.error()));
  auto stored = co_await files::run_blocking_io([&] { return manifests::scan_chapter_manifests(data_dir); });
  if (!stored) co_return Text(std::move(stored.error()));
  // The search goes by chapter id alone and the publisher is compared afterwards, so another
  // publisher's chapter gets its own message instead of "unavailable".
  const auto found =
      std::ranges::find_if(*stored, [&](const auto& entry) { return entry.second.payload.chapter_id == *wanted; });
  if (found == stored->end()) co_return Text(std::string(kLocalChapterUnavailable));
  const Bytes32 publisher_id = identity::vault_publisher_id(vault->payload);
  if (found->second.payload.publisher_id != publisher_id) co_return Text(std::string(kLocalChapterForeign));
  // Said before the preview opens, in place of a storage error at its first page.
  auto located = co_await files::run_blocking_io(
      [&] { return locate_chapter_pages(found->second.payload, data_dir / kLocalBlobDir); });
  if (!located) co_return Text(std::move(located.error()));
  if (*located == ChapterPages::Missing) co_return Text(std::string(kChapterPagesMissing));
  if (*located == ChapterPages::Hosted) co_return Text(std::string(kChapterPagesHosted));

  auto session = std::make_shared<PreviewSession>();
  session->manifest = std::move(found->second);
  session->data_dir = std::move(data_dir);
  session->publisher_id = publisher_id;
  if (const auto key = vault->payload.chapter_keys.find(*wanted); key != vault->payload.chapter_keys.end()) {
    session->chapter_key.emplace(key->second.view());
  }
  // Assigning an error destroys the opened vault, so from here on only the one copied chapter key
  // remains. It has to come after the key lookup and the publisher id.
  vault = Text(std::string());
  session->render_id = next_render_id.fetch_add(1);
  const auto& pages = session->manifest.payload.pages;
  contract::ChapterPreview preview{
      .title = session->manifest.payload.title,
      .media_type = pages.empty() ? std::string(kPublishedMediaType) : pages.front().media_type,
      .render_id = session->render_id,
      .page_count = pages.size(),
      .offline = true};
  {
    // The slot is locked only for the exchange, once the session is complete, so a chunk call sees
    // either the old session or the finished new one.
    auto slot = co_await author_network.preview_session.lock();
    *slot = std::move(session);
  }
  co_return Outcome(std::move(preview));
}

async::awaitable<std::expected<FileChunk, std::string>> load_author_preview_page_chunk(
    AuthorNetworkState& author_network, std::uint64_t render_id, std::uint64_t page_index, std::uint64_t offset) {
  // Held for the whole call, including the decryption: chunk calls run one at a time, and the
  // session cannot be replaced or dropped while `session` points into it.
  auto slot = co_await author_network.preview_session.lock();
  PreviewSession* session = slot->get();
  if (!session || session->render_id != render_id) co_return Text(std::string(kPreviewExpired));
  if (page_index >= session->manifest.payload.pages.size()) co_return Text(std::string(kPreviewPageMissing));
  // Also true when no page is cached. A page can therefore only be started at offset 0; going to
  // another page replaces the cached one, and returning to the first means starting it again. If
  // the decryption fails, the cached page stays as it was.
  if (session->cached_page != page_index) {
    if (offset != 0) co_return Text(std::string(kPreviewChunksInOrder));
    auto page = co_await decrypt_preview_page(*session, page_index);
    if (!page) co_return Text(page.error().display());
    session->page = std::move(*page);
    session->cached_page = page_index;
  }
  // An offset equal to the size is allowed and gives an empty, complete chunk; that is also how an
  // empty page ends.
  if (offset > session->page.size()) co_return Text(std::string(kPreviewOffsetInvalid));
  // For a page of two and a half chunks, next_offset is one chunk, then two, then the page size,
  // where `complete` becomes true.
  const std::uint64_t end = std::min<std::uint64_t>(session->page.size(), offset + kPreviewChunkBytes);
  FileChunk chunk{
      .data_base64 = encoding::base64_encode(
          ByteView(session->page).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset))),
      .next_offset = end,
      .complete = end == session->page.size()};
  // The plain page is dropped with its last chunk, so reading it again decrypts it anew.
  if (chunk.complete) {
    session->page = Bytes();
    session->cached_page.reset();
  }
  co_return chunk;
}

// Waits for a chunk call in progress, since both take the slot's lock; later chunk calls find no
// session and answer kPreviewExpired.
async::awaitable<void> stop_author_chapter_preview(AuthorNetworkState& author_network) {
  auto slot = co_await author_network.preview_session.lock();
  slot->reset();
}

}  // namespace ruded::app
