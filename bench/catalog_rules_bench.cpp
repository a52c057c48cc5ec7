// The catalogue rules on a catalogue of almost 4 MiB against bare OpenSSL in the same run.
//
//   BM_CheckPublisherCatalog    check_publisher_catalog over the whole catalogue
//   BM_BareVerifyEveryObject    one EVP_DigestVerify per distinct signed object of it, over
//                               precomputed signing bytes
//
// The catalogue is a hostile one for authority checks: 100 delegations (the one that
// signs sits last), 100 revocations, and thousands of delegate-signed chapters and offers,
// so a check that verified every revocation or delegation per object would cost a hundred
// times more. Target: the first at most 1.25 x the second.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/exchange/catalog_rules.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/v1/signed_object.hpp"

namespace {

using namespace ruded;

// One fixed clock for the whole fixture: issue, effect and expiry times are set from it and the
// check gets the same value, so the result does not depend on the day of the run.
constexpr std::uint64_t kNow = 1'800'000'000;

// Puts tag in byte 0 and n in bytes 1 to 4, lowest byte first, with zeros after; two calls give
// the same value only if both arguments match. With n = 3359 (0x0D1F) bytes 1 and 2 are 0x1F and
// 0x0D.
Bytes32 numbered(std::uint32_t n, std::uint8_t tag) {
  Bytes32 v{};
  v[0] = tag;
  for (int i = 0; i < 4; ++i) v[1 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return v;
}

struct Key {
  explicit Key(std::uint8_t seed)
      : secret(numbered(seed, seed)), public_key(identity::root_public_key_from_secret(secret.view())) {}
  // Must stay ahead of public_key: members are initialised in declaration order, and public_key is
  // derived from this one.
  crypto::SecretKey32 secret;
  Bytes32 public_key;
};

template <class P>
v1::SignedObject<P> sign(const Key& key, std::string_view kind, P payload) {
  auto object = v1::SignedObject<P>::sign(key.secret.view(), kind, std::move(payload));
  if (!object) std::abort();
  return std::move(*object);
}

struct Fixture {
  Key root{0x11};
  Key delegate{0x22};
  records::PublisherCatalog catalog;
  // Entry i here and entry i of signers belong to the same object; note() appends to both, and the
  // bare benchmark pairs them by index.
  std::vector<std::pair<Bytes, Bytes>> signed_messages;  // (signing bytes, signature)
  std::vector<Bytes32> signers;

  template <class P>
  void note(const v1::SignedObject<P>& object) {
    // Done here, so that the bare loop times verification and not the encoding of the payloads.
    signed_messages.emplace_back(*v1::signing_bytes(object.signing_input()), object.signature);
    signers.push_back(object.signer_public_key);
  }

  Fixture() {
    const Bytes32 pid = identity::publisher_id_of(root.public_key);
    for (std::uint32_t i = 0; i < 100; ++i) {
      records::Delegation d;
      d.publisher_id = pid;
      d.delegation_id = numbered(i, 0xD0);
      // Entries 0 to 98 name keys from seeds 0x40 to 0xA2, which sign nothing here; only entry 99
      // names the key that signs chapters and offers, so a search from the front passes all the
      // others first.
      d.delegate_public_key = i == 99 ? delegate.public_key : Key(static_cast<std::uint8_t>(0x40 + i)).public_key;
      d.capabilities = {records::Capability::SignChapter, records::Capability::SignOffer};
      d.not_before = kNow - 1'000;
      d.expires_at = kNow + 1'000'000;
      catalog.delegations.push_back(sign(root, v1::kDelegationKind, d));
      records::Revocation r;
      r.publisher_id = pid;
      // Made-up numbers, not hashes of anything built here, so the revocations add work without
      // naming an object of the catalogue.
      r.target_hash = numbered(i, 0xEE);
      r.effective_at = kNow;
      r.reason = "rotated";
      catalog.revocations.push_back(sign(root, v1::kRevocationKind, r));
    }
    records::ComicManifest comic;
    comic.publisher_id = pid;
    comic.comic_id = numbered(1, 0xC0);
    comic.title = "Night Ferry";
    comic.summary = "A crossing.";
    comic.sequence = 1;
    comic.issued_at = kNow;
    // Pairs of a chapter and its offer until the catalogue nears the limit.
    constexpr std::uint32_t kPairs = 3'360;
    for (std::uint32_t i = 0; i < kPairs; ++i) {
      records::ChapterOffer offer;
      offer.publisher_id = pid;
      offer.chapter_id = numbered(i, 0xA0);
      offer.rail = "sei-native";
      offer.network = "pacific-1";
      offer.asset = "usei";
      offer.amount_minor = 1'000;
      offer.payee = "sei1payee";
      offer.nonce = numbered(i, 0x0F);
      offer.issued_at = kNow;
      offer.expires_at = kNow + 86'400;
      offer.offer_version = 1;
      // Signed before its chapter, because the chapter carries the hash of the signed offer; the
      // comic in turn needs the hash of each signed chapter, so it is signed after the loop.
      auto signed_offer = sign(delegate, v1::kChapterOfferKind, offer);
      records::ChapterManifest chapter;
      chapter.publisher_id = pid;
      chapter.comic_id = comic.comic_id;
      chapter.chapter_id = offer.chapter_id;
      chapter.title = "Chapter " + std::to_string(i);
      chapter.pages.push_back(
          {0, "original", "image/avif", 400'000, 400'045, numbered(i, 0xB0), {"blob/" + std::to_string(i)}});
      chapter.offer = *records::object_hash(signed_offer);
      chapter.sequence = 1;
      chapter.issued_at = kNow;
      auto signed_chapter = sign(delegate, v1::kChapterManifestKind, chapter);
      comic.chapter_manifests.push_back(*records::object_hash(signed_chapter));
      catalog.chapters.push_back(std::move(signed_chapter));
      catalog.offers.push_back(std::move(signed_offer));
    }
    catalog.comics.push_back(sign(root, v1::kComicManifestKind, comic));
    records::PublisherManifest head;
    head.publisher_id = pid;
    head.root_public_key = root.public_key;
    head.display_name = "Harbour Press";
    head.author_onion = std::string(56, 'a') + ".onion";
    head.sequence = 1;
    head.issued_at = kNow;
    catalog.publisher = sign(root, v1::kPublisherManifestKind, head);

    // 6,922 objects in all: 1 publisher, 100 delegations, 100 revocations, 1 comic, 3,360 chapters
    // and 3,360 offers.
    note(catalog.publisher);
    for (const auto& o : catalog.delegations) note(o);
    for (const auto& o : catalog.revocations) note(o);
    for (const auto& o : catalog.comics) note(o);
    for (const auto& o : catalog.chapters) note(o);
    for (const auto& o : catalog.offers) note(o);
    // A refused catalogue would leave the benchmark timing an error path, so the run stops here
    // with the error's text.
    if (auto checked = exchange::check_publisher_catalog(catalog, kNow); !checked) {
      std::fprintf(stderr, "fixture refused: %s\n", checked.error().display().c_str());
      std::abort();
    }
  }
};

// Built on the first call and shared; both benchmarks call it ahead of their loops, which keeps
// the thousands of signatures out of the timing.
const Fixture& fixture() {
  static const Fixture f;
  return f;
}

void BM_CheckPublisherCatalog(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    if (!exchange::check_publisher_catalog(f.catalog, kNow)) state.SkipWithError("refused");
  }
  state.counters["catalog_bytes"] = static_cast<double>(records::to_canonical_cbor(f.catalog)->size());
  state.counters["signed_objects"] = static_cast<double>(f.signed_messages.size());
}
BENCHMARK(BM_CheckPublisherCatalog)->Unit(benchmark::kMillisecond);

void BM_BareVerifyEveryObject(benchmark::State& state) {
  const Fixture& f = fixture();
  std::vector<EVP_PKEY*> keys;
  // One key object per signed object, even where signers repeat, so keys[i] matches
  // signed_messages[i]; made before the loop, so importing keys is not timed.
  for (const auto& signer : f.signers) {
    keys.push_back(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, signer.data(), signer.size()));
  }
  for (auto _ : state) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      const auto& [message, signature] = f.signed_messages[i];
      // Ed25519 takes no separate digest, hence the null type. Both calls report success as 1;
      // errors can be zero or negative, so the result is compared with 1 rather than tested for
      // non-zero.
      const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, keys[i]) == 1 &&
                      EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
      EVP_MD_CTX_free(ctx);
      if (!ok) state.SkipWithError("refused");
    }
  }
  for (EVP_PKEY* key : keys) EVP_PKEY_free(key);
  state.counters["signed_objects"] = static_cast<double>(keys.size());
}
BENCHMARK(BM_BareVerifyEveryObject)->Unit(benchmark::kMillisecond);

}  // namespace
