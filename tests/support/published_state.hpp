// A data directory holding a publisher's published state, made with the author workflow's
// own routines: create_publisher, create_delegation, then for each comic its chapters
// (begin_chapter_encryption, sign_chapter_manifest, a free chapter offer), its comic
// manifest (or, with `history`, one comic manifest version per chapter, each listing the
// chapters so far, as publishing them one by one leaves it), and the vault sealed again.
// Chapter and comic manifests are stored as
// "<object hash>.cbor" in "manifests" and "comic-manifests", as a publication stores them.
// Page blobs are described, never written. For tests and benchmarks on the Runtime.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/delegations/delegation_commands.hpp"
#include "app/state/author_network_state.hpp"
#include "app/vaults/author_vault_access.hpp"
#include "app/vaults/create_publisher.hpp"
#include "native/author/offers.hpp"
#include "native/author/publication.hpp"
#include "native/crypto/ed25519.hpp"
#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/payment/free_rail.hpp"
#include "native/records/canonical.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

struct PublishedComicSpec {
  std::uint8_t id = 0;  // the comic id is 32 bytes of it
  std::vector<std::string> chapter_titles;
  std::size_t pages_per_chapter = 1;
  bool history = false;  // a comic manifest version per chapter
  std::string summary = {};
};

struct PublishedChapterInfo {
  Bytes32 comic_id{};
  Bytes32 chapter_id{};
  std::string title;
  Bytes32 manifest_hash{};
};

struct PublishedState {
  std::vector<PublishedChapterInfo> chapters;  // in the order made
  std::string delegation_hash;                 // lower-case hex, when one was made
};

inline Bytes32 published_id(std::uint8_t tag, std::uint32_t index) {
  Bytes32 id{};
  id.fill(tag);
  for (int i = 0; i < 4; ++i) id[static_cast<std::size_t>(28 + i)] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
  return id;
}

template <class Object>
Bytes32 store_signed_object(const std::filesystem::path& dir, const Object& object) {
  const Bytes32 hash = records::object_hash(object).value();
  std::filesystem::create_directories(dir);
  write_file(dir / manifests::manifest_file_name(hash), as_text(records::to_canonical_cbor(object).value()));
  return hash;
}

// Fails with the first routine's text. `now` is the issue time of everything signed.
inline async::awaitable<std::expected<PublishedState, std::string>> build_published_state(
    app::AuthorNetworkState& network, std::filesystem::path data, std::string passphrase,
    std::vector<PublishedComicSpec> comics, bool with_delegation, std::uint64_t now) {
  using Failed = std::unexpected<std::string>;
  PublishedState state;
  if (auto made = co_await app::create_publisher(network, data, crypto::SecureString(passphrase)); !made) {
    co_return Failed(made.error());
  }
  if (with_delegation) {
    Bytes32 seed{};
    seed.fill(0x5d);
    const std::string delegate = encoding::hex_encode(crypto::ed25519_public_key(seed));
    std::vector<std::string> capabilities{"signOffer"};
    auto made = co_await app::create_delegation(network, data, crypto::SecureString(passphrase), delegate,
                                                std::move(capabilities), 30);
    if (!made) co_return Failed(made.error());
    state.delegation_hash = made->object_hash;
  }
  auto vault = co_await app::open_author_vault(data, passphrase);
  if (!vault) co_return Failed(vault.error());

  std::uint32_t chapter_number = 0;
  for (const auto& comic : comics) {
    Bytes32 comic_id{};
    comic_id.fill(comic.id);
    author::ComicManifestInput input;
    input.comic_id = comic_id;
    input.title = "Comic " + std::to_string(comic.id);
    input.summary = comic.summary;
    input.content_language = "en";
    input.issued_at = now;
    // The next version of the comic manifest, chained to the last one stored.
    auto store_comic_version = [&]() -> std::expected<void, std::string> {
      auto signed_comic = author::sign_comic_manifest(*vault, input);
      if (!signed_comic) return Failed(signed_comic.error().display());
      input.previous = store_signed_object(data / manifests::kComicManifestDir, *signed_comic);
      ++input.sequence;
      return {};
    };
    for (const auto& title : comic.chapter_titles) {
      const Bytes32 chapter_id = published_id(0xc0, chapter_number++);
      const std::vector<std::string> locators{"ruded-author://blobs"};
      auto encryption = author::begin_chapter_encryption(*vault, comic_id, chapter_id, title,
                                                         comic.pages_per_chapter, now, "image/avif", locators);
      if (!encryption) co_return Failed(encryption.error().display());
      for (std::size_t page = 0; page < comic.pages_per_chapter; ++page) {
        records::PageBlobDescriptor descriptor;
        descriptor.page_index = static_cast<std::uint32_t>(page);
        descriptor.variant = "original";
        descriptor.media_type = "image/avif";
        descriptor.plaintext_size = 1000;
        descriptor.ciphertext_size = 1045;
        descriptor.blob_id = published_id(static_cast<std::uint8_t>(page), chapter_number);
        descriptor.locators = locators;
        encryption->pages.push_back(std::move(descriptor));
      }
      auto manifest = author::sign_chapter_manifest(*vault, std::move(*encryption));
      if (!manifest) co_return Failed(manifest.error().display());
      const author::OfferTerms free_terms{"free", std::string(payment::kFreeRailNetwork),
                                          std::string(payment::kFreeRailAsset), 0,
                                          std::string(payment::kFreeRailPayee)};
      if (auto offer = author::sign_chapter_offer(*vault, chapter_id, free_terms, now, now + author::kOfferWindowSeconds);
          !offer) {
        co_return Failed(offer.error().display());
      }
      const Bytes32 hash = store_signed_object(data / manifests::kChapterManifestDir, *manifest);
      input.chapter_manifests.push_back(hash);
      state.chapters.push_back({comic_id, chapter_id, manifest->payload.title, hash});
      if (comic.history) {
        if (auto stored = store_comic_version(); !stored) co_return Failed(stored.error());
      }
    }
    if (!comic.history) {
      if (auto stored = store_comic_version(); !stored) co_return Failed(stored.error());
    }
  }
  if (auto stored = co_await app::store_author_vault(data, passphrase, *vault); !stored) co_return Failed(stored.error());
  co_return state;
}

}  // namespace ruded::testing
