// Signed objects and labelled digest inputs against independent implementations: OpenSSL's
// command-line tool verifies our signatures over our signing bytes; python3-cbor2 rebuilds
// every signing input and tuple from its parts and python3-cryptography verifies
// (signed_object_peer.py); and an envelope signed in Python is read and verified here and
// equals ours byte for byte (Ed25519 is deterministic).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

#include "native/encoding/hex.hpp"
#include "native/records/catalog.hpp"
#include "native/v1/digest_inputs.hpp"
#include "native/wallet/transfer_plan.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"
#include "support/test_publisher.hpp"

namespace ruded::v1 {
namespace {

namespace fs = std::filesystem;
using records::Capability;
using ruded::testing::filled;

// A native-SEI transfer plan with a 128-bit amount and a nested fee map.
wallet::NativeSeiTransferPlan transfer_plan() {
  // 5 shifted left by 64 is 92233720368547758080, which no 64-bit integer can hold, so the plan's
  // encoding has to carry the full 128-bit width.
  return {.chain_id = 1329,
          .nonce = 7,
          .from = "0x1111111111111111111111111111111111111111",
          .recipient = "0x2222222222222222222222222222222222222222",
          .amount_wei = records::UInt128{5} << 64,
          .data = "0x",
          .fee = {2'000'000'000, 1'000'000'000, 21'000}};
}

// Gives a 128-bit value as text, because integers in nlohmann::json stop at 64 bits. Digits come
// out lowest first and go in at the front: 105 gives "5", then "05", then "105".
std::string decimal(records::UInt128 v) {
  std::string digits;
  // The condition stands after the body so that zero still gives one digit, "0", and not an empty
  // string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v != 0);
  return digits;
}

// GoogleTest builds a new fixture for each test, so the directory, the publisher and the list of
// names are not shared between tests. The helpers leave files that outside programs then read by
// name.
class SignedObjectInteropTest : public ::testing::Test {
 protected:
  fs::path dir() const { return dir_.path(); }
  void write(const std::string& name, ByteView bytes) const { ruded::testing::write_file(dir() / name, as_text(bytes)); }

  // Stores one object as four files that share a name: the whole envelope, and apart from it the
  // signing bytes, signature and key that openssl takes. The signing bytes are built from the
  // object's fields, not cut out of the envelope.
  template <class P>
  void write_object(const std::string& name, const SignedObject<P>& object) {
    write(name + ".envelope.cbor", ruded::testing::canonical_bytes(object));
    write(name + ".signing.bin", *signing_bytes(object.signing_input()));
    write(name + ".sig", object.signature);
    // The key as SubjectPublicKeyInfo DER (RFC 8410): a fixed 12-byte prefix and the raw key.
    Bytes der = *encoding::hex_decode("302a300506032b6570032100");
    // The 32 key bytes bring the DER to 44 bytes, which agrees with its second byte, 0x2a: 42
    // bytes follow.
    der.insert(der.end(), object.signer_public_key.begin(), object.signer_public_key.end());
    write(name + ".key.der", der);
    // The openssl loop walks this list, so a name used twice would overwrite the earlier object's
    // files and check the later one twice.
    names_.push_back(name);
  }

  // The script gets the whole directory, so its input files must be written before the call.
  // Nothing is asserted here; callers have to look at the exit code.
  ruded::testing::ProcessResult peer(const std::string& command) const {
    return ruded::testing::run_process({"/usr/bin/python3",
                                        ruded::testing::test_dir() + "/native/v1/signed_object_peer.py", command,
                                        dir().string()});
  }

  ruded::testing::TempDir dir_;
  ruded::testing::TestPublisher publisher_;
  std::vector<std::string> names_;
};

TEST_F(SignedObjectInteropTest, OpenSslAndPythonVerifyWhatWeSign) {
  const auto& root = publisher_.root();
  write_object("delegation",
               publisher_.delegation(ruded::testing::test_key(0x22).public_key,
                                     {Capability::SignOffer, Capability::SignCatalog}, 1'700'000'000, 1'800'000'000));
  write_object("revocation", publisher_.revocation(filled(0x07), 0, "  reason with spaces  "));
  auto manifest = publisher_.publisher_payload(2, filled(9));
  // The fills 1 and 200 lie on either side of 24, where a CBOR integer grows from one byte to two.
  manifest.authorized_objects = {filled(1), filled(200)};
  write_object("publisher", sign_with(root, kPublisherManifestKind, manifest));
  auto comic = publisher_.comic_payload(filled(2), 1, std::nullopt, 5);
  comic.content_language = "zh-Hans";
  comic.publisher_is_author = false;
  comic.author_name = "\xe6\x9d\x8e";
  write_object("comic", sign_with(root, kComicManifestKind, comic));
  records::ChapterManifest chapter;
  chapter.publisher_id = publisher_.publisher_id();
  for (std::uint32_t i = 0; i < 3; ++i) {
    // The first field runs 2, 1, 0 while i runs 0, 1, 2, so sorting the pages by it would change
    // the signed bytes. The unsigned subtraction would wrap if the loop went past 3 pages.
    chapter.pages.push_back({2 - i, "original", "image/avif", 100000u + i, 100040u + i, filled(static_cast<std::uint8_t>(i)),
                             {"ruded-author://blobs/a", "https://example.org/b"}});
  }
  chapter.sequence = 3;
  chapter.previous = filled(0x30);
  write_object("chapter", sign_with(root, kChapterManifestKind, chapter));
  records::ChapterOffer offer;
  offer.publisher_id = publisher_.publisher_id();
  offer.rail = "sei-native";
  // 2^100 + 3 needs 101 bits: a detour through a double would lose the 3, and one through 64 bits
  // would leave just the 3.
  offer.amount_minor = (records::UInt128{1} << 100) + 3;
  offer.expires_at = ~0ull;
  offer.offer_version = 2;
  write_object("offer", sign_with(root, kChapterOfferKind, offer));
  records::ProductOffer product;
  product.product = records::MonthlySubscription{filled(2), {filled(3), filled(4)}, 2'592'000};
  write_object("product", sign_with(root, kProductOfferKind, product));
  records::CatalogEntry entry;
  entry.tags = {"sea", "night"};
  write_object("announcement", sign_with(root, kCatalogEntryKind, entry));
  write_object("empty-kind", sign_with(root, "", publisher_.revocation_payload(filled(1), 1)));

  // Labelled digest inputs with their parts, for cbor2 to rebuild.
  using nlohmann::json;
  const auto value = [](const Bytes32& v) { return json{{"kind", "value"}, {"value", encoding::hex_encode(v)}}; };
  const Bytes offer_payload = ruded::testing::canonical_bytes(offer);
  const wallet::NativeSeiTransferPlan plan = transfer_plan();
  // The first factor is 128 bits wide so that the whole product is: 21'000 * 2'000'000'000 is
  // already too large for int, and 2^40 takes it to about 4.6 * 10^25, beyond 64 bits.
  const records::UInt128 fee = records::UInt128{21'000} * 2'000'000'000 * (records::UInt128{1} << 40);
  std::vector<Bytes32> pages;
  for (int i = 0; i < 24; ++i) pages.push_back(filled(static_cast<std::uint8_t>(i * 10)));
  json pages_json = json::array();
  for (const auto& p : pages) pages_json.push_back(encoding::hex_encode(p));
  // The parts stand in the order of the encoder's arguments, and "bytes" is what our encoder made
  // of them. The EVM claim is given std::nullopt but lists Bytes32{}, so an absent last argument
  // has to encode as 32 zero bytes. The fills 23, 24, 255 and 0 cover both sizes of a byte-valued
  // integer and their ends.
  json digests = json::array({
      {{"name", "key envelope aad"},
       {"label", kKeyEnvelopeAadLabel},
       {"parts", {value(filled(1)), value(filled(23)), value(filled(24)), value(filled(255)), value(filled(0))}},
       {"bytes", encoding::hex_encode(encode_key_envelope_aad(filled(1), filled(23), filled(24), filled(255), filled(0)))}},
      {{"name", "evm payment claim"},
       {"label", kEvmPaymentClaimLabel},
       {"parts", {value(filled(1)), value(filled(2)), value(filled(3)), value(Bytes32{})}},
       {"bytes", encoding::hex_encode(encode_evm_payment_claim(filled(1), filled(2), filled(3), std::nullopt))}},
      {{"name", "chapter revision"},
       {"label", kChapterRevisionLabel},
       {"parts", {value(filled(4)), value(filled(5)), value(filled(6))}},
       {"bytes", encoding::hex_encode(encode_chapter_revision_input(filled(4), filled(5), filled(6)))}},
      {{"name", "gift ledger"},
       {"label", kGiftLedgerLabel},
       {"parts", {value(filled(7)), value(filled(8))}},
       {"bytes", encoding::hex_encode(encode_gift_ledger_id_input(filled(7), filled(8)))}},
      {{"name", "content id"},
       {"label", kContentIdLabel},
       {"parts", {value(filled(9)), {{"kind", "values"}, {"value", pages_json}}}},
       {"bytes", encoding::hex_encode(encode_content_id_input(filled(9), pages))}},
      {{"name", "sei payment claim"},
       {"label", kSeiNativePaymentClaimLabel},
       {"parts",
        {{{"kind", "record"}, {"value", encoding::hex_encode(offer_payload)}}, value(filled(2)), value(filled(3)),
         value(filled(4))}},
       {"bytes", encoding::hex_encode(encode_sei_payment_claim(offer, filled(2), filled(3), filled(4)))}},
      {{"name", "native sei transfer plan"},
       {"label", kNativeSeiTransferPlanLabel},
       {"parts",
        {{{"kind", "record"}, {"value", encoding::hex_encode(ruded::testing::canonical_bytes(plan))}},
         {{"kind", "integer"}, {"value", decimal(fee)}}}},
       {"bytes", encoding::hex_encode(*encode_native_sei_transfer_plan(plan, fee))}},
  });
  ruded::testing::write_file(dir() / "digests.json", digests.dump());

  for (const std::string& name : names_) {
    // With -rawin openssl takes the message itself and not a digest of it, as Ed25519 needs. Key
    // and signature stay the same for both messages below.
    const auto verify = [&](const std::string& message) {
      return ruded::testing::run_process({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey",
                                          (dir() / (name + ".key.der")).string(), "-rawin", "-in",
                                          (dir() / message).string(), "-sigfile", (dir() / (name + ".sig")).string()});
    };
    const auto good = verify(name + ".signing.bin");
    EXPECT_EQ(good.exit_code, 0) << name << ": " << good.out << good.err;
    EXPECT_NE(good.out.find("Signature Verified Successfully"), std::string::npos) << name;
    Bytes changed = to_bytes(ruded::testing::read_file(dir() / (name + ".signing.bin")));
    // The payload ends the signing bytes, so this flips one bit of it. The refusal shows that
    // openssl's verdict depends on the message file.
    changed.back() ^= 1;
    write(name + ".other.bin", changed);
    EXPECT_NE(verify(name + ".other.bin").exit_code, 0) << name;
  }

  const auto checked = peer("check");
  EXPECT_EQ(checked.exit_code, 0) << checked.err;
}

TEST_F(SignedObjectInteropTest, ReadsAndVerifiesAnEnvelopeSignedInPython) {
  // The time is above 2^32 and takes CBOR's eight-byte integer form; the reason ends in one
  // character of three bytes. Both sides must write these alike.
  const auto ours = publisher_.revocation(filled(0x5a), 1'234'567'890'123ull, "signed elsewhere \xe2\x9c\x93");
  // Repeats what our envelope was built from, the secret included: another key or value would give
  // another signature, and the comparisons at the end would fail.
  const nlohmann::json request = {{"secret", encoding::hex_encode(publisher_.root().secret.view())},
                                  {"publisher_id", encoding::hex_encode(publisher_.publisher_id())},
                                  {"target_hash", encoding::hex_encode(filled(0x5a))},
                                  {"effective_at", 1'234'567'890'123ull},
                                  {"reason", ours.payload.reason}};
  ruded::testing::write_file(dir() / "sign.json", request.dump());
  const auto signed_there = peer("sign");
  ASSERT_EQ(signed_there.exit_code, 0) << signed_there.err;
  const Bytes bytes = to_bytes(ruded::testing::read_file(dir() / "python.envelope.cbor"));
  // An encoding that is not canonical is already refused here, so a later failure points at the
  // contents or the signature.
  auto theirs = records::from_canonical_cbor<SignedObject<records::Revocation>>(bytes);
  ASSERT_TRUE(theirs) << theirs.error().display();
  EXPECT_TRUE(theirs->verify_signature());
  EXPECT_EQ(*theirs, ours);
  EXPECT_EQ(bytes, ruded::testing::canonical_bytes(ours));
}

}  // namespace
}  // namespace ruded::v1
