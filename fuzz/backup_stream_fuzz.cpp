// Any bytes as the decrypted plaintext of a publisher backup stream, through every check
// behind the stream's authentication: the manifest's decoding and limits, the extraction into
// a restore directory, the end of the plaintext, the draft files, the vault copy (opened by a
// fixed test vault instead of the passphrase's Argon2id derivation) and the public objects.
// No crash and no undefined behaviour; a restore directory is left only by a success.
//
// Input: one mode byte, then the plaintext: N (4 bytes, big-endian), the manifest (N bytes),
// the files. With the mode's low bit set, each manifest entry's size and SHA-256 are first
// made those of the bytes that follow for it, so mutated files get past their digests and on
// to the draft and object checks. The staged size is always the stream length of the
// plaintext, as the import finds it for a backup that was not cut short.
//
// RUDED_FUZZ_WRITE_SEEDS=<dir> writes a few valid inputs into <dir> (signed by the fixed
// key) and exits: how fuzz/corpus/backup_stream_fuzz was made.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "native/author/drafts.hpp"
#include "native/author/staged_pages.hpp"
#include "native/backup/backup_limits.hpp"
#include "native/backup/backup_reader.hpp"
#include "native/backup/draft_checks.hpp"
#include "native/crypto/sha256.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/io/byte_stream.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/records/canonical.hpp"
#include "native/v1/signed_object.hpp"
#include "native/vault/vault_stream.hpp"

using namespace ruded;
namespace fs = std::filesystem;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

Bytes32 filled(std::uint8_t byte) {
  Bytes32 value{};
  value.fill(byte);
  return value;
}

// The vault every backup is "opened" to: a fixed root secret.
author::AuthorVault fixed_vault() {
  author::AuthorVault vault;
  vault.payment_verifier = payment::free_rail();
  vault.payload.root_secret = crypto::SecretKey32(filled(0x11));
  return vault;
}

const fs::path& data_dir() {
  static const fs::path dir = [] {
    std::string pattern = (fs::temp_directory_path() / "ruded-backup-fuzz-XXXXXX").string();
    check(::mkdtemp(pattern.data()) != nullptr);
    return fs::path(pattern);
  }();
  return dir;
}

std::uint32_t big_endian32(ByteView bytes) {
  return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) | (std::uint32_t{bytes[2]} << 8) |
         std::uint32_t{bytes[3]};
}

void append_big_endian32(Bytes& out, std::uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
}

// Sizes and digests made those of the bytes that follow, in stream order (public files,
// then draft files, each map in its own order); nullopt when the manifest does not decode.
std::optional<Bytes> fixed_up(ByteView manifest_bytes, ByteView files) {
  auto manifest = records::from_canonical_cbor<records::PublisherNamespaceBackupStream>(manifest_bytes);
  if (!manifest) return std::nullopt;
  std::size_t at = 0;
  for (auto* map : {&manifest->public_files, &manifest->draft_files}) {
    for (auto& [path, digest] : *map) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(digest.size, files.size() - at));
      const ByteView piece = files.subspan(at, size);
      digest = records::BackupFileDigest{size, crypto::sha256(piece)};
      at += size;
    }
  }
  auto encoded = records::to_canonical_cbor(*manifest);
  if (!encoded || encoded->size() > UINT32_MAX) return std::nullopt;
  Bytes plaintext;
  append_big_endian32(plaintext, static_cast<std::uint32_t>(encoded->size()));
  plaintext.insert(plaintext.end(), encoded->begin(), encoded->end());
  plaintext.insert(plaintext.end(), files.begin(), files.end());
  return plaintext;
}

// The stages' answer for the plaintext: empty for a restore (whose directory is then removed),
// else the failure's text; nullopt when the stream reader would refuse it before the stages.
std::optional<std::string> read_plaintext(ByteView plaintext) {
  if (plaintext.size() < 4) return std::nullopt;
  const std::uint64_t n = big_endian32(plaintext);
  if (n == 0 || n > backup::kMaxManifestBytes || n > plaintext.size() - 4) return std::nullopt;
  const ByteView manifest = plaintext.subspan(4, static_cast<std::size_t>(n));
  io::MemorySource rest(plaintext.subspan(4 + static_cast<std::size_t>(n)));
  const auto staged_size = vault::vault_stream_length(plaintext.size());
  check(staged_size.has_value());
  const backup::AuthorVaultOpener open = [](ByteView) -> Result<author::AuthorVault> { return fixed_vault(); };
  auto read = backup::read_backup_plaintext(manifest, rest, data_dir(), *staged_size, open);
  std::string answer;
  if (read) {
    check(read->restore_dir.parent_path() == data_dir());
    std::error_code ignored;
    fs::remove_all(read->restore_dir, ignored);
  } else {
    answer = std::move(read.error());
    check(!answer.empty());
  }
  // Nothing but restore directories is ever made, and a failure removes its own.
  check(fs::is_empty(data_dir()));
  return answer;
}

// ---- seeds -------------------------------------------------------------------------------

template <class P>
std::pair<std::string, Bytes> signed_file(std::string_view directory, std::string_view kind, P payload) {
  const author::AuthorVault vault = fixed_vault();
  auto object = v1::SignedObject<P>::sign(vault.payload.root_secret.view(), kind, std::move(payload));
  check(object.has_value());
  auto hash = records::object_hash(*object);
  auto bytes = records::to_canonical_cbor(*object);
  check(hash && bytes);
  return {std::string(directory) + "/" + manifests::manifest_file_name(*hash), std::move(*bytes)};
}

Bytes seed(const std::map<std::string, Bytes>& public_files, const std::map<std::string, Bytes>& draft_files) {
  records::PublisherNamespaceBackupStream manifest;
  manifest.version = backup::kStreamManifestVersion;
  manifest.author_vault = Bytes(64, 0x5a);  // any bytes: the fixed opener ignores them
  for (const auto& [path, bytes] : public_files) manifest.public_files[path] = {bytes.size(), crypto::sha256(bytes)};
  for (const auto& [path, bytes] : draft_files) manifest.draft_files[path] = {bytes.size(), crypto::sha256(bytes)};
  auto encoded = records::to_canonical_cbor(manifest);
  check(encoded.has_value());
  Bytes input{0};  // mode 0: the digests as written
  append_big_endian32(input, static_cast<std::uint32_t>(encoded->size()));
  input.insert(input.end(), encoded->begin(), encoded->end());
  for (const auto* files : {&public_files, &draft_files}) {
    for (const auto& [path, bytes] : *files) input.insert(input.end(), bytes.begin(), bytes.end());
  }
  return input;
}

void write_seeds(const fs::path& dir) {
  const author::AuthorVault vault = fixed_vault();
  const Bytes32 root_key = identity::vault_root_public_key(vault.payload);
  const Bytes32 publisher_id = identity::vault_publisher_id(vault.payload);

  records::PublisherManifest publisher;
  publisher.publisher_id = publisher_id;
  publisher.root_public_key = root_key;
  publisher.display_name = "Harbour Press";
  publisher.author_onion = std::string(56, 'a') + ".onion";
  publisher.sequence = 1;
  publisher.issued_at = 1'700'000'000;
  records::ChapterManifest chapter;
  chapter.publisher_id = publisher_id;
  chapter.comic_id = filled(0xc0);
  chapter.chapter_id = filled(0xc1);
  chapter.title = "Chapter 1";
  chapter.sequence = 1;
  chapter.issued_at = 1'700'000'000;
  std::map<std::string, Bytes> objects{
      signed_file(manifests::kPublisherManifestDir, v1::kPublisherManifestKind, publisher),
      signed_file(manifests::kChapterManifestDir, v1::kChapterManifestKind, chapter)};

  auto page = author::make_staged_page_file(5, as_bytes(std::string_view("AVIF page")));
  check(page.has_value());
  author::AuthorDraft draft;
  draft.id = "draft-1";
  draft.comic_title = "Night Ferry";
  draft.chapter_title = "Departure";
  draft.access_rail = "paid";
  draft.amount_minor = "100";
  draft.staged_pages = {page->token};
  draft.page_count = 1;
  const std::string drafts = author::serialize_author_drafts(std::vector{draft});
  std::map<std::string, Bytes> draft_files{{std::string(author::kDraftsFileName), Bytes(drafts.begin(), drafts.end())},
                                           {backup::staged_page_entry(page->token), page->contents}};

  const std::pair<const char*, Bytes> seeds[] = {
      {"objects-and-drafts", seed(objects, draft_files)},
      {"objects-only", seed(objects, {})},
      {"empty-namespace", seed({}, {})},
  };
  for (const auto& [name, bytes] : seeds) {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    check(out.good());
    // A seed must pass, or the corpus would start the fuzzer outside the checks it is for.
    const auto answer = read_plaintext(ByteView(bytes).subspan(1));
    if (!answer || !answer->empty()) std::fprintf(stderr, "seed %s: %s\n", name, answer.value_or("refused").c_str());
    check(answer && answer->empty());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  if (const char* dir = std::getenv("RUDED_FUZZ_WRITE_SEEDS")) {
    write_seeds(dir);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const ByteView plaintext(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    (void)read_plaintext(plaintext);
    return 0;
  }
  if (plaintext.size() < 4) return 0;
  const std::uint64_t n = big_endian32(plaintext);
  if (n == 0 || n > backup::kMaxManifestBytes || n > plaintext.size() - 4) return 0;
  if (auto fixed = fixed_up(plaintext.subspan(4, static_cast<std::size_t>(n)),
                            plaintext.subspan(4 + static_cast<std::size_t>(n)))) {
    (void)read_plaintext(*fixed);
  }
  return 0;
}
