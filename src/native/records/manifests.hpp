// The manifest payloads of signed objects: the publisher manifest (kind
// "publisher-manifest"), the comic manifest ("comic-manifest") and the chapter manifest
// ("chapter-manifest") with its page blob descriptors. Each kind forms chains ordered by
// `sequence` (from 1) and linked by `previous`, the object hash of the version before.
//
// The readers accept every form the shared rules tolerate and check no value (a version
// other than 1 decodes); the canonical reader and the signed-object checks refuse the rest.
// publishing_format.md gives the byte layouts and presence rules. Plain values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/encoding/bytes.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

struct PublisherManifest {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};     // SHA-256 of root_public_key
  Bytes32 root_public_key{};  // the signer of every publisher manifest
  std::string display_name;
  std::string author_onion;  // host name of the author's onion service
  std::uint64_t sequence = 0;
  std::optional<Bytes32> previous;  // null when absent (sequence 1)
  std::uint64_t issued_at = 0;
  std::vector<Bytes32> authorized_objects;  // left out when empty
  friend bool operator==(const PublisherManifest&, const PublisherManifest&) = default;
};
constexpr auto describe(For<PublisherManifest>) {
  using M = PublisherManifest;
  return record<M>("PublisherManifest", UnknownKeys::Refuse, field("version", &M::version),
                   field("publisher_id", &M::publisher_id), field("root_public_key", &M::root_public_key),
                   field("display_name", &M::display_name), field("author_onion", &M::author_onion),
                   field("sequence", &M::sequence), field("previous", &M::previous, null_when_absent),
                   field("issued_at", &M::issued_at),
                   field("authorized_objects", &M::authorized_objects, omit_when_empty));
}

struct ComicManifest {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};
  Bytes32 comic_id{};
  std::string title;
  std::string summary;                   // always written, also when empty
  std::string content_language = "en";   // left out when exactly "en"
  bool publisher_is_author = true;       // left out when true
  std::optional<std::string> author_name;  // left out when absent
  std::vector<Bytes32> chapter_manifests;  // object hashes of the chapter manifests
  std::uint64_t sequence = 0;
  std::optional<Bytes32> previous;        // null when absent
  std::optional<std::uint64_t> issued_at;  // left out when absent
  friend bool operator==(const ComicManifest&, const ComicManifest&) = default;
};
constexpr auto describe(For<ComicManifest>) {
  using M = ComicManifest;
  return record<M>("ComicManifest", UnknownKeys::Refuse, field("version", &M::version),
                   field("publisher_id", &M::publisher_id), field("comic_id", &M::comic_id),
                   field("title", &M::title), field("summary", &M::summary),
                   field("content_language", &M::content_language, omit_when_default("en")),
                   field("publisher_is_author", &M::publisher_is_author, omit_when_default(true)),
                   field("author_name", &M::author_name, omit_when_absent),
                   field("chapter_manifests", &M::chapter_manifests), field("sequence", &M::sequence),
                   field("previous", &M::previous, null_when_absent),
                   field("issued_at", &M::issued_at, omit_when_absent));
}

// One stored variant of one page: where its encrypted blob is and which digest names it.
struct PageBlobDescriptor {
  std::uint32_t page_index = 0;
  std::string variant;     // "original", …
  std::string media_type;  // "image/avif" in chapters this system publishes
  std::uint64_t plaintext_size = 0;
  std::uint64_t ciphertext_size = 0;
  Bytes32 blob_id{};  // SHA-256 of the stored blob
  std::vector<std::string> locators;
  friend bool operator==(const PageBlobDescriptor&, const PageBlobDescriptor&) = default;
};
constexpr auto describe(For<PageBlobDescriptor>) {
  using P = PageBlobDescriptor;
  return record<P>("PageBlobDescriptor", UnknownKeys::Refuse, field("page_index", &P::page_index),
                   field("variant", &P::variant), field("media_type", &P::media_type),
                   field("plaintext_size", &P::plaintext_size), field("ciphertext_size", &P::ciphertext_size),
                   field("blob_id", &P::blob_id), field("locators", &P::locators));
}

struct ChapterManifest {
  std::uint16_t version = 1;
  Bytes32 publisher_id{};
  Bytes32 comic_id{};
  Bytes32 chapter_id{};  // the same across revisions
  std::string title;
  std::vector<PageBlobDescriptor> pages;  // in the order the author workflow produced them
  std::optional<Bytes32> offer;           // null when absent; this system never sets it
  std::uint64_t sequence = 0;
  std::optional<Bytes32> previous;         // null when absent
  std::optional<std::uint64_t> issued_at;  // left out when absent
  friend bool operator==(const ChapterManifest&, const ChapterManifest&) = default;
};
constexpr auto describe(For<ChapterManifest>) {
  using M = ChapterManifest;
  return record<M>("ChapterManifest", UnknownKeys::Refuse, field("version", &M::version),
                   field("publisher_id", &M::publisher_id), field("comic_id", &M::comic_id),
                   field("chapter_id", &M::chapter_id), field("title", &M::title), field("pages", &M::pages),
                   field("offer", &M::offer, null_when_absent), field("sequence", &M::sequence),
                   field("previous", &M::previous, null_when_absent),
                   field("issued_at", &M::issued_at, omit_when_absent));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::PublisherManifest);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ComicManifest);
RUDED_RECORD_CODECS_EXTERN(ruded::records::PageBlobDescriptor);
RUDED_RECORD_CODECS_EXTERN(ruded::records::ChapterManifest);
