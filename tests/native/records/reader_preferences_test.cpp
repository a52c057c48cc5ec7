// The reader's preferences, Vodu & Vazu settings and entitlement keys.
#include <gtest/gtest.h>

#include "native/records/cbor_test_support.hpp"
#include "native/records/reader_library.hpp"
#include "native/records/record_fixtures.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// Checks how reader preferences, their nested seed settings and entitlement keys are read and
// written. The tree built here holds the five keys that preferences require, and the tests edit
// copies of it to reach one rule at a time. Preferences and seed settings refuse unknown keys,
// while an entitlement key skips them. The expected messages are compared in full, so their
// wording and the order of the listed names matter.
CborValue minimal_preferences() {
  return map({{text("ui_locale"), text("vi")},
              {text("prefetch"), text("any_network")},
              {text("cache_limit_bytes"), uint(1048576)},
              {text("retain_keys_offline"), CborValue::boolean(true)},
              {text("reduced_motion"), CborValue::boolean(false)}});
}

TEST(ReaderPreferencesTest, DefaultsAndWrittenForm) {
  const ReaderPreferences read = decode_cbor<ReaderPreferences>(bytes_of(minimal_preferences())).value();
  EXPECT_EQ(read.ui_locale, UiLocale::Vi);
  EXPECT_FALSE(read.story_language);
  // With seed_and_earn absent the whole group takes its defaults: not enabled, Wi-Fi only, a cache
  // limit of 268435456 bytes (256 * 1024 * 1024) and no suppression time.
  EXPECT_EQ(read.seed_and_earn, (SeedSettings{false, true, 268435456, 0}));
  // Written: every key, story_language null, prefetch first in the stored bytes.
  const Bytes bytes = canonical_bytes(read);
  // Shorter names come first: prefetch has 8 letters and ui_locale 9. reduced_motion and
  // story_language tie at 14, so r goes before s.
  EXPECT_EQ(keys_in(bytes), (std::vector<std::string>{"prefetch", "ui_locale", "seed_and_earn", "reduced_motion",
                                                        "story_language", "cache_limit_bytes",
                                                        "retain_keys_offline"}));
  EXPECT_NE(hex_of(bytes).find(hex_of(canonical_cbor(text("story_language"))) + "f6"), std::string::npos);
  EXPECT_EQ(keys_in(canonical_bytes(SeedSettings{})),
            (std::vector<std::string>{"enabled", "wifi_only", "cache_limit_bytes", "invitation_suppressed_until"}));
  ReaderPreferences chinese;
  // This locale is the one whose written name contains a hyphen and a capital, zh-Hans, so it gets
  // its own round trip.
  chinese.story_language = UiLocale::ZhHans;
  EXPECT_EQ(decode_cbor<ReaderPreferences>(canonical_bytes(chinese)).value(), chinese);
  // chapter_id is written first because it is shorter, although publisher_id is the first member
  // of the struct.
  EXPECT_EQ(keys_in(canonical_bytes(EntitlementKey{})), (std::vector<std::string>{"chapter_id", "publisher_id"}));
}

TEST(ReaderPreferencesTest, DecoderRules) {
  // Unlike a helper that returns the edited tree, this one decodes it at once and returns the
  // error text, which is what Case::message stores.
  const auto with = [](auto edit) {
    CborValue t = minimal_preferences();
    edit(t);
    return decode_error<ReaderPreferences>(t);
  };
  struct Case {
    std::string message;
    std::string_view expected;
  };
  // Values are matched strictly. Names are case-sensitive, the number 1 does not stand for true,
  // and null does not fall back to a default for a required key. Text is also required for a
  // locale: the bytes of "en" are refused.
  const Case cases[] = {
      {with([](CborValue& t) { set_entry(t, "theme", text("dark")); }),
       "unknown field `theme`, expected one of `ui_locale`, `story_language`, `prefetch`, `cache_limit_bytes`, "
       "`retain_keys_offline`, `reduced_motion`, `seed_and_earn`"},
      {with([](CborValue& t) { set_entry(t, "retain_keys_offline", uint(1)); }), "expected bool"},
      {with([](CborValue& t) { set_entry(t, "reduced_motion", CborValue::null()); }), "expected bool"},
      {with([](CborValue& t) { set_entry(t, "ui_locale", text("EN")); }),
       "unknown variant `EN`, expected one of `vi`, `en`, `zh-Hans`, `ja`, `ko`"},
      {with([](CborValue& t) { set_entry(t, "ui_locale", text("zh-hans")); }),
       "unknown variant `zh-hans`, expected one of `vi`, `en`, `zh-Hans`, `ja`, `ko`"},
      {with([](CborValue& t) { set_entry(t, "ui_locale", CborValue::null()); }), "invalid type: null, expected enum"},
      {with([](CborValue& t) { set_entry(t, "ui_locale", CborValue::bytes(as_bytes("en"))); }),
       "invalid type: bytes, expected enum"},
      {with([](CborValue& t) { set_entry(t, "prefetch", text("wifi-only")); }),
       "unknown variant `wifi-only`, expected one of `disabled`, `wifi_only`, `any_network`"},
      {with([](CborValue& t) { set_entry(t, "cache_limit_bytes", integer(-1)); }), "unexpected negative integer"},
      {with([](CborValue& t) { add_entry(t, text("story_language"), CborValue::null());
                               // The first story_language is null and so yields no value, yet the
                               // second still counts as a duplicate.
                               add_entry(t, text("story_language"), text("en")); }),
       "duplicate field `story_language`"},
      {with([](CborValue& t) { remove_entry(t, "reduced_motion"); }), "missing field `reduced_motion`"},
      {with([](CborValue& t) { set_entry(t, "seed_and_earn", map({{text("enabled"), CborValue::boolean(true)}})); }),
       "missing field `wifi_only`"},
      {with([](CborValue& t) { set_entry(t, "seed_and_earn", map({})); }), "missing field `enabled`"},
      {with([](CborValue& t) {
         // The fourth key may be left out, but if present it must be an integer; null does not
         // select the default. The two cases above show that a partial map is not filled in from
         // the group's defaults either: once seed_and_earn is given, its first three keys are
         // required.
         set_entry(t, "seed_and_earn", map({{text("enabled"), CborValue::boolean(true)},
                                            {text("wifi_only"), CborValue::boolean(true)},
                                            {text("cache_limit_bytes"), uint(1)},
                                            {text("invitation_suppressed_until"), CborValue::null()}}));
       }),
       "invalid type: null, expected integer"},
      {with([](CborValue& t) { set_entry(t, "seed_and_earn", map({{text("x"), uint(1)}})); }),
       "unknown field `x`, expected one of `enabled`, `wifi_only`, `cache_limit_bytes`, `invitation_suppressed_until`"},
  };
  // The case table holds text only, so a failure is recognised by the two messages gtest prints,
  // and the loop goes on to the remaining cases.
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
  // story_language: an untagged null is none, a tagged one is read as the enumeration.
  CborValue t = minimal_preferences();
  set_entry(t, "story_language", CborValue::null());
  EXPECT_FALSE(decode_cbor<ReaderPreferences>(bytes_of(t)).value().story_language);
  // The tag hides the null from the check for an absent value, so the content goes to the locale
  // decoder, which refuses null.
  set_entry(t, "story_language", CborValue::tag(1, CborValue::null()));
  EXPECT_EQ(decode_error<ReaderPreferences>(t), "invalid type: null, expected enum");
  // The seed settings' fourth key defaults to 0.
  remove_entry(t, "story_language");
  // The tagged story_language had to be removed first, or this tree would still fail on it. The
  // three given values differ from the defaults, so the result shows they were read while the last
  // member became 0.
  set_entry(t, "seed_and_earn", map({{text("enabled"), CborValue::boolean(true)},
                                     {text("wifi_only"), CborValue::boolean(false)},
                                     {text("cache_limit_bytes"), uint(5)}}));
  EXPECT_EQ(decode_cbor<ReaderPreferences>(bytes_of(t)).value().seed_and_earn, (SeedSettings{true, false, 5, 0}));
}

TEST(EntitlementKeyTest, TolerantAndByteStringIdentifiers) {
  // The two identifiers use different encodings on purpose, one a byte string and the other an
  // array, and both must give the same kind of value.
  const CborValue key = map({{text("publisher_id"), CborValue::bytes(counting(1))},
                             {text("note"), map({{text("deep"), CborValue::array({uint(1)})}})},
                             {text("chapter_id"), CborValue::byte_array(counting(2))}});
  EXPECT_EQ(decode_cbor<EntitlementKey>(bytes_of(key)).value(), (EntitlementKey{counting(1), counting(2)}));
  EXPECT_EQ(decode_error<EntitlementKey>(map({{text("chapter_id"), CborValue::byte_array(counting(2))}})),
            "missing field `publisher_id`");
  // chapter_id is missing here too, but the bad length is what gets reported: a value is checked
  // as it is read, before the search for missing keys.
  EXPECT_EQ(decode_error<EntitlementKey>(map({{text("publisher_id"), CborValue::byte_array(Bytes(31, 1))}})),
            "invalid length 31, expected an array of length 32");
}

}  // namespace
}  // namespace ruded::records
