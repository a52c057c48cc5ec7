// The publisher catalogue and the discovery catalogue entry.
//
// PublisherCatalog: everything a reader needs to trust and buy from one publisher, as one
// unsigned bundle of signed objects; its canonical CBOR is the body of "/v1/catalog". All
// nine keys are always written (empty lists included); `publisher_history`,
// `comic_history` and `product_offers` read as empty when missing, the other keys are
// required; unknown keys are refused. Which objects belong together is the catalogue
// builder's check, not the codec's.
//
// CatalogEntry: the payload of a signed "discovery-announcement", describing one published
// chapter to a discovery index. The system writes it and never reads it back.
//
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/delegation.hpp"
#include "native/records/manifests.hpp"
#include "native/records/offers.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"
#include "native/v1/signed_object.hpp"

namespace ruded::records {

// The largest canonical catalogue a publisher serves and a reader accepts (4 MiB): the
// publishing gate, the author service and the catalogue client all hold to this one value.
inline constexpr std::uint64_t kCatalogTransportLimit = 4'194'304;

struct PublisherCatalog {
  v1::SignedObject<PublisherManifest> publisher;                  // the current publisher manifest
  std::vector<v1::SignedObject<PublisherManifest>> publisher_history;  // sequence 1 to the current one
  std::vector<v1::SignedObject<Delegation>> delegations;
  std::vector<v1::SignedObject<Revocation>> revocations;
  std::vector<v1::SignedObject<ComicManifest>> comics;         // the current manifest of each comic
  std::vector<v1::SignedObject<ComicManifest>> comic_history;  // every comic's chain to its current one
  std::vector<v1::SignedObject<ChapterManifest>> chapters;
  std::vector<v1::SignedObject<ChapterOffer>> offers;
  std::vector<v1::SignedObject<ProductOffer>> product_offers;
  friend bool operator==(const PublisherCatalog&, const PublisherCatalog&) = default;
};
constexpr auto describe(For<PublisherCatalog>) {
  using C = PublisherCatalog;
  return record<C>("PublisherCatalog", UnknownKeys::Refuse, field("publisher", &C::publisher),
                   field("publisher_history", &C::publisher_history, empty_when_missing),
                   field("delegations", &C::delegations), field("revocations", &C::revocations),
                   field("comics", &C::comics), field("comic_history", &C::comic_history, empty_when_missing),
                   field("chapters", &C::chapters), field("offers", &C::offers),
                   field("product_offers", &C::product_offers, empty_when_missing));
}

struct CatalogEntry {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};
  std::string publisher_name;
  std::string author_onion;
  std::uint64_t publisher_sequence = 0;
  Bytes32 comic_id{};
  std::string comic_title;
  std::string content_language = "en";     // left out when exactly "en"
  std::optional<std::string> author_name;  // left out when absent
  Bytes32 chapter_id{};
  std::string chapter_title;
  Bytes32 publisher_manifest_hash{};
  Bytes32 comic_manifest_hash{};
  Bytes32 chapter_manifest_hash{};
  std::vector<std::string> tags;  // left out when empty
  std::uint64_t issued_at = 0;
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};
constexpr auto describe(For<CatalogEntry>) {
  using E = CatalogEntry;
  return record<E>("CatalogEntry", UnknownKeys::Refuse, field("version", &E::version),
                   field("publisher_id", &E::publisher_id), field("publisher_name", &E::publisher_name),
                   field("author_onion", &E::author_onion), field("publisher_sequence", &E::publisher_sequence),
                   field("comic_id", &E::comic_id), field("comic_title", &E::comic_title),
                   field("content_language", &E::content_language, omit_when_default("en")),
                   field("author_name", &E::author_name, omit_when_absent), field("chapter_id", &E::chapter_id),
                   field("chapter_title", &E::chapter_title),
                   field("publisher_manifest_hash", &E::publisher_manifest_hash),
                   field("comic_manifest_hash", &E::comic_manifest_hash),
                   field("chapter_manifest_hash", &E::chapter_manifest_hash), field("tags", &E::tags, omit_when_empty),
                   field("issued_at", &E::issued_at));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::PublisherCatalog);
RUDED_RECORD_CODECS_EXTERN(ruded::records::CatalogEntry);
