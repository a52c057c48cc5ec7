// Payment claim identifiers against python3-cbor2's canonical encoding
// (payment_claim_peer.py builds each claim input from the offer's fields).
#include "native/payment/payment_claims.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <sstream>

#include "native/encoding/hex.hpp"
#include "native/records/cbor_decoder.hpp"
#include "paid_offers.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"

namespace ruded::payment {
namespace {

using namespace testing;
using nlohmann::json;

// Writes the offer in a form the Python peer can read without loss: byte strings as hex, and the
// amount as decimal text because 128 bits do not fit the integers of this JSON library. The two
// optional fields start as null, so the peer can tell a missing field from a zero.
json offer_json(const records::ChapterOffer& offer) {
  json j = {{"version", offer.version},
            {"publisher_id", encoding::hex_encode(offer.publisher_id)},
            {"chapter_id", encoding::hex_encode(offer.chapter_id)},
            {"rail", offer.rail},
            {"network", offer.network},
            {"asset", offer.asset},
            {"amount_minor", records::decimal(offer.amount_minor)},
            {"payee", offer.payee},
            {"nonce", encoding::hex_encode(offer.nonce)},
            {"expires_at", offer.expires_at},
            {"issued_at", nullptr},
            {"offer_version", nullptr}};
  if (offer.issued_at) j["issued_at"] = *offer.issued_at;
  if (offer.offer_version) j["offer_version"] = *offer.offer_version;
  return j;
}

// The cases go to the peer in one batch on its standard input. It must print one hex identifier
// per line in the same order, since the two outputs are compared as whole texts.
TEST(PaymentClaimsInteropTest, ClaimIdentifiersMatchCbor2) {
  // The largest amount, 2^128 - 1, lies far beyond the 64 bits of a plain CBOR integer, and the
  // payee is written in upper-case digits.
  records::ChapterOffer big = sei_offer();
  big.amount_minor = ~records::UInt128{0};
  big.payee = "0x" + std::string(40, 'F');
  // An offer of version 1 without the two optional fields. Its expiry, 2^64 - 1, is the largest
  // value a plain CBOR unsigned integer can hold.
  records::ChapterOffer first = sei_offer();
  first.version = 1;
  first.offer_version.reset();
  first.issued_at.reset();
  first.expires_at = std::numeric_limits<std::uint64_t>::max();
  records::ChapterOffer unicode = usdc_offer();
  unicode.asset = "\xe2\x82\xac token";  // the claim input takes any text
  SettlementContext bound = reader_context();
  bound.bound_claim = filled(0xee);
  // The bound claim is present but all zeros. It is sent to the peer as 64 zero digits and not as
  // null, so both sides have to handle that form alike.
  SettlementContext zero = reader_context(0x07);
  zero.bound_claim = Bytes32{};

  struct Case {
    const char* kind;
    records::ChapterOffer offer;
    SettlementContext context;
  };
  const Case cases[] = {
      {"sei", sei_offer(), reader_context()},
      {"sei", big, bound},
      {"sei", first, zero},
      {"sei", unicode, reader_context()},
      {"evm", usdc_offer(), reader_context()},
      {"evm", big, bound},
      {"evm", first, zero},
  };
  json input = json::array();
  std::string ours;
  for (const Case& c : cases) {
    // The kind selects the identifier function, not the offer's rail: the native offers "big" and
    // "first" go through both functions.
    const bool evm = std::string_view(c.kind) == "evm";
    const Bytes32 id = evm ? evm_payment_claim_id(c.offer, c.context) : sei_native_payment_claim_id(c.offer, c.context);
    ours += encoding::hex_encode(id) + "\n";
    input.push_back(
        {{"kind", c.kind},
         {"offer", offer_json(c.offer)},
         {"reader_public_key", encoding::hex_encode(c.context.reader_public_key)},
         {"request_nonce", encoding::hex_encode(c.context.request_nonce)},
         {"bound_claim", c.context.bound_claim ? json(encoding::hex_encode(*c.context.bound_claim)) : json(nullptr)}});
  }
  ruded::testing::ProcessOptions options;
  options.input = input.dump();
  const auto peer = ruded::testing::run_process(
      {"/usr/bin/python3", ruded::testing::test_dir() + "/native/payment/payment_claim_peer.py"}, options);
  // Checked before the output, so that a failing script is reported with its own error text.
  ASSERT_EQ(peer.exit_code, 0) << peer.err;
  EXPECT_EQ(peer.out, ours);
}

}  // namespace
}  // namespace ruded::payment
