// The publisher backup manifest (streaming, canonical) and the legacy single-container
// record (read only, not canonical).
#include "native/records/backup_manifest.hpp"

#include <gtest/gtest.h>

#include "native/records/cbor_test_support.hpp"
#include "native/records/record_fixtures.hpp"

namespace ruded::records {
namespace {

using namespace testing;

// The values sit on the edges that the byte checks need. The vault holds 0x17 (23) and 0x18 (24),
// the last integer that fits in one byte and the first that takes two. The paths have 17 and 18
// characters, so length-first order puts manifests/ab.cbor ahead of delegations/c.cbor, where
// plain alphabetical order would do the reverse. The version is left at its default, which the
// tests see as 2.
PublisherNamespaceBackupStream manifest() {
  PublisherNamespaceBackupStream m;
  m.author_vault = {0x5a, 0x41, 0x00, 0x17, 0x18, 0xff};
  m.public_files["manifests/ab.cbor"] = {10, counting(1)};
  m.public_files["delegations/c.cbor"] = {0, filled(200)};
  m.draft_files["author-drafts.json"] = {3, filled(0)};
  return m;
}

TEST(BackupManifestTest, CanonicalBytes) {
  const Bytes bytes = canonical_bytes(manifest());
  // Shorter keys come first: 7 letters, then 11, then two of 12, where the first differing byte
  // decides and a precedes p.
  EXPECT_EQ(keys_in(bytes), (std::vector<std::string>{"version", "draft_files", "author_vault", "public_files"}));
  const std::string h = hex_of(bytes);
  EXPECT_EQ(h.substr(0, 20), "a46776657273696f6e02");  // a4, "version", 2
  // The vault as an array: bytes below 24 in one byte, the others in two.
  EXPECT_NE(h.find(hex_of(canonical_cbor(text("author_vault"))) + "86" "185a" "1841" "00" "17" "1818" "18ff"),
            std::string::npos);
  // Each digest with "hash" before "size"; paths shorter first.
  EXPECT_EQ(keys_in(canonical_bytes(BackupFileDigest{})), (std::vector<std::string>{"hash", "size"}));
  EXPECT_LT(h.find(hex_of(as_bytes("manifests/ab.cbor"))), h.find(hex_of(as_bytes("delegations/c.cbor"))));
  EXPECT_EQ(from_canonical_cbor<PublisherNamespaceBackupStream>(bytes).value(), manifest());
  // No files: both maps a0, read back to the same bytes.
  PublisherNamespaceBackupStream empty;
  empty.author_vault = {1};
  const Bytes empty_bytes = canonical_bytes(empty);
  EXPECT_NE(hex_of(empty_bytes).find(hex_of(canonical_cbor(text("draft_files"))) + "a0"), std::string::npos);
  EXPECT_EQ(canonical_verdict<PublisherNamespaceBackupStream>(empty_bytes), "ok");
}

TEST(BackupManifestTest, DecoderRules) {
  // Each call builds a new tree from manifest() and edits that one, so one case's change cannot
  // reach the next.
  const auto with = [](auto edit) {
    CborValue t = tree_of(manifest());
    edit(t);
    return t;
  };
  struct Case {
    std::string message;
    std::string_view expected;
  };
  // The messages are computed while the array is built, and the loop below then compares them. A
  // repeated or unknown record field is an error here, while a repeated path inside a file map is
  // accepted, as the end of this test shows.
  const Case cases[] = {
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) { remove_entry(t, "draft_files"); })),
       "missing field `draft_files`"},
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) { set_entry(t, "note", uint(1)); })),
       "unknown field `note`, expected one of `version`, `author_vault`, `public_files`, `draft_files`"},
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) {
         // The edit goes two levels down, into one file's digest. The message names size before
         // hash, the reverse of the canonical byte order.
         set_entry(entry(entry(t, "public_files"), "manifests/ab.cbor"), "mtime", uint(1));
       })),
       "unknown field `mtime`, expected `size` or `hash`"},
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) { set_entry(t, "version", uint(70000)); })),
       "invalid value: integer `70000`, expected u16"},
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) { set_entry(t, "version", integer(-1)); })),
       "unexpected negative integer"},
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) { add_entry(t, text("version"), uint(2)); })),
       "duplicate field `version`"},
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) {
         // The digest is an array with a fixed count, so 31 elements are refused instead of being
         // padded to 32.
         set_entry(entry(entry(t, "draft_files"), "author-drafts.json"), "hash", CborValue::byte_array(Bytes(31, 0)));
       })),
       "invalid length 31, expected an array of length 32"},
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) {
         // 256 is one above the largest u8; the element's range is checked, so it is not cut down
         // to 0.
         set_entry(t, "author_vault", CborValue::array({uint(256)}));
       })),
       "invalid value: integer `256`, expected u8"},
      {decode_error<PublisherNamespaceBackupStream>(with([](CborValue& t) {
         // A path in byte-string form is refused even by the plain decoder, unlike the vault,
         // which may be read from a byte string.
         add_entry(entry(t, "public_files"), CborValue::bytes(as_bytes("x")), tree_of(BackupFileDigest{}));
       })),
       "invalid type: bytes, expected string"},
      {decode_error<PublisherNamespaceBackupStream>(CborValue::array({uint(2), uint(0), map({}), map({})})),
       "invalid type: sequence, expected map"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.message, c.expected);
  // The vault as a byte string reads the same bytes and is then refused as non-canonical;
  // version 3 reads (the import refuses it).
  const CborValue byte_string = with([](CborValue& t) { set_entry(t, "author_vault", CborValue::bytes(manifest().author_vault)); });
  EXPECT_EQ(decode_cbor<PublisherNamespaceBackupStream>(bytes_of(byte_string)).value(), manifest());
  // canonical_cbor sorts the keys first, which leaves the vault's form as the one difference from
  // the writer's bytes. bytes_of keeps the tree's entry order, which is enough for the plain
  // decoder above.
  EXPECT_EQ(canonical_verdict<PublisherNamespaceBackupStream>(canonical_cbor(byte_string)),
            "invalid protocol object: non-canonical CBOR");
  // The decoder checks that the version fits a u16, not which version it is, so a caller that
  // supports just some versions has to compare the field itself.
  EXPECT_EQ(decode_cbor<PublisherNamespaceBackupStream>(bytes_of(with([](CborValue& t) { set_entry(t, "version", uint(3)); })))
                .value()
                .version,
            3u);
  // A path given twice keeps the later digest and shortens the re-encoding.
  const CborValue twice = with([](CborValue& t) {
    add_entry(entry(t, "draft_files"), text("author-drafts.json"), tree_of(BackupFileDigest{9, filled(9)}));
  });
  EXPECT_EQ(decode_cbor<PublisherNamespaceBackupStream>(bytes_of(twice)).value().draft_files.at("author-drafts.json"),
            (BackupFileDigest{9, filled(9)}));
  EXPECT_EQ(canonical_verdict<PublisherNamespaceBackupStream>(canonical_cbor(twice)),
            "invalid protocol object: non-canonical CBOR");
}

TEST(LegacyBackupTest, ReadsEveryFormEarlierReleasesWrote) {
  // One path appears twice, first as a byte string and then as an array of integers, so a single
  // record covers both content forms and the rule for duplicates.
  const CborValue files = map({{text("manifests/a.cbor"), CborValue::bytes(hex("0102"))},
                               {text("manifests/a.cbor"), CborValue::byte_array(hex("0304"))}});
  // There is no draft_files entry: the legacy reader gives an empty map, where the streaming
  // manifest reports a missing field.
  CborValue record = map({{text("version"), uint(1)},
                          {text("author_vault"), CborValue::byte_array(hex("5a4156"))},
                          {text("public_files"), files}});
  Bytes bytes = bytes_of(record);
  bytes.push_back(0xff);  // bytes after the record are the container's, not looked at
  const PublisherNamespaceBackup legacy = decode_cbor<PublisherNamespaceBackup>(bytes).value();
  EXPECT_EQ(legacy.author_vault, hex("5a4156"));
  EXPECT_EQ(legacy.public_files.at("manifests/a.cbor"), hex("0304"));  // the later contents
  EXPECT_TRUE(legacy.draft_files.empty());
  set_entry(record, "author_vault", CborValue::bytes(hex("5a4156")));
  EXPECT_EQ(decode_cbor<PublisherNamespaceBackup>(bytes_of(record)).value().author_vault, hex("5a4156"));
  set_entry(record, "extra", CborValue::null());
  EXPECT_EQ(decode_error<PublisherNamespaceBackup>(record),
            "unknown field `extra`, expected one of `version`, `author_vault`, `public_files`, `draft_files`");
  // A record key longer than 4096 bytes is refused; a path of any length is read.
  const std::string long_name(5000, 'p');
  // With 5000 characters the key is past the limit, and the error is about its type, not about an
  // unknown field as for extra above.
  EXPECT_EQ(decode_error<PublisherNamespaceBackup>(map({{text(long_name), uint(1)}})),
            "invalid type: string, expected str or bytes");
  const CborValue long_path = map({{text("version"), uint(1)},
                                   {text("author_vault"), CborValue::bytes(Bytes{})},
                                   {text("public_files"), map({{text(long_name), CborValue::bytes(Bytes{})}})}});
  EXPECT_EQ(decode_cbor<PublisherNamespaceBackup>(bytes_of(long_path)).value().public_files.count(long_name), 1u);
}

}  // namespace
}  // namespace ruded::records
