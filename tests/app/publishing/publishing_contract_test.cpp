// The publishing contract's records: the payment and discovery inputs read from JSON
// (object and array forms, defaults, the value types and their messages, repeated keys, and
// which failure is reported first under each record's entry order) and written back; the
// results as the pages receive them; and the merge of a running service's comic offers.
#include "app/publishing/publishing_contract.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/publishing/publish_chapter.hpp"
#include "native/payment/offer_inputs.hpp"

namespace ruded::app::contract {
namespace {

using records::decode_json;
using records::decode_json_text;
using records::JsonDocument;
using records::to_json_text;

// Returns the message of the expected failure, or "(decoded)" when the text was accepted, so that
// an unexpected success appears in the comparison as readable text. It also requires the error to
// be of the JSON kind, which the message alone would not show.
template <class T>
std::string error_of(std::string_view json) {
  auto r = decode_json_text<T>(json);
  if (r) return "(decoded)";
  EXPECT_TRUE(r.error().kind() == NativeError::Kind::Json) << r.error().display();
  return r.error().message();
}

// Holds the six keys without a default and nothing else. Other tests drop its closing brace to
// append further keys, so it must end with exactly one.
constexpr std::string_view kRequiredPayment =
    R"({"rail":"sei-native","rpcUrl":"https://rpc","chainId":"1329","tokenAddress":"","amountMinor":"0",)"
    R"("confirmations":"12"})";

TEST(ServicePaymentInputJsonTest, RequiredKeysOnlyTakeTheDefaults) {
  auto payment = decode_json_text<ServicePaymentInput>(kRequiredPayment);
  ASSERT_TRUE(payment) << payment.error().display();
  EXPECT_EQ(payment->chain_id, "1329");
  // Optional keys that are absent become empty lists and empty strings; an amount or a duration
  // that was not given is "" and not "0".
  EXPECT_TRUE(payment->access_products.empty());
  EXPECT_TRUE(payment->comic_offers.empty());
  EXPECT_EQ(payment->bundle_amount_minor, "");
  EXPECT_EQ(payment->subscription_duration_secs, "");
}

TEST(ServicePaymentInputJsonTest, RefusesInvalidValuesWithTheirMessages) {
  // The payment without its closing brace, ready for one more key and a new brace.
  const std::string base(kRequiredPayment.substr(0, kRequiredPayment.size() - 1));
  // Left open in the same way and lacking only subscriptionDurationSecs, so that closing it gives
  // an offer with exactly one key missing.
  const std::string offer =
      R"({"comicId":"c","accessProducts":["bundle"],"bundleAmountMinor":"5","subscriptionAmountMinor":"")";
  struct Case {
    std::string json;
    std::string_view message;
  };
  // A default applies to an absent key only: an explicit null is refused like any other wrong
  // type, and a number is not converted to a string. Messages about a whole value name the
  // expected record, while those about a member name the expected type. With several keys missing,
  // the first of the record is reported, here rail.
  const Case cases[] = {
      {R"({"rail":"x","rpcUrl":"u","chainId":1329,"tokenAddress":"","amountMinor":"0","confirmations":"1"})",
       "invalid type: integer `1329`, expected a string"},
      {base + R"(,"bundleAmountMinor":null})", "invalid type: null, expected a string"},
      {base + R"(,"comicOffers":[)" + offer + "}]}", "missing field `subscriptionDurationSecs`"},
      {base + R"(,"comicOffers":[7]})", "invalid type: integer `7`, expected struct ComicOfferInput"},
      {base + R"(,"comicOffers":{}})", "invalid type: map, expected a sequence"},
      {base + R"(,"accessProducts":[null]})", "invalid type: null, expected a string"},
      {base + R"(,"rail":"again"})", "duplicate field `rail`"},
      {R"({"rpcUrl":"u"})", "missing field `rail`"},
      {"true", "invalid type: boolean `true`, expected struct ServicePaymentInput"},
      {"null", "invalid type: null, expected struct ServicePaymentInput"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of<ServicePaymentInput>(c.json), c.message) << c.json;
}

TEST(ServicePaymentInputJsonTest, ReportsTheFirstFailureInKeyOrder) {
  // The object is visited in ascending key order: "amountMinor" before "chainId" before
  // "rail", wherever they stand in the text.
  EXPECT_EQ(error_of<ServicePaymentInput>(R"({"rail":1,"chainId":2,"amountMinor":3})"),
            "invalid type: integer `3`, expected a string");
  // The same two wrong values in both text orders must give the same message, the one for
  // indexUrl.
  EXPECT_EQ(error_of<DiscoveryInput>(R"({"tags":1,"indexUrl":2})"), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(error_of<DiscoveryInput>(R"({"indexUrl":2,"tags":1})"), "invalid type: integer `2`, expected a string");
  // A repeated key is met right after its first value, before any later key.
  EXPECT_EQ(error_of<ServicePaymentInput>(R"({"tokenAddress":5,"rail":"a","rail":"b"})"), "duplicate field `rail`");
  // Nested offers are visited in key order too.
  EXPECT_EQ(error_of<ServicePaymentInput>(std::string(kRequiredPayment.substr(0, kRequiredPayment.size() - 1)) +
                                          R"(,"comicOffers":[{"subscriptionDurationSecs":1,"comicId":2}]})"),
            "invalid type: integer `2`, expected a string");
}

TEST(ServicePaymentInputJsonTest, ArrayForms) {
  // By position, the six required values may stand alone and the remaining five take their
  // defaults, as in the object form.
  auto six = decode_json_text<ServicePaymentInput>(R"(["free","u","1329","t","0","12"])");
  ASSERT_TRUE(six) << six.error().display();
  EXPECT_EQ(six->confirmations, "12");
  EXPECT_TRUE(six->comic_offers.empty());
  // A comic offer may itself be positional.
  auto nested = decode_json_text<ServicePaymentInput>(
      R"(["free","u","1329","t","0","12",["bundle"],"1","2","3",[["c",["bundle"],"4","5","6"]]])");
  ASSERT_TRUE(nested) << nested.error().display();
  ASSERT_EQ(nested->comic_offers.size(), 1u);
  EXPECT_EQ(nested->comic_offers[0].subscription_duration_secs, "6");

  // Too few and too many elements are worded differently: three values stop at index 3, the first
  // required one that is missing, while a twelfth value is counted as left over. The two other
  // records follow the same rule with 2 and 5 fields.
  EXPECT_EQ(error_of<ServicePaymentInput>(R"(["free","u","1329"])"),
            "invalid length 3, expected struct ServicePaymentInput with 11 elements");
  EXPECT_EQ(error_of<ServicePaymentInput>(R"(["a","b","c","d","e","f",[],"","","",[],"x"])"),
            "invalid length 12, expected fewer elements in array");
  EXPECT_EQ(error_of<DiscoveryInput>(R"(["https://index"])"),
            "invalid length 1, expected struct DiscoveryInput with 2 elements");
  EXPECT_EQ(error_of<ComicOfferInput>(R"(["c",[],"","",""," "])"),
            "invalid length 6, expected fewer elements in array");
}

TEST(DiscoveryInputJsonTest, EmptyValuesAndMissingTags) {
  // Empty values are accepted and equal a default-made record, but tags has no default: the key
  // must be present even when its list is empty.
  auto discovery = decode_json_text<DiscoveryInput>(R"({"indexUrl":"","tags":[]})");
  ASSERT_TRUE(discovery);
  EXPECT_EQ(*discovery, DiscoveryInput{});
  EXPECT_EQ(error_of<DiscoveryInput>(R"({"indexUrl":"https://index"})"), "missing field `tags`");
}

TEST(PublishingInputJsonTest, WrittenRecordsReadBackUnchanged) {
  ServicePaymentInput payment = *decode_json_text<ServicePaymentInput>(kRequiredPayment);
  payment.access_products = {"bundle", "subscription"};
  payment.comic_offers.push_back({"c", {"bundle"}, "10", "", ""});
  // The text is compared whole, which fixes the key order as that of the record's fields, not the
  // ascending order used when reading. Values left at their defaults are written too, as empty
  // strings or lists.
  EXPECT_EQ(to_json_text(payment),
            R"({"rail":"sei-native","rpcUrl":"https://rpc","chainId":"1329","tokenAddress":"","amountMinor":"0",)"
            R"("confirmations":"12","accessProducts":["bundle","subscription"],"bundleAmountMinor":"",)"
            R"("subscriptionAmountMinor":"","subscriptionDurationSecs":"","comicOffers":[{"comicId":"c",)"
            R"("accessProducts":["bundle"],"bundleAmountMinor":"10","subscriptionAmountMinor":"",)"
            R"("subscriptionDurationSecs":""}]})");
  // Reading the written text back must give an equal record, including the nested offer.
  EXPECT_EQ(*decode_json_text<ServicePaymentInput>(to_json_text(payment)), payment);
  const DiscoveryInput discovery{"https://index", {"a", "b"}};
  EXPECT_EQ(to_json_text(discovery), R"({"indexUrl":"https://index","tags":["a","b"]})");
}

TEST(PublishingInputJsonTest, ArgumentLookupTakesTheLastOccurrence) {
  // What the shell does: parse the argument object, look the key up, hand the value over.
  auto args = JsonDocument::parse(R"({"discovery":null,"discovery":{"indexUrl":"i","tags":[]}})");
  ASSERT_TRUE(args);
  // The lookup among the arguments takes the later of two equal keys, so the null in front is
  // ignored. This differs from the members of a record, where a repeated key is an error.
  auto value = args->root().member("discovery");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(decode_json<DiscoveryInput>(*value)->index_url, "i");
  // A missing argument is an empty optional, which lets the caller tell it from one that was sent
  // as null.
  EXPECT_FALSE(args->root().member("payment").has_value());
}

TEST(PublishingResultJsonTest, AbsentValuesAreNullAndListsEmpty) {
  // An author's name that is absent is written as null and not left out, so a page finds the same
  // keys in each comic; an empty summary stays an empty string.
  AuthorComicSummary comic{"ab", "Title", "", "en", true, std::nullopt, {}};
  EXPECT_EQ(to_json_text(comic),
            R"({"comicId":"ab","title":"Title","summary":"","contentLanguage":"en","publisherIsAuthor":true,)"
            R"("authorName":null,"chapters":[]})");
  comic.author_name = "Mai";
  comic.chapters.push_back({"cd", "One", "free", "SEI", "0", true});
  EXPECT_EQ(to_json_text(std::vector<AuthorComicSummary>{comic}),
            R"([{"comicId":"ab","title":"Title","summary":"","contentLanguage":"en","publisherIsAuthor":true,)"
            R"("authorName":"Mai","chapters":[{"chapterId":"cd","title":"One","rail":"free","paymentAsset":"SEI",)"
            R"("amountMinor":"0","pagesMissing":true}]}])");
  EXPECT_EQ(to_json_text(std::vector<AuthorComicSummary>{}), "[]");
  // An empty optional as the whole result becomes null, whereas the empty list above becomes [].
  EXPECT_EQ(to_json_text(std::optional<AuthorGiftOperationView>{}), "null");

  // The four counts are given by position: selectedTotal 0, confirmedTotal 255,
  // committedRecipients 0 and pendingDelta 3. Zeros are written out as numbers, and only the
  // missing operation identifier is null.
  const AuthorGiftOperationView gift{std::nullopt, "i", "p", "c", 0, 255, 0, 3, "pending"};
  EXPECT_EQ(to_json_text(gift),
            R"({"operationId":null,"intentId":"i","publisherId":"p","chapterId":"c","selectedTotal":0,)"
            R"("confirmedTotal":255,"committedRecipients":0,"pendingDelta":3,"status":"pending"})");

  EXPECT_EQ(to_json_text(PublishChapterResult{"c", "m", "h1", "h2", 3, 9, false}),
            R"({"chapterId":"c","comicId":"m","manifestHash":"h1","comicManifestHash":"h2","pageCount":3,)"
            R"("encryptedVariants":9,"giftAvailable":false})");
}

TEST(ComicOfferMergeTest, StoredOffersWinAndIncomingOnesFillTheGaps) {
  // Makes an offer with the fields that matter to the merge; the amount marks which side an entry
  // came from, and the subscription fields stay empty.
  auto entry = [](std::string comic, std::vector<std::string> products, std::string amount = "1") {
    ComicOfferInput e;
    e.comic_id = std::move(comic);
    e.access_products = std::move(products);
    e.bundle_amount_minor = std::move(amount);
    return e;
  };
  ServicePaymentInput stored;
  // One stored offer that competes with an incoming one, one without products that leaves a gap,
  // and one that the incoming side does not mention.
  stored.comic_offers = {entry("a", {"bundle"}, "10"), entry("b", {}), entry("c", {"subscription"})};
  ServicePaymentInput incoming;
  incoming.rail = "sei-native";
  incoming.comic_offers = {entry("a", {"bundle"}, "99"), entry("b", {"bundle"}, "20"), entry("d", {}),
                           entry("e", {"prepaid"}, "30"), entry("A", {"bundle"}, "40")};
  // The result is left in the first argument. For "a" the stored 10 beats the incoming 99; "b" has
  // no stored products, so the incoming 20 is used; "c" comes from the stored side alone. Of the
  // rest, "d" has no products and is dropped, "e" is added, and "A" counts as another comic than
  // "a" because identifiers are compared exactly.
  merge_comic_offer_inputs(incoming, stored);
  // Only the comic offers are merged; the service's own payment values stay those of the incoming
  // record.
  EXPECT_EQ(incoming.rail, "sei-native");
  const std::vector<ComicOfferInput> expected = {entry("a", {"bundle"}, "10"), entry("b", {"bundle"}, "20"),
                                                 entry("c", {"subscription"}), entry("e", {"prepaid"}, "30"),
                                                 entry("A", {"bundle"}, "40")};
  // The order is part of the comparison: the stored comics in their order, then the remaining
  // incoming ones in theirs.
  EXPECT_EQ(incoming.comic_offers, expected);
}

TEST(OfferChoicesTest, ThePageInputsGiveTheirProductsPricesAndDuration) {
  ServicePaymentInput payment;
  payment.rail = "free";
  // The amounts and the duration are all different, so two fields swapped in the conversion would
  // show.
  payment.access_products = {"bundle"};
  payment.bundle_amount_minor = "1";
  payment.subscription_amount_minor = "2";
  payment.subscription_duration_secs = "3";
  const payment::OfferChoices service = offer_choices(payment);
  EXPECT_EQ(service.access_products, std::vector<std::string>{"bundle"});
  EXPECT_EQ(service.bundle_amount_minor, "1");
  EXPECT_EQ(service.subscription_amount_minor, "2");
  EXPECT_EQ(service.subscription_duration_secs, "3");
  // The overload for a single comic takes its values from the offer alone, given here by position
  // after the comic's identifier.
  const payment::OfferChoices comic = offer_choices(ComicOfferInput{"c", {"subscription"}, "4", "5", "6"});
  EXPECT_EQ(comic.access_products, std::vector<std::string>{"subscription"});
  EXPECT_EQ(comic.bundle_amount_minor, "4");
  EXPECT_EQ(comic.subscription_amount_minor, "5");
  EXPECT_EQ(comic.subscription_duration_secs, "6");
}

}  // namespace
}  // namespace ruded::app::contract
