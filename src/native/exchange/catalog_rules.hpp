// The publisher catalogue's validity rules: the one routine that decides whether a
// catalogue is acceptable at a given time. The author service runs it before it serves a
// catalogue and readers run it after they fetch one, so both accept exactly the same.
//
// check_publisher_catalog runs, in order, stopping at the first failure: the transport
// size (canonical encoding at most 4,194,304 bytes, before any signature work); the head
// publisher manifest (signature, version, kind and signer, fields, onion address); the
// publisher history (given order, one root key, sequences 1..n chained by hash, ending at
// the head); delegations and revocations (each genuine, none twice); chapters (authority,
// fields, pages, identifiers and hashes unique); comics (authority, fields, each chapter
// claimed by exactly one comic of its own comic_id); comic histories (grouped by comic in
// the order of `comics`, each sorted stably by sequence, chained, ending at its head);
// chapter offers; product offers; and finally every chapter's offer reference.
//
// Failures are InvalidProtocolObject with the rule's fixed text, or
// SignatureVerificationFailed, or the error of a check it calls, unchanged.
//
// Each revocation and each delegation is verified once per call, however many objects
// cite them, and an object held by two lists (a comic head and its history entry) is
// authorised once; a hostile catalogue of 4 MiB thus costs about one signature check per
// signed object. Pure; reads no clock; any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "native/content/page_blob_limit.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/records/catalog.hpp"
#include "native/records/offers.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::exchange {

using records::kCatalogTransportLimit;
inline constexpr std::uint64_t kClockSkewAllowanceSecs = 300;

inline constexpr std::size_t kMaxDisplayNameBytes = 256;
inline constexpr std::size_t kMaxTitleBytes = 512;
inline constexpr std::size_t kMaxSummaryBytes = 8'192;
inline constexpr std::size_t kMaxAuthorNameScalars = 256;
inline constexpr std::size_t kMaxPagesPerChapter = 500;
inline constexpr std::size_t kMaxPageLabelBytes = 128;
inline constexpr std::size_t kMaxLocatorsPerPage = 8;
inline constexpr std::size_t kMaxLocatorBytes = 2'048;
inline constexpr std::uint64_t kMinCiphertextSize = 45;
inline constexpr std::uint64_t kMaxCiphertextSize = content::kMaxPageBlobBytes;

[[nodiscard]] Result<void> check_publisher_catalog(const records::PublisherCatalog& catalog, std::uint64_t now);

// The first offer, in list order, whose object hash is `offer_hash` (offers whose hash
// cannot be computed are skipped); else "offer is not in the current catalog".
[[nodiscard]] Result<v1::SignedObject<records::ChapterOffer>> find_catalog_offer(
    std::span<const v1::SignedObject<records::ChapterOffer>> offers, const Bytes32& offer_hash);

}  // namespace ruded::exchange
