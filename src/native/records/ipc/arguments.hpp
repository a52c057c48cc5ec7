// The structured command arguments that the pages pass as JSON objects with camelCase
// keys (the draft, AuthorDraft, is the drafts file's record: native/author/author_draft.hpp):
//
//   ServicePaymentInput  payment of start_author_service (required) and publish_chapter
//   ComicOfferInput      the elements of ServicePaymentInput.comicOffers
//   DiscoveryInput       discovery of start_author_service and publish_chapter
//
// They carry the page's input as entered (amounts, chain id, counts as text) and are read
// with decode_json<T> (json_record.hpp): object or positional array form, other keys
// skipped, a repeated key "duplicate field `k`", null refused for every text. They visit an
// object's entries in ascending bytewise key order, which decides the failure reported
// first. They are written back with to_json_text / write_json, every key in declared order.
//
// How the shell reads an argument (a sketch of its use):
//   auto args = JsonDocument::parse(arguments_text);           // the invoke's argument object
//   auto value = args->root().member("payment");               // nullopt: "missing required key"
//   auto payment = decode_json<ServicePaymentInput>(*value);    // error().message() is the text
//                                                              // after "invalid args `payment` …: "
// Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "native/records/json_record.hpp"
#include "native/records/json_codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records::ipc {

struct DiscoveryInput {
  std::string index_url;
  std::vector<std::string> tags;
  friend bool operator==(const DiscoveryInput&, const DiscoveryInput&) = default;
};

constexpr auto describe(For<DiscoveryInput>) {
  return record<DiscoveryInput>("DiscoveryInput", UnknownKeys::Skip, field("indexUrl", &DiscoveryInput::index_url),
                                field("tags", &DiscoveryInput::tags));
}
constexpr JsonEntryOrder json_entry_order(For<DiscoveryInput>) { return JsonEntryOrder::Sorted; }

struct ComicOfferInput {
  std::string comic_id;
  std::vector<std::string> access_products;
  std::string bundle_amount_minor;
  std::string subscription_amount_minor;
  std::string subscription_duration_secs;
  friend bool operator==(const ComicOfferInput&, const ComicOfferInput&) = default;
};

constexpr auto describe(For<ComicOfferInput>) {
  return record<ComicOfferInput>("ComicOfferInput", UnknownKeys::Skip, field("comicId", &ComicOfferInput::comic_id),
                                 field("accessProducts", &ComicOfferInput::access_products),
                                 field("bundleAmountMinor", &ComicOfferInput::bundle_amount_minor),
                                 field("subscriptionAmountMinor", &ComicOfferInput::subscription_amount_minor),
                                 field("subscriptionDurationSecs", &ComicOfferInput::subscription_duration_secs));
}
constexpr JsonEntryOrder json_entry_order(For<ComicOfferInput>) { return JsonEntryOrder::Sorted; }

struct ServicePaymentInput {
  std::string rail;
  std::string rpc_url;
  std::string chain_id;
  std::string token_address;
  std::string amount_minor;
  std::string confirmations;
  std::vector<std::string> access_products;
  std::string bundle_amount_minor;
  std::string subscription_amount_minor;
  std::string subscription_duration_secs;
  std::vector<ComicOfferInput> comic_offers;
  friend bool operator==(const ServicePaymentInput&, const ServicePaymentInput&) = default;
};

constexpr auto describe(For<ServicePaymentInput>) {
  using S = ServicePaymentInput;
  return record<S>("ServicePaymentInput", UnknownKeys::Skip, field("rail", &S::rail), field("rpcUrl", &S::rpc_url),
                   field("chainId", &S::chain_id), field("tokenAddress", &S::token_address),
                   field("amountMinor", &S::amount_minor), field("confirmations", &S::confirmations),
                   field("accessProducts", &S::access_products, empty_when_missing),
                   field("bundleAmountMinor", &S::bundle_amount_minor, empty_when_missing),
                   field("subscriptionAmountMinor", &S::subscription_amount_minor, empty_when_missing),
                   field("subscriptionDurationSecs", &S::subscription_duration_secs, empty_when_missing),
                   field("comicOffers", &S::comic_offers, empty_when_missing));
}
constexpr JsonEntryOrder json_entry_order(For<ServicePaymentInput>) { return JsonEntryOrder::Sorted; }

}  // namespace ruded::records::ipc

// One copy of each JSON writer, in the records library.
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::DiscoveryInput);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::ComicOfferInput);
RUDED_RECORD_JSON_CODECS_EXTERN(ruded::records::ipc::ServicePaymentInput);
