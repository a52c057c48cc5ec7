// Every record read canonically (requests, envelopes and the answer body of the author
// service, data-plane requests and files, the backup manifest) accepts its own bytes and
// refuses the same value in any other form with "non-canonical CBOR".
#include <gtest/gtest.h>

#include <functional>

#include "native/records/access.hpp"
#include "native/records/backup_manifest.hpp"
#include "native/records/cbor_test_support.hpp"
#include "native/records/data_plane.hpp"
#include "native/records/record_fixtures.hpp"
#include "native/records/signed_fixtures.hpp"

namespace ruded::records {
namespace {

using namespace testing;

struct Subject {
  std::string name;
  Bytes canonical;                          // the writer's bytes
  CborValue tree;                           // the value tree, entries in declaration order
  std::function<std::string(ByteView)> read;  // the canonical reader's verdict
};

template <class T>
Subject subject(std::string name, const T& value) {
  return {std::move(name), canonical_bytes(value), tree_of(value), [](ByteView b) { return canonical_verdict<T>(b); }};
}

std::vector<Subject> subjects() {
  CacheIndex index;
  index.entries[counting(1)] = {counting(2), {counting(3)}, counting(1), 4, 5, 6, 7, {true, true, false}};
  index.complete_content_roots = {counting(2)};
  index.complete_content_descriptors[counting(2)] = {{counting(2), counting(1), 4, 1 << 20, {counting(9)}}};
  PublisherNamespaceBackupStream manifest;
  manifest.author_vault = {1, 2, 30};
  manifest.public_files["manifests/a.cbor"] = {3, counting(4)};
  ProviderRecordStore store;
  store.records[counting(1)][counting(2)] = {counting(1), counting(2), 1, 2, 3};
  PendingPrefetchEvidence evidence;
  evidence.observations[counting(1)][counting(2)] = 9;
  return {
      subject("AccessRequest", access_request()),
      subject("ProductAccessRequest", product_access_request(1, true)),
      subject("signed AccessGrant", envelope("key-envelope", access_grant())),
      subject("signed ProductAccessGrant", envelope("access-grant", product_access_grant(1, 5))),
      subject("ProductAccessResponse", product_access_response()),
      subject("Request", Request{FetchChunk{counting(1), counting(2), 3, {4, {5, 6}}}}),
      subject("ProviderRecordStore", store),
      subject("PendingPrefetchEvidence", evidence),
      subject("CacheIndex", index),
      subject("PublisherNamespaceBackupStream", manifest),
  };
}

TEST(CanonicalReadingTest, OwnBytesPassAndEveryOtherFormIsRefused) {
  const std::string refused = "invalid protocol object: non-canonical CBOR";
  for (const Subject& s : subjects()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(s.read(s.canonical), "ok");
    // A tag in front, a byte behind, the entries in declaration order, a longer head.
    Bytes tagged = hex("d9d9f7");
    tagged.insert(tagged.end(), s.canonical.begin(), s.canonical.end());
    EXPECT_EQ(s.read(tagged), refused);
    Bytes trailing = s.canonical;
    trailing.push_back(0xf6);
    EXPECT_EQ(s.read(trailing), refused);
    const Bytes declared = bytes_of(s.tree);
    if (declared != s.canonical) {
      EXPECT_EQ(s.read(declared), refused);
    }
    Bytes long_head = s.canonical;
    ASSERT_LT(long_head[0] & 0x1f, 24);  // a map head of its own count
    long_head[0] = static_cast<std::uint8_t>((long_head[0] & 0xe0) | 24);
    long_head.insert(long_head.begin() + 1, static_cast<std::uint8_t>(s.canonical[0] & 0x1f));
    EXPECT_EQ(s.read(long_head), refused);
    // The map as an indefinite one (a request's one-entry map must be definite to read).
    Bytes indefinite = s.canonical;
    indefinite[0] = static_cast<std::uint8_t>((indefinite[0] & 0xe0) | 31);
    indefinite.push_back(0xff);
    EXPECT_EQ(s.read(indefinite), s.name == "Request" ? "invalid protocol object: CBOR decoding: Semantic(None, "
                                                        "\"invalid type: map, expected enum\")"
                                                      : refused);
  }
}

TEST(CanonicalReadingTest, DefaultsWrittenOutAreRefusedToo) {
  // The cache index leaves its empty optional fields out: written out, they are refused.
  CacheIndex empty;
  CborValue with_empty = tree_of(empty);
  set_entry(with_empty, "complete_content_roots", CborValue::array({}));
  EXPECT_TRUE(decode_cbor<CacheIndex>(bytes_of(with_empty)).has_value());
  EXPECT_EQ(canonical_verdict<CacheIndex>(canonical_cbor(with_empty)), "invalid protocol object: non-canonical CBOR");
  EXPECT_EQ(hex_of(canonical_bytes(empty)), "a1" + hex_of(canonical_cbor(CborValue::text("entries"))) + "a0");
  EXPECT_EQ(decode_error<CacheIndex>(map({{text("complete_content_roots"), CborValue::array({})}})),
            "missing field `entries`");
  // A grant without end written with expires_at null.
  CborValue null_end = tree_of(envelope("access-grant", product_access_grant(1)));
  set_entry(entry(null_end, "payload"), "expires_at", CborValue::null());
  EXPECT_EQ(canonical_verdict<SignedProductAccessGrant>(canonical_cbor(null_end)),
            "invalid protocol object: non-canonical CBOR");
}

}  // namespace
}  // namespace ruded::records
