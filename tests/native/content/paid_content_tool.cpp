// Test helper: runs this system's paid-content cryptography on arguments given as hex and
// prints JSON, so independent implementations (npm's @hpke packages, python3-nacl) can check
// what it makes and hand it what they made.
//
//   seal-chapter-key <recipient public key> <aad>
//       -> {"chapterKey", "encapsulatedKey", "ciphertext"}   (a fresh random chapter key)
//   open-chapter-key <recipient secret key> <encapsulated key> <ciphertext> <aad>
//       -> {"chapterKey"}
//
// Exit status 0 on success, 1 with the error's display text on stderr, 2 on bad usage.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "native/content/chapter_key_envelope.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/hex.hpp"

namespace {

using ruded::Bytes;
using ruded::encoding::hex_decode;
using ruded::encoding::hex_encode;

int usage() {
  std::cerr << "usage: paid_content_tool seal-chapter-key <pk> <aad> | "
               "open-chapter-key <sk> <enc> <ct> <aad>   (all hex)\n";
  return 2;
}

int failure(const ruded::NativeError& error) {
  std::cerr << error.display() << '\n';
  return 1;
}

std::optional<Bytes> hex_argument(std::string_view text) { return hex_decode(text); }

int seal_chapter_key(const Bytes& public_key, const Bytes& aad) {
  ruded::crypto::SecretKey32 chapter_key;
  if (auto ok = ruded::crypto::random_bytes(chapter_key.span()); !ok) return failure(ok.error());
  auto sealed = ruded::content::seal_chapter_key_envelope(public_key, chapter_key.view(), aad);
  if (!sealed) return failure(sealed.error());
  std::cout << nlohmann::json{{"chapterKey", hex_encode(chapter_key.view())},
                              {"encapsulatedKey", hex_encode(sealed->encapsulated_key)},
                              {"ciphertext", hex_encode(sealed->ciphertext)}}
                   .dump()
            << '\n';
  return 0;
}

int open_chapter_key(const Bytes& secret_key, const Bytes& enc, const Bytes& ciphertext, const Bytes& aad) {
  if (secret_key.size() != 32) return usage();
  const ruded::crypto::SecretKey32 key(std::span<const std::uint8_t, 32>(secret_key.data(), 32));
  auto opened = ruded::content::open_chapter_key_envelope(key, enc, ciphertext, aad);
  if (!opened) return failure(opened.error());
  std::cout << nlohmann::json{{"chapterKey", hex_encode(opened->view())}}.dump() << '\n';
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  std::vector<Bytes> hex_args;
  for (std::size_t i = 1; i < args.size(); ++i) {
    auto bytes = hex_argument(args[i]);
    if (!bytes) return usage();
    hex_args.push_back(std::move(*bytes));
  }
  if (args[0] == "seal-chapter-key" && hex_args.size() == 2) return seal_chapter_key(hex_args[0], hex_args[1]);
  if (args[0] == "open-chapter-key" && hex_args.size() == 4) {
    return open_chapter_key(hex_args[0], hex_args[1], hex_args[2], hex_args[3]);
  }
  return usage();
}
