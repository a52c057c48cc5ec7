// Test helper: runs this system's paid-content cryptography on arguments given as hex (and
// files) and prints JSON, so independent implementations (npm's @hpke packages, python3-nacl
// with python3-cryptography and python3-cbor2) can check what it makes and hand it what
// they made.
//
//   seal-chapter-key <recipient public key> <aad>
//       -> {"chapterKey", "encapsulatedKey", "ciphertext"}   (a fresh random chapter key)
//   open-chapter-key <recipient secret key> <encapsulated key> <ciphertext> <aad>
//       -> {"chapterKey"}
//   encrypt-page <chapter key> <publisher id> <comic id> <chapter id> <page index> <variant>
//                <page file> <blob file>
//       -> {"blobId", "aad"}   (the blob is written to <blob file>)
//   decrypt-page <chapter key> <publisher id> <comic id> <chapter id> <page index> <variant>
//                <blob id> <blob file> <page file>
//       -> {}   (the page is written to <page file>)
//
// <page index> is decimal, <variant> plain text, every other value hex. Exit status 0 on
// success, 1 with the error's display text on stderr, 2 on bad usage or unreadable files.
#include <charconv>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/content/chapter_key_envelope.hpp"
#include "native/content/paid_page.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/hex.hpp"

namespace {

using ruded::Bytes;
using ruded::Bytes32;
using ruded::encoding::hex_decode;
using ruded::encoding::hex_encode;

struct UsageError {};

int usage() {
  std::cerr << "usage: paid_content_tool seal-chapter-key|open-chapter-key|encrypt-page|decrypt-page ...\n";
  return 2;
}

int failure(const ruded::NativeError& error) {
  std::cerr << error.display() << '\n';
  return 1;
}

Bytes hex(std::string_view text) {
  auto bytes = hex_decode(text);
  if (!bytes) throw UsageError{};
  return *bytes;
}

Bytes32 hex32(std::string_view text) {
  const Bytes bytes = hex(text);
  if (bytes.size() != 32) throw UsageError{};
  Bytes32 out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

ruded::crypto::SecretKey32 secret32(std::string_view text) {
  Bytes32 bytes = hex32(text);
  ruded::crypto::SecretKey32 key(bytes);
  ruded::crypto::wipe(bytes);
  return key;
}

std::uint32_t decimal32(std::string_view text) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) throw UsageError{};
  return value;
}

Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw UsageError{};
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw UsageError{};
}

// Arguments 2 to 6 of the page commands.
ruded::content::PaidPageHeader page_header(const std::vector<std::string_view>& args) {
  return {.variant = std::string(args[6]),
          .publisher_id = hex32(args[2]),
          .comic_id = hex32(args[3]),
          .chapter_id = hex32(args[4]),
          .page_index = decimal32(args[5])};
}

int run(const std::vector<std::string_view>& args) {
  const std::string_view command = args.empty() ? std::string_view{} : args[0];
  if (command == "seal-chapter-key" && args.size() == 3) {
    ruded::crypto::SecretKey32 chapter_key;
    if (auto ok = ruded::crypto::random_bytes(chapter_key.span()); !ok) return failure(ok.error());
    auto sealed = ruded::content::seal_chapter_key_envelope(hex(args[1]), chapter_key.view(), hex(args[2]));
    if (!sealed) return failure(sealed.error());
    std::cout << nlohmann::json{{"chapterKey", hex_encode(chapter_key.view())},
                                {"encapsulatedKey", hex_encode(sealed->encapsulated_key)},
                                {"ciphertext", hex_encode(sealed->ciphertext)}}
                     .dump()
              << '\n';
    return 0;
  }
  if (command == "open-chapter-key" && args.size() == 5) {
    auto opened =
        ruded::content::open_chapter_key_envelope(secret32(args[1]), hex(args[2]), hex(args[3]), hex(args[4]));
    if (!opened) return failure(opened.error());
    std::cout << nlohmann::json{{"chapterKey", hex_encode(opened->view())}}.dump() << '\n';
    return 0;
  }
  if (command == "encrypt-page" && args.size() == 9) {
    const auto chapter_key = secret32(args[1]);
    const auto header = page_header(args);
    auto aad = ruded::content::encode_paid_page_aad(header);
    if (!aad) return failure(aad.error());
    auto encrypted = ruded::content::encrypt_paid_page(chapter_key.view(), header, read_file(std::string(args[7])));
    if (!encrypted) return failure(encrypted.error());
    write_file(std::string(args[8]), encrypted->blob);
    std::cout << nlohmann::json{{"blobId", hex_encode(encrypted->blob_id)}, {"aad", hex_encode(*aad)}}.dump() << '\n';
    return 0;
  }
  if (command == "decrypt-page" && args.size() == 10) {
    const auto chapter_key = secret32(args[1]);
    auto page = ruded::content::decrypt_paid_page(chapter_key.view(), page_header(args), hex32(args[7]),
                                                  read_file(std::string(args[8])));
    if (!page) return failure(page.error());
    write_file(std::string(args[9]), *page);
    std::cout << "{}\n";
    return 0;
  }
  return usage();
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string_view>(argv + 1, argv + argc));
  } catch (const UsageError&) {
    return usage();
  }
}
