// The catalogue transport size gate. The author service serves the whole signed catalogue
// as one CBOR document of at most 4 MiB; this gate refuses a publication or a story update
// before it is made when the catalogue that would result, with every offer at its worst
// case, would be larger.
//
// The measured catalogue: the stored publisher history followed by the worst-case
// publisher manifest for N authorised objects (also `publisher`); every comic's stored
// history with the given comic manifest appended to its own (`comic_history`, comics in
// ascending bytewise order of id) and each last one (`comics`); the stored chapter
// manifests followed by the given one, kept when a comic manifest names them (`chapters`);
// one worst-case chapter offer per chapter (`offers`); for each comic with two or more of
// those chapters a worst-case bundle, 31-day subscription and prepaid balance over them
// (`product_offers`); and the vault's delegations and revocations.
// N counts what the author service would list as authorized objects: the history's comic
// manifests and the chapters whose signer is not the root key (the placeholders' zero key
// counts), and one offer for each chapter of which the vault holds an offer a key other
// than the root signed. Each entry takes the 66 bytes of the longest hash encoding.
//
// Coroutines on the Runtime; the manifest files are read on its blocking pool. The record
// is only read and must outlive the call. Failures are the loaders'
// texts, kMissingChapterManifest, an encoding error's display text, or kCatalogTooLarge.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/author/author_vault.hpp"
#include "native/manifests/manifest_history.hpp"
#include "native/records/catalog.hpp"

namespace ruded::author {

using records::kCatalogTransportLimit;
// Every comic of the publisher is in the one catalogue, with every version of its manifest (a
// reader checks them all), so a new comic makes no room: the refusal says so.
inline constexpr std::string_view kCatalogTooLarge =
    "Publishing this chapter would exceed the complete signed catalog transport limit. Every comic of this "
    "publisher shares this one catalog, which keeps each comic's whole history, so a new comic does not make "
    "room.";

// The catalogue the gate measures, built from the data directory and the given manifests.
[[nodiscard]] async::awaitable<std::expected<records::PublisherCatalog, std::string>> build_measured_catalog(
    std::filesystem::path data_dir, const AuthorVault& vault,
    manifests::SignedChapterManifest chapter, manifests::SignedComicManifest comic);

// Succeeds when the measured catalogue's canonical CBOR is at most 4,194,304 bytes.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> check_catalog_transport_limit(
    std::filesystem::path data_dir, const AuthorVault& vault,
    manifests::SignedChapterManifest chapter, manifests::SignedComicManifest comic);

}  // namespace ruded::author
