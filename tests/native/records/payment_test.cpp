// Spending limits, the payment wallet secret record with its range check, and the EVM
// claim binding.
#include "native/records/payment.hpp"

#include <gtest/gtest.h>
#include <secp256k1.h>

#include "native/records/cbor_test_support.hpp"
#include "native/records/record_fixtures.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// The network 1329 appears twice on purpose: the list is no set, and the repeat must survive a
// round trip. The daily limit of 2^64 is the smallest value that no longer fits 64 bits, so it has
// to be written as a bignum.
AutomaticSpendPolicy policy() {
  return {{1329, 8453, 1329}, {"SEI", "USDC"}, 500, 7, static_cast<UInt128>(1) << 64, 100};
}

// The byte search below covers the key together with its value. 0x6f is the head of a text of 15
// characters, the length of `daily_max_minor`. The literal is split after it because the following
// "da" would otherwise be read as more hex digits of the escape.
TEST(AutomaticSpendTest, WrittenFormAndRoundTrip) {
  const AutomaticSpendState state{policy(), 20000, 42};
  const Bytes bytes = canonical_bytes(state);
  // Written keys are sorted by length first, not alphabetically and not in the order of
  // declaration: 3, 6 and 17 characters here.
  EXPECT_EQ(keys_in(bytes), (std::vector<std::string>{"day", "policy", "daily_spent_minor"}));
  EXPECT_EQ(keys_in(canonical_bytes(policy())),
            (std::vector<std::string>{"allowed_assets", "daily_max_minor", "allowed_networks", "session_max_minor",
                                      "per_transaction_max_minor", "per_transaction_max_fee_wei"}));
  // 2^64 as tag 2 over nine bytes.
  EXPECT_NE(hex_of(bytes).find(hex_of(as_bytes("\x6f" "daily_max_minor")) + "c249010000000000000000"),
            std::string::npos);
  EXPECT_EQ(decode_cbor<AutomaticSpendState>(bytes).value(), state);
}

TEST(AutomaticSpendTest, DecoderRules) {
  // The fee limit defaults to 0 and is written again.
  CborValue p = tree_of(policy());
  // Edits the tree of a valid policy, so the missing key is the one difference from a text that
  // decodes.
  remove_entry(p, "per_transaction_max_fee_wei");
  const AutomaticSpendPolicy read = decode_cbor<AutomaticSpendPolicy>(bytes_of(p)).value();
  EXPECT_EQ(read.per_transaction_max_fee_wei, 0u);
  // With 27 characters it is the longest key and therefore comes last. A record read without it
  // does not reproduce its original bytes.
  EXPECT_EQ(keys_in(canonical_bytes(read)).back(), "per_transaction_max_fee_wei");
  // Lists from byte strings; a bignum with leading zeros.
  set_entry(p, "allowed_networks", CborValue::bytes(hex("0509")));
  // An empty byte string counts as an empty list even though the elements are texts, since no
  // element is there to have the wrong type.
  set_entry(p, "allowed_assets", CborValue::bytes(Bytes{}));
  // Eleven bytes: two leading zeros, a 1 and eight zeros. The zeros in front add nothing, so the
  // value is 2^64.
  set_entry(p, "daily_max_minor", CborValue::tag(2, CborValue::bytes(hex("0000" "01" "0000000000000000"))));
  const AutomaticSpendPolicy odd = decode_cbor<AutomaticSpendPolicy>(bytes_of(p)).value();
  EXPECT_EQ(odd.allowed_networks, (std::vector<std::uint64_t>{5, 9}));
  EXPECT_TRUE(odd.allowed_assets.empty());
  EXPECT_EQ(odd.daily_max_minor, static_cast<UInt128>(1) << 64);

  // The state skips keys it does not know; the policy refuses them.
  CborValue s = tree_of(AutomaticSpendState{policy(), 1, 2});
  // An unknown key is passed over together with its value, here a map.
  set_entry(s, "note", CborValue::map({}));
  EXPECT_EQ(decode_cbor<AutomaticSpendState>(bytes_of(s)).value().day, 1u);

  struct Case {
    std::string message;
    std::string_view expected;
  };
  // Builds a fresh valid policy for each edit, so a case has a single fault and does not depend on
  // the cases before it.
  auto policy_with = [](auto edit) {
    CborValue t = tree_of(policy());
    edit(t);
    return decode_error<AutomaticSpendPolicy>(t);
  };
  // The byte 07 given as a list of assets reads as the integer 7, which is no text; the same form
  // was accepted for networks above. The bignum of seventeen non-zero bytes is one byte more than
  // a 128-bit amount can hold.
  const Case cases[] = {
      {policy_with([](CborValue& t) { set_entry(t, "currency", CborValue::text("x")); }),
       "unknown field `currency`, expected one of `allowed_networks`, `allowed_assets`, "
       "`per_transaction_max_minor`, `per_transaction_max_fee_wei`, `daily_max_minor`, `session_max_minor`"},
      {policy_with([](CborValue& t) { remove_entry(t, "daily_max_minor"); }), "missing field `daily_max_minor`"},
      {policy_with([](CborValue& t) { set_entry(t, "allowed_assets", CborValue::bytes(hex("07"))); }),
       "invalid type: integer `7`, expected a string"},
      {policy_with([](CborValue& t) { set_entry(t, "allowed_networks", CborValue::map({})); }),
       "invalid type: map, expected array"},
      {policy_with([](CborValue& t) { set_entry(t, "session_max_minor", CborValue::integer(-1)); }),
       "unexpected negative integer"},
      {policy_with([](CborValue& t) { set_entry(t, "session_max_minor", CborValue::tag(2, CborValue::bytes(Bytes(17, 1)))); }),
       "bigint too large"},
      {[] {
         // The state has its own required keys: without `policy` it does not fall back to an empty
         // one.
         CborValue t = tree_of(AutomaticSpendState{policy(), 1, 2});
         remove_entry(t, "policy");
         return decode_error<AutomaticSpendState>(t);
       }(),
       "missing field `policy`"},
      {[] {
         // The amount already spent follows the same rule as the limits and cannot be negative.
         CborValue t = tree_of(AutomaticSpendState{policy(), 1, 2});
         set_entry(t, "daily_spent_minor", CborValue::integer(-5));
         return decode_error<AutomaticSpendState>(t);
       }(),
       "unexpected negative integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
}

// The group order n of secp256k1 (SEC 2, section 2.4.1).
constexpr std::string_view kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// Puts the given digits at the low end of a big-endian number: "01" becomes 31 zero bytes and a 1.
// The digits must make at most 32 bytes, or the copy would begin before the array.
Bytes32 scalar(std::string_view digits) {
  const Bytes bytes = hex(digits);
  Bytes32 out{};
  std::copy(bytes.begin(), bytes.end(), out.end() - static_cast<std::ptrdiff_t>(bytes.size()));
  return out;
}
// Subtracts one from a big-endian number, starting at its last byte.
Bytes32 minus_one(Bytes32 v) {
  for (std::size_t i = v.size(); i-- > 0;) {
    // The test looks at the old value of the byte: a zero wraps to ff and the borrow moves on to
    // the left, and any other byte ends the loop. For the order n the last byte goes from 41 to 40
    // and the loop stops at once.
    if (v[i]-- != 0) break;
  }
  return v;
}

// {"secret": the 32 bytes as an array}
Bytes wallet_record(const Bytes32& secret) {
  // Builds the record from raw bytes without going through PaymentWalletSecret, so it can also
  // hold values that type would refuse.
  return canonical_cbor(map({{text("secret"), CborValue::byte_array(secret)}}));
}

// A valid key lies between 1 and n - 1. The decoder's own check is compared with the library's
// verdict on the same bytes, so the two cannot drift apart unnoticed.
TEST(PaymentWalletSecretRecordTest, RangeBoundsAgreeWithLibsecp256k1) {
  const Bytes32 n = scalar(kOrder);
  struct Case {
    Bytes32 value;
    bool valid;
  };
  // Values on both sides of each bound: 0 and 1, n - 1 and n, and the largest number 32 bytes can
  // hold.
  const Case cases[] = {{filled(0), false}, {scalar("01"), true}, {minus_one(n), true}, {n, false},
                        {filled(0xff), false}};
  for (const auto& c : cases) {
    const Bytes record = wallet_record(c.value);
    RecordDecoder d(record);
    auto secret = PaymentWalletSecretCodec::decode_value(d);
    EXPECT_EQ(secret.has_value(), c.valid) << hex_of(c.value);
    // The verify call needs no context with precomputed tables, so the library's static one is
    // enough. It returns 1 for a valid key.
    EXPECT_EQ(secp256k1_ec_seckey_verify(secp256k1_context_static, c.value.data()) == 1, c.valid);
    if (secret) {
      // An accepted key must come back byte for byte; it is not reduced or normalised.
      EXPECT_TRUE(std::equal(secret->bytes().begin(), secret->bytes().end(), c.value.begin()));
    } else {
      // Zero and too large share one error, and its text does not include the value.
      EXPECT_EQ(secret.error(), CborDecodeError::semantic("invalid payment wallet secret"));
    }
  }
}

TEST(PaymentWalletSecretRecordTest, WrittenFormAndStrictReading) {
  const auto secret = wallet::PaymentWalletSecret::from_bytes(scalar("01")).value();
  const Bytes written = canonical_cbor(PaymentWalletSecretCodec::to_value(secret));
  // a1 is a map of one entry, 66 a text of six bytes followed by "secret", and 98 20 an array of
  // 32 elements. Ten bytes make the 20 digits.
  EXPECT_EQ(hex_of(written).substr(0, 20), "a1667365637265749820");
  // One byte for the map, one for the key's head, six letters, two for the array's head and one
  // per element. This holds because the elements here are 0 or 1: an integer of 24 or more takes
  // two bytes, so the length of the record varies with the secret.
  EXPECT_EQ(written.size(), 2 + 6 + 2 + 32u);
  // There are two ways to write the record, by way of a value tree and straight into a sink. Their
  // bytes must be equal, so a change to one has to be made in the other as well.
  detail::RopeSink sink;
  PaymentWalletSecretCodec::write_canonical(sink, secret);
  Bytes direct;
  sink.finish(direct);
  EXPECT_EQ(direct, written);

  const auto error_of = [](const CborValue& tree) {
    const Bytes bytes = bytes_of(tree);
    RecordDecoder d(bytes);
    auto r = PaymentWalletSecretCodec::decode_value(d);
    return r ? std::string("decoded") : r.error().message();
  };
  // A secret that is in range, so the failures below come from the form around it.
  const CborValue good = CborValue::byte_array(scalar("05"));
  EXPECT_EQ(error_of(map({})), "missing field `secret`");
  EXPECT_EQ(error_of(map({{text("secret"), good}, {text("note"), uint(1)}})), "unknown field `note`, expected `secret`");
  EXPECT_EQ(error_of(map({{text("Secret"), good}})), "unknown field `Secret`, expected `secret`");
  // The second value is a text and would be a fault of its own, yet the repeated key is reported:
  // the key is checked before its value is read.
  EXPECT_EQ(error_of(map({{text("secret"), good}, {text("secret"), CborValue::text("x")}})),
            "duplicate field `secret`");
  // This record has no positional form; a list holding a valid secret is refused.
  EXPECT_EQ(error_of(CborValue::array({good})), "invalid type: sequence, expected map");
  // A short secret is not padded; the array must have exactly 32 elements.
  EXPECT_EQ(error_of(map({{text("secret"), CborValue::byte_array(Bytes(31, 1))}})),
            "invalid length 31, expected an array of length 32");
  // Byte strings for the key and the value are read.
  EXPECT_EQ(error_of(map({{CborValue::bytes(as_bytes("secret")), CborValue::bytes(scalar("05"))}})), "decoded");
  // An indefinite map.
  const Bytes indefinite = hex("bf66736563726574" + hex_of(canonical_cbor(good)) + "ff");
  // The bytes above open a map without a count with bf and close it with ff. The reader accepts
  // this form although the writer uses a1.
  RecordDecoder d(indefinite);
  EXPECT_TRUE(PaymentWalletSecretCodec::decode_value(d).has_value());
}

// The optional form, as both vaults hold it.
struct WalletHolder {
  // Empty stands for a vault without a wallet; a stored secret has passed the range check by the
  // time it gets here.
  std::optional<wallet::PaymentWalletSecret> payment_wallet;
};
// The codec reads and writes a wallet that is present, and `null_when_absent` deals with the empty
// case: it is written as null, and a missing key is no error.
constexpr auto describe(For<WalletHolder>) {
  return record<WalletHolder>(
      "WalletHolder", UnknownKeys::Skip,
      field("payment_wallet", &WalletHolder::payment_wallet, null_when_absent, codec<PaymentWalletSecretCodec>));
}

TEST(PaymentWalletSecretRecordTest, OptionalFormInAnEnclosingRecord) {
  const CborValue valid = map({{text("secret"), CborValue::byte_array(scalar("07"))}});
  // In the hex texts a1 is a map of one entry and 6e the head of a text of 14 bytes, followed by
  // "payment_wallet"; the last byte is the value.
  const auto read = [](std::string_view h) { return decode_cbor<WalletHolder>(hex(h)); };
  EXPECT_FALSE(read("a16e7061796d656e745f77616c6c6574f6").value().payment_wallet);  // null
  EXPECT_FALSE(read("a16e7061796d656e745f77616c6c6574f7").value().payment_wallet);  // undefined
  EXPECT_FALSE(read("a0").value().payment_wallet);                                  // missing
  // A tag in front of null is no absence: the record reader meets null.
  EXPECT_EQ(decode_error<WalletHolder>(hex("a16e7061796d656e745f77616c6c6574c1f6")),
            "invalid type: null, expected map");
  // A null counts as having met the field. Two nulls are still a repeated key, although either
  // alone would leave the field empty.
  EXPECT_EQ(decode_error<WalletHolder>(hex("a26e7061796d656e745f77616c6c6574f66e7061796d656e745f77616c6c6574f6")),
            "duplicate field `payment_wallet`");
  // The range check also works inside the enclosing record and keeps its message; a zero secret is
  // an error and does not turn into an absent wallet.
  const CborValue zero = map({{text("secret"), CborValue::byte_array(filled(0))}});
  EXPECT_EQ(decode_error<WalletHolder>(map({{text("payment_wallet"), zero}})), "invalid payment wallet secret");

  const WalletHolder holder = decode_cbor<WalletHolder>(bytes_of(map({{text("payment_wallet"), valid}}))).value();
  ASSERT_TRUE(holder.payment_wallet);
  // The enclosing record adds its map head and key and then exactly the bytes the wallet has on
  // its own.
  EXPECT_EQ(hex_of(canonical_bytes(holder)), "a16e7061796d656e745f77616c6c6574" + hex_of(canonical_cbor(valid)));
  // An empty holder writes its key with f6 (null) and not the empty map a0, so reading a0 and
  // writing it again gives different bytes.
  EXPECT_EQ(hex_of(canonical_bytes(WalletHolder{})), "a16e7061796d656e745f77616c6c6574f6");
}

// The byte fields are built from different arguments, so that two of them mixed up while reading
// would show in the round trip.
EvmClaimBinding binding() {
  return {CommitmentScheme::PoseidonV2, 1329, "0xabc", counting(1), counting(2), counting(3), counting(4),
          counting(5), counting(6), counting(7), counting(8)};
}

TEST(EvmClaimBindingTest, WrittenFormAndRoundTrip) {
  const Bytes bytes = canonical_bytes(binding());
  // Shorter keys come first, and keys of equal length go by their bytes: `chain_id`, `claim_id`
  // and `offer_id` have eight characters each.
  EXPECT_EQ(keys_in(bytes), (std::vector<std::string>{"chain_id", "claim_id", "offer_id", "chapter_id", "purchase_id",
                                                        "revision_id", "publisher_id", "key_commitment",
                                                        "contract_address", "commitment_scheme",
                                                        "reader_public_key"}));
  EXPECT_EQ(decode_cbor<EvmClaimBinding>(bytes).value(), binding());
  // A missing scheme reads as legacy_sha256 and is written out.
  CborValue t = tree_of(binding());
  // Only a missing key selects the old scheme; the refusals below show that a null does not.
  remove_entry(t, "commitment_scheme");
  const EvmClaimBinding legacy = decode_cbor<EvmClaimBinding>(bytes_of(t)).value();
  EXPECT_EQ(legacy.commitment_scheme, CommitmentScheme::LegacySha256);
  // The default is written by name, so the record is longer after it has been read and written
  // again.
  EXPECT_NE(hex_of(canonical_bytes(legacy)).find(hex_of(canonical_cbor(text("legacy_sha256")))), std::string::npos);
  // The scheme's name as a bare byte string, or as the key of a one-entry map.
  set_entry(t, "commitment_scheme", CborValue::bytes(as_bytes("poseidon_v2")));
  EXPECT_EQ(decode_cbor<EvmClaimBinding>(bytes_of(t)).value().commitment_scheme, CommitmentScheme::PoseidonV2);
  // The map form carries a value beside the name. The scheme has no content, so that value is
  // null.
  set_entry(t, "commitment_scheme", map({{CborValue::bytes(as_bytes("poseidon_v2")), CborValue::null()}}));
  EXPECT_EQ(decode_cbor<EvmClaimBinding>(bytes_of(t)).value().commitment_scheme, CommitmentScheme::PoseidonV2);
}

TEST(EvmClaimBindingTest, Refusals) {
  // Applies one edit to a fresh valid binding and gives the message of the refusal, so the cases
  // stay independent of one another.
  auto with = [](auto edit) {
    CborValue t = tree_of(binding());
    edit(t);
    return decode_error<EvmClaimBinding>(t);
  };
  struct Case {
    std::string message;
    std::string_view expected;
  };
  // Scheme names are matched exactly, with their case. A byte string may stand for the scheme's
  // name but not for `contract_address`, which must be a text. 2^64 is one past the largest chain
  // number and is refused instead of cut down to 0.
  const Case cases[] = {
      {with([](CborValue& t) { set_entry(t, "note", uint(1)); }),
       "unknown field `note`, expected one of `commitment_scheme`, `chain_id`, `contract_address`, `publisher_id`, "
       "`chapter_id`, `revision_id`, `purchase_id`, `claim_id`, `offer_id`, `reader_public_key`, `key_commitment`"},
      {with([](CborValue& t) { set_entry(t, "commitment_scheme", CborValue::null()); }),
       "invalid type: null, expected enum"},
      {with([](CborValue& t) { set_entry(t, "commitment_scheme", text("Poseidon_v2")); }),
       "unknown variant `Poseidon_v2`, expected `legacy_sha256` or `poseidon_v2`"},
      {with([](CborValue& t) { set_entry(t, "commitment_scheme", text("poseidon_v3")); }),
       "unknown variant `poseidon_v3`, expected `legacy_sha256` or `poseidon_v2`"},
      {with([](CborValue& t) { set_entry(t, "commitment_scheme", map({{uint(1), uint(1)}})); }),
       "invalid type: integer `1`, expected str or bytes"},
      {with([](CborValue& t) {
         // Two fields are missing, and the one declared first is reported: `chain_id` comes before
         // `key_commitment` in the record.
         remove_entry(t, "chain_id");
         remove_entry(t, "key_commitment");
       }),
       "missing field `chain_id`"},
      {with([](CborValue& t) { set_entry(t, "chain_id", integer(-1)); }), "unexpected negative integer"},
      {with([](CborValue& t) { set_entry(t, "chain_id", integer(static_cast<Int128>(1) << 64)); }),
       "integer too large"},
      {with([](CborValue& t) { set_entry(t, "contract_address", CborValue::bytes(hex("00"))); }),
       "invalid type: bytes, expected string"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
  CborValue t = tree_of(binding());
  // The largest 64-bit value is still accepted, which puts the limit exactly below the 2^64
  // refused above.
  set_entry(t, "chain_id", uint(18446744073709551615u));
  EXPECT_EQ(decode_cbor<EvmClaimBinding>(bytes_of(t)).value().chain_id, 18446744073709551615u);
}

}  // namespace
}  // namespace ruded::records
