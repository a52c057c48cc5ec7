// The IPC argument records read from JSON: object and array forms, defaults, the value
// types and their messages, repeated and unknown keys, and which failure is reported first
// under each record's entry order.
#include "native/records/ipc/arguments.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace ruded::records::ipc {
namespace {

// Gives the failure's message, or the marker "(decoded)" on success, so a single comparison covers
// both outcomes and an unexpected success shows up as a mismatch.
template <class T>
std::string error_of(std::string_view json) {
  auto r = decode_json_text<T>(json);
  if (r) return "(decoded)";
  // EXPECT rather than ASSERT: the ASSERT macros return without a value and cannot be used in a
  // function that returns a string.
  EXPECT_TRUE(r.error().kind() == NativeError::Kind::Json) << r.error().display();
  return r.error().message();
}

// The six keys without a default. An empty `tokenAddress` is enough: required means present, not
// filled. The closing brace must stay the last character, because other tests cut it off to append
// members.
constexpr std::string_view kRequiredPayment =
    R"({"rail":"sei-native","rpcUrl":"https://rpc","chainId":"1329","tokenAddress":"","amountMinor":"0",)"
    R"("confirmations":"12"})";

// The keys left out read as empty lists and empty strings, so a caller cannot tell a missing
// `bundleAmountMinor` from one given as "".
TEST(ServicePaymentInputJsonTest, RequiredKeysOnlyTakeTheDefaults) {
  auto payment = decode_json_text<ServicePaymentInput>(kRequiredPayment);
  ASSERT_TRUE(payment) << payment.error().display();
  EXPECT_EQ(payment->chain_id, "1329");
  EXPECT_TRUE(payment->access_products.empty());
  EXPECT_TRUE(payment->comic_offers.empty());
  EXPECT_EQ(payment->bundle_amount_minor, "");
  EXPECT_EQ(payment->subscription_duration_secs, "");
}

TEST(ServicePaymentInputJsonTest, RefusesInvalidValuesWithTheirMessages) {
  // Without its last brace the text is an open object; a case adds a member and closes it again.
  // `rail` is already inside, so appending it once more makes a repeated key.
  const std::string base(kRequiredPayment.substr(0, kRequiredPayment.size() - 1));
  // Left open and without `subscriptionDurationSecs`. In an offer that key has no default,
  // although the payment itself may omit its own key of the same name.
  const std::string offer =
      R"({"comicId":"c","accessProducts":["bundle"],"bundleAmountMinor":"5","subscriptionAmountMinor":"")";
  struct Case {
    std::string json;
    std::string_view message;
  };
  // Null is not the same as absent: `bundleAmountMinor` may be left out, but a null there is
  // refused as a wrong type. The first case also lacks no key, so its number is the one fault in
  // it.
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
  // The same two faults in both text orders. "indexUrl" sorts before "tags", so the 2 is reported
  // both times.
  EXPECT_EQ(error_of<DiscoveryInput>(R"({"tags":1,"indexUrl":2})"), "invalid type: integer `2`, expected a string");
  EXPECT_EQ(error_of<DiscoveryInput>(R"({"indexUrl":2,"tags":1})"), "invalid type: integer `2`, expected a string");
  // A repeated key is met right after its first value, before any later key.
  EXPECT_EQ(error_of<ServicePaymentInput>(R"({"tokenAddress":5,"rail":"a","rail":"b"})"),
            "duplicate field `rail`");
  // Nested offers are visited in key order too.
  EXPECT_EQ(error_of<ServicePaymentInput>(std::string(kRequiredPayment.substr(0, kRequiredPayment.size() - 1)) +
                                          R"(,"comicOffers":[{"subscriptionDurationSecs":1,"comicId":2}]})"),
            "invalid type: integer `2`, expected a string");
}

// Positions follow the order in which the record is written. The first six elements are the
// required ones, and the five after them may be left off the end.
TEST(ServicePaymentInputJsonTest, ArrayForms) {
  auto six = decode_json_text<ServicePaymentInput>(R"(["free","u","1329","t","0","12"])");
  ASSERT_TRUE(six) << six.error().display();
  EXPECT_EQ(six->confirmations, "12");
  EXPECT_TRUE(six->comic_offers.empty());
  // A comic offer may itself be positional.
  auto nested = decode_json_text<ServicePaymentInput>(
      R"(["free","u","1329","t","0","12",["bundle"],"1","2","3",[["c",["bundle"],"4","5","6"]]])");
  ASSERT_TRUE(nested) << nested.error().display();
  ASSERT_EQ(nested->comic_offers.size(), 1u);
  // "6" stands fifth in the inner array, the place of `subscriptionDurationSecs`, the last key of
  // a written offer.
  EXPECT_EQ(nested->comic_offers[0].subscription_duration_secs, "6");

  // Three elements end before the fourth, which has no default. The message gives the full count
  // of 11, not the 6 that would have been enough.
  EXPECT_EQ(error_of<ServicePaymentInput>(R"(["free","u","1329"])"),
            "invalid length 3, expected struct ServicePaymentInput with 11 elements");
  // Eleven elements fill the record, and the twelfth is refused instead of ignored. The message
  // counts the elements given.
  EXPECT_EQ(error_of<ServicePaymentInput>(R"(["a","b","c","d","e","f",[],"","","",[],"x"])"),
            "invalid length 12, expected fewer elements in array");
  // Neither field of this record has a default, so the array needs both elements.
  EXPECT_EQ(error_of<DiscoveryInput>(R"(["https://index"])"),
            "invalid length 1, expected struct DiscoveryInput with 2 elements");
  // An offer has five fields; a sixth element is an error here too, whatever it holds.
  EXPECT_EQ(error_of<ComicOfferInput>(R"(["c",[],"","",""," "])"),
            "invalid length 6, expected fewer elements in array");
}

// An empty string and an empty list are accepted and equal a default-constructed record. Leaving
// `tags` out is still an error, so emptiness has to be stated.
TEST(DiscoveryInputJsonTest, EmptyValuesAndMissingTags) {
  auto discovery = decode_json_text<DiscoveryInput>(R"({"indexUrl":"","tags":[]})");
  ASSERT_TRUE(discovery);
  EXPECT_EQ(*discovery, DiscoveryInput{});
  EXPECT_EQ(error_of<DiscoveryInput>(R"({"indexUrl":"https://index"})"), "missing field `tags`");
}

// The writer puts out the keys in a fixed order and includes the empty ones, so reading back does
// not lean on the defaults. A change to the key order or to the omission of empty values breaks
// the exact text.
TEST(IpcArgumentsJsonTest, WrittenRecordsReadBackUnchanged) {
  ServicePaymentInput payment = *decode_json_text<ServicePaymentInput>(kRequiredPayment);
  payment.access_products = {"bundle", "subscription"};
  payment.comic_offers.push_back({"c", {"bundle"}, "10", "", ""});
  EXPECT_EQ(to_json_text(payment),
            R"({"rail":"sei-native","rpcUrl":"https://rpc","chainId":"1329","tokenAddress":"","amountMinor":"0",)"
            R"("confirmations":"12","accessProducts":["bundle","subscription"],"bundleAmountMinor":"",)"
            R"("subscriptionAmountMinor":"","subscriptionDurationSecs":"","comicOffers":[{"comicId":"c",)"
            R"("accessProducts":["bundle"],"bundleAmountMinor":"10","subscriptionAmountMinor":"",)"
            R"("subscriptionDurationSecs":""}]})");
  // The written order is not the ascending order in which the reader visits the keys, so this also
  // shows that the order in the text does not matter to a valid record.
  EXPECT_EQ(*decode_json_text<ServicePaymentInput>(to_json_text(payment)), payment);
  const DiscoveryInput discovery{"https://index", {"a", "b"}};
  EXPECT_EQ(to_json_text(discovery), R"({"indexUrl":"https://index","tags":["a","b"]})");
}

// Looking up an argument is laxer than reading a record: a repeated key is no error here. The
// first `discovery` is null and would fail to decode as a record, so reading "i" proves that the
// second one was taken.
TEST(IpcArgumentsJsonTest, ArgumentLookupTakesTheLastOccurrence) {
  // What the shell does: parse the argument object, look the key up, hand the value over.
  auto args = JsonDocument::parse(R"({"discovery":null,"discovery":{"indexUrl":"i","tags":[]}})");
  ASSERT_TRUE(args);
  auto value = args->root().member("discovery");
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(decode_json<DiscoveryInput>(*value)->index_url, "i");
  // A key that is not there gives an empty optional, distinct from a key that is there with null.
  EXPECT_FALSE(args->root().member("payment").has_value());
}

}  // namespace
}  // namespace ruded::records::ipc
