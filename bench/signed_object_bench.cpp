// Signature checks of signed objects against bare OpenSSL in the same run.
//
//   BM_VerifySignatureChapterManifest   verify_signature of a chapter manifest of 40 pages
//                                       read by the canonical reader, as every stored or
//                                       received object is (checked over its bytes as read)
//   BM_VerifyBuiltChapterManifest       the same object built in memory (rebuilds the
//                                       canonical signing bytes every time)
//   BM_BareVerifyChapterManifest        EVP_DigestVerify over the same, precomputed bytes
//                                       (target: the first runs at >= 95 % of this rate)
//   BM_VerifyAuthorizedDelegate         verify_authorized of a delegate-signed comic manifest
//                                       with 100 delegations of other keys ahead of the
//                                       signer's own and 10 revocations
//   BM_TwelveBareVerifies               12 EVP_DigestVerify calls: the 10 revocations, the
//                                       object and its delegation (target: the previous one
//                                       takes <= 1.2 times this)
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/identity/authorization.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/records/canonical.hpp"
#include "native/records/manifests.hpp"
#include "native/v1/signed_object.hpp"

namespace {

using namespace ruded;

// Repeats one byte 32 times. The fixtures use it for key seeds and ids alike, so every run signs
// the same input.
Bytes32 filled(std::uint8_t b) {
  Bytes32 v{};
  v.fill(b);
  return v;
}

// public_key is computed from secret, and members are initialised in declaration order, so secret
// must stay declared first.
struct Key {
  explicit Key(std::uint8_t seed) : secret(filled(seed)), public_key(identity::root_public_key_from_secret(secret.view())) {}
  crypto::SecretKey32 secret;
  Bytes32 public_key;
};

// Aborts when signing fails, so callers get a signed object without checking a result and no case
// times an empty one.
template <class P>
v1::SignedObject<P> sign(const Key& key, std::string_view kind, P payload) {
  auto object = v1::SignedObject<P>::sign(key.secret.view(), kind, std::move(payload));
  if (!object) std::abort();
  return std::move(*object);
}

v1::SignedObject<records::ChapterManifest> chapter_manifest(const Key& key) {
  records::ChapterManifest m;
  m.publisher_id = identity::publisher_id_of(key.public_key);
  m.comic_id = filled(0xc1);
  m.chapter_id = filled(0xc2);
  m.title = "The Lighthouse Keeper's Daughter";
  for (std::uint32_t i = 0; i < 40; ++i) {
    Bytes32 blob{};
    // The cast keeps the value modulo 256: page 7 starts with 7 * 37 = 259, stored as 3. Since 37
    // is odd, the first bytes of the 40 pages all differ, and so do the hashes.
    for (std::size_t b = 0; b < blob.size(); ++b) blob[b] = static_cast<std::uint8_t>(i * 37 + b * 11);
    m.pages.push_back({i, "original", "image/avif", 412'345 + i, 412'401 + i, blob,
                       {"ruded-author://blobs/" + std::to_string(i)}});
  }
  m.sequence = 1;
  m.issued_at = 1'800'000'000;
  return sign(key, v1::kChapterManifestKind, std::move(m));
}

// One bare Ed25519 verification, the way any caller of OpenSSL would write it.
bool bare_verify(EVP_PKEY* pkey, ByteView message, ByteView signature) {
  // A fresh context per call, so its allocation and release count towards the bare rate.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null type, and is verified in one call over the
  // whole message. OpenSSL can return 0 or a negative value on failure, so the results are
  // compared with 1 rather than tested for truth.
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
                  EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The caller owns the returned key and releases it with EVP_PKEY_free.
EVP_PKEY* public_pkey(const Bytes32& key) {
  return EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
}

void verify_in_loop(benchmark::State& state, const v1::SignedObject<records::ChapterManifest>& object) {
  for (auto _ : state) {
    if (!object.verify_signature()) state.SkipWithError("refused");
  }
  // Set after the loop, so rebuilding the signing bytes for their size is not timed.
  state.counters["signing_bytes"] = static_cast<double>(v1::signing_bytes(object.signing_input())->size());
}

void BM_VerifySignatureChapterManifest(benchmark::State& state) {
  const Key root(0x11);
  // The round trip through canonical CBOR is what gives the object its read_payload; signing alone
  // would leave this the same case as the built one.
  const auto stored = records::to_canonical_cbor(chapter_manifest(root));
  auto object = records::from_canonical_cbor<v1::SignedObject<records::ChapterManifest>>(*stored);
  // Without the bytes as read, the loop would time the rebuilding path under this case's name, so
  // it stops here instead.
  if (!object || object->read_payload.get() == nullptr) {
    state.SkipWithError("not read canonically");
    return;
  }
  verify_in_loop(state, *object);
}
BENCHMARK(BM_VerifySignatureChapterManifest);

void BM_VerifyBuiltChapterManifest(benchmark::State& state) {
  const Key root(0x11);
  // The temporary is bound to a const reference parameter and lives until verify_in_loop returns.
  verify_in_loop(state, chapter_manifest(root));
}
BENCHMARK(BM_VerifyBuiltChapterManifest);

void BM_BareVerifyChapterManifest(benchmark::State& state) {
  const Key root(0x11);
  const auto object = chapter_manifest(root);
  // Message and key are prepared before the loop, from the same seed and manifest as the two cases
  // above, which leaves the verification alone in the timing.
  const Bytes message = *v1::signing_bytes(object.signing_input());
  EVP_PKEY* pkey = public_pkey(root.public_key);
  for (auto _ : state) {
    if (!bare_verify(pkey, message, object.signature)) state.SkipWithError("refused");
  }
  EVP_PKEY_free(pkey);
}
BENCHMARK(BM_BareVerifyChapterManifest);

// The root signs the delegations and revocations, while the delegate signs the comic manifest.
// Accepting the manifest under the root key therefore depends on finding the delegate's own
// delegation.
struct AuthorityFixture {
  Key root{0x11};
  Key delegate{0x22};
  std::vector<identity::SignedDelegation> delegations;
  std::vector<identity::SignedRevocation> revocations;
  v1::SignedObject<records::ComicManifest> object;

  AuthorityFixture() {
    const Bytes32 publisher_id = identity::publisher_id_of(root.public_key);
    const auto delegation_for = [&](const Bytes32& delegate_key, std::uint8_t id) {
      records::Delegation d;
      d.publisher_id = publisher_id;
      d.delegation_id = filled(id);
      d.delegate_public_key = delegate_key;
      d.capabilities = {records::Capability::SignCatalog, records::Capability::SignChapter};
      // The window from 1'700'000'000 to 1'900'000'000 contains the 1'800'000'000 at which the
      // manifest is issued and checked.
      d.not_before = 1'700'000'000;
      d.expires_at = 1'900'000'000;
      return sign(root, v1::kDelegationKind, d);
    };
    // Seeds run from 0x40 to 0xa3, so none of these keys equals the root (0x11) or the delegate
    // (0x22).
    for (int i = 0; i < 100; ++i) delegations.push_back(delegation_for(Key(static_cast<std::uint8_t>(0x40 + i)).public_key, 1));
    // Must stay last: BM_TwelveBareVerifies takes it with back().
    delegations.push_back(delegation_for(delegate.public_key, 2));
    for (int i = 0; i < 10; ++i) {
      records::Revocation r;
      r.publisher_id = publisher_id;
      // The targets repeat 0xa0 to 0xa9 and so match neither delegation id (repeated 1 and 2). The
      // revocations are in effect before the manifest is issued, yet leave the delegate's
      // authority standing.
      r.target_hash = filled(static_cast<std::uint8_t>(0xa0 + i));
      r.effective_at = 1'750'000'000;
      r.reason = "rotated";
      revocations.push_back(sign(root, v1::kRevocationKind, r));
    }
    records::ComicManifest m;
    m.publisher_id = publisher_id;
    m.comic_id = filled(0xc1);
    m.title = "Night Ferry";
    m.summary = "A crossing.";
    m.chapter_manifests = {filled(1), filled(2), filled(3)};
    m.sequence = 1;
    m.issued_at = 1'800'000'000;
    object = sign(delegate, v1::kComicManifestKind, m);
  }
};

void BM_VerifyAuthorizedDelegate(benchmark::State& state) {
  const AuthorityFixture f;
  for (auto _ : state) {
    // SignCatalog is one of the two capabilities granted to the delegate, so the expected result
    // is acceptance; a refusal marks the run as failed.
    const auto r = identity::verify_authorized(f.object, f.root.public_key, records::Capability::SignCatalog,
                                               f.delegations, f.revocations, f.object.payload.issued_at,
                                               1'800'000'000, false);
    if (!r) state.SkipWithError("refused");
  }
}
BENCHMARK(BM_VerifyAuthorizedDelegate);

void BM_TwelveBareVerifies(benchmark::State& state) {
  const AuthorityFixture f;
  // Holds a raw key pointer with no destructor, so the vector may copy items while it grows; the
  // keys are freed once, after the loop.
  struct Item {
    EVP_PKEY* pkey;
    Bytes message;
    Bytes signature;
  };
  std::vector<Item> items;
  for (const auto& r : f.revocations) {
    items.push_back({public_pkey(r.signer_public_key), *v1::signing_bytes(r.signing_input()), r.signature});
  }
  items.push_back({public_pkey(f.object.signer_public_key), *v1::signing_bytes(f.object.signing_input()),
                   f.object.signature});
  const auto& own = f.delegations.back();
  items.push_back({public_pkey(own.signer_public_key), *v1::signing_bytes(own.signing_input()), own.signature});
  for (auto _ : state) {
    // One iteration covers all 12 items, so its time compares directly with one verify_authorized
    // call.
    for (const Item& item : items) {
      if (!bare_verify(item.pkey, item.message, item.signature)) state.SkipWithError("refused");
    }
  }
  for (Item& item : items) EVP_PKEY_free(item.pkey);
}
BENCHMARK(BM_TwelveBareVerifies);

}  // namespace
