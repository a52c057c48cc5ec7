// Offers: the publisher's signed price statements. A ChapterOffer (kind "offer") prices one
// chapter; a ProductOffer (kind "product-offer") prices an AccessProduct: a bundle of a
// comic's chapters, a subscription to them, or a prepaid balance of unlocks.
//
// An AccessProduct is written as a one-entry map {variant name: {fields}}; its reader also
// takes the variant's fields as an array, skips keys a variant does not declare, and
// refuses a tag directly in front of the content ("invalid type: enum, expected struct
// variant AccessProduct::…"). The offers themselves refuse unknown keys.
//
// The codecs check form only: rail names, amounts, versions and the product's coverage are
// the author workflow's and the payment rails' rules. Offers are not put through the
// payload version rule: a version 1 chapter offer without `offer_version` and a version 2
// one with it are both valid records. publishing_format.md gives the layouts. Plain values;
// any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

struct ComicBundle {
  Bytes32 comic_id{};
  std::vector<Bytes32> chapter_ids;
  friend bool operator==(const ComicBundle&, const ComicBundle&) = default;
};
constexpr auto describe(For<ComicBundle>) {
  return record<ComicBundle>("ComicBundle", UnknownKeys::Skip, field("comic_id", &ComicBundle::comic_id),
                             field("chapter_ids", &ComicBundle::chapter_ids));
}

struct MonthlySubscription {
  Bytes32 comic_id{};
  std::vector<Bytes32> chapter_ids;
  std::uint64_t duration_secs = 0;  // one period
  friend bool operator==(const MonthlySubscription&, const MonthlySubscription&) = default;
};
constexpr auto describe(For<MonthlySubscription>) {
  using S = MonthlySubscription;
  return record<S>("MonthlySubscription", UnknownKeys::Skip, field("comic_id", &S::comic_id),
                   field("chapter_ids", &S::chapter_ids), field("duration_secs", &S::duration_secs));
}

struct PrepaidBalance {
  Bytes32 comic_id{};
  std::vector<Bytes32> chapter_ids;
  std::uint32_t unlock_count = 0;
  friend bool operator==(const PrepaidBalance&, const PrepaidBalance&) = default;
};
constexpr auto describe(For<PrepaidBalance>) {
  return record<PrepaidBalance>("PrepaidBalance", UnknownKeys::Skip, field("comic_id", &PrepaidBalance::comic_id),
                                field("chapter_ids", &PrepaidBalance::chapter_ids),
                                field("unlock_count", &PrepaidBalance::unlock_count));
}

using AccessProduct = std::variant<ComicBundle, MonthlySubscription, PrepaidBalance>;
constexpr auto describe(For<AccessProduct>) {
  return enumeration<AccessProduct>("AccessProduct", struct_variant<ComicBundle>("ComicBundle"),
                                    struct_variant<MonthlySubscription>("MonthlySubscription"),
                                    struct_variant<PrepaidBalance>("PrepaidBalance"));
}

struct ChapterOffer {
  std::uint16_t version = 2;  // the author workflow writes 2
  Bytes32 publisher_id{};
  Bytes32 chapter_id{};
  std::string rail;  // "free", "sei-native", "evm-erc20"
  std::string network;
  std::string asset;
  UInt128 amount_minor = 0;  // plain below 2^64, else tag 2
  std::string payee;
  Bytes32 nonce{};
  std::optional<std::uint64_t> issued_at;  // left out when absent
  std::uint64_t expires_at = 0;
  std::optional<std::uint64_t> offer_version;  // left out when absent; 1 for a chapter's first offer
  friend bool operator==(const ChapterOffer&, const ChapterOffer&) = default;
};
constexpr auto describe(For<ChapterOffer>) {
  using O = ChapterOffer;
  return record<O>("ChapterOffer", UnknownKeys::Refuse, field("version", &O::version),
                   field("publisher_id", &O::publisher_id), field("chapter_id", &O::chapter_id),
                   field("rail", &O::rail), field("network", &O::network), field("asset", &O::asset),
                   field("amount_minor", &O::amount_minor), field("payee", &O::payee), field("nonce", &O::nonce),
                   field("issued_at", &O::issued_at, omit_when_absent), field("expires_at", &O::expires_at),
                   field("offer_version", &O::offer_version, omit_when_absent));
}

struct ProductOffer {
  std::uint16_t version = 1;  // the author workflow writes 1
  Bytes32 publisher_id{};
  AccessProduct product;
  std::string rail;
  std::string network;
  std::string asset;
  UInt128 amount_minor = 0;
  std::string payee;
  Bytes32 nonce{};
  std::uint64_t issued_at = 0;
  std::uint64_t expires_at = 0;
  friend bool operator==(const ProductOffer&, const ProductOffer&) = default;
};
constexpr auto describe(For<ProductOffer>) {
  using O = ProductOffer;
  return record<O>("ProductOffer", UnknownKeys::Refuse, field("version", &O::version),
                   field("publisher_id", &O::publisher_id), field("product", &O::product), field("rail", &O::rail),
                   field("network", &O::network), field("asset", &O::asset), field("amount_minor", &O::amount_minor),
                   field("payee", &O::payee), field("nonce", &O::nonce), field("issued_at", &O::issued_at),
                   field("expires_at", &O::expires_at));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::ComicBundle);
RUDED_RECORD_CODECS_EXTERN(ruded::records::MonthlySubscription);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PrepaidBalance);
RUDED_RECORD_CODECS_EXTERN(ruded::records::AccessProduct);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ChapterOffer);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ProductOffer);
