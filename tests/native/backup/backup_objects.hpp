// Namespace files for the backup tests: signed objects of a TestPublisher as (relative path,
// canonical bytes), the path named by the object hash as the system stores them.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "native/encoding/hex.hpp"
#include "native/manifests/manifest_files.hpp"
#include "support/test_publisher.hpp"

namespace ruded::testing {

struct NamespaceFile {
  std::string path;
  Bytes bytes;
};

// Path and bytes come from the same object, so a test that alters an object gets a matching name
// for it by calling this again.
template <class P>
NamespaceFile namespace_file(std::string_view directory, const v1::SignedObject<P>& object) {
  return {std::string(directory) + "/" + manifests::manifest_file_name(hash_of(object)), canonical_bytes(object)};
}

// Equal arguments give an equal payload. The chapter number fills the chapter id and the title, so
// different numbers give different objects, while the comic id is the one comic_file uses.
inline records::ChapterManifest chapter_payload(const Bytes32& publisher_id, std::uint8_t chapter) {
  records::ChapterManifest m;
  m.publisher_id = publisher_id;
  m.comic_id = filled(0xc0);
  m.chapter_id = filled(chapter);
  // to_string takes the std::uint8_t as an integer, so 3 gives "Chapter 3".
  m.title = "Chapter " + std::to_string(chapter);
  m.sequence = 1;
  m.issued_at = 1'700'000'000;
  return m;
}

// The publisher's objects signed by `signer` (the root key unless given).
inline NamespaceFile chapter_file(const TestPublisher& publisher, std::uint8_t chapter, const TestKey* signer = nullptr) {
  // Only the key changes with `signer`: the payload still names `publisher`, which is how a test
  // gets a chapter signed by a delegate.
  const TestKey& key = signer ? *signer : publisher.root();
  return namespace_file(manifests::kChapterManifestDir,
                        sign_with(key, v1::kChapterManifestKind, chapter_payload(publisher.publisher_id(), chapter)));
}
inline NamespaceFile comic_file(const TestPublisher& publisher, std::uint64_t sequence, const TestKey* signer = nullptr) {
  const TestKey& key = signer ? *signer : publisher.root();
  return namespace_file(manifests::kComicManifestDir,
                        sign_with(key, v1::kComicManifestKind,
                                  publisher.comic_payload(filled(0xc0), sequence, std::nullopt, 1'700'000'000)));
}
inline NamespaceFile publisher_manifest_file(const TestPublisher& publisher, const TestKey* signer = nullptr) {
  const TestKey& key = signer ? *signer : publisher.root();
  return namespace_file(manifests::kPublisherManifestDir,
                        sign_with(key, v1::kPublisherManifestKind, publisher.publisher_payload(1, std::nullopt)));
}
// `id` tells delegations of one publisher apart, so a test that needs a second one passes another
// value than the default 1.
inline NamespaceFile delegation_file(const TestPublisher& publisher, const Bytes32& delegate,
                                     std::vector<records::Capability> capabilities, std::uint8_t id = 1) {
  return namespace_file(manifests::kDelegationDir,
                        publisher.delegation(delegate, std::move(capabilities), 1'600'000'000, 1'600'086'400, id));
}
// `target` is the hash of the object to revoke, such as that of a delegation's canonical bytes.
inline NamespaceFile revocation_file(const TestPublisher& publisher, const Bytes32& target) {
  return namespace_file(manifests::kRevocationDir, publisher.revocation(target, 1'600'000'000));
}

// The map is sorted by path, and of two files with the same path the later one stays.
inline std::map<std::string, Bytes> as_map(std::initializer_list<NamespaceFile> files) {
  std::map<std::string, Bytes> out;
  for (const NamespaceFile& f : files) out[f.path] = f.bytes;
  return out;
}

}  // namespace ruded::testing
