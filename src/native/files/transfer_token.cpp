/*
 * Derives transfer tokens by hashing their parts, and turns a token handed back into a staging
 * path only after normalize_transfer_token() has accepted it.
 */
#include "native/files/transfer_token.hpp"

#include <algorithm>

#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/process_sequence.hpp"
#include "native/text/ascii.hpp"

namespace ruded::files {

std::string transfer_token_of(std::string_view label, std::uint64_t process_id, std::uint64_t sequence) {
  std::string input(label);
  // The separators keep the numbers apart: without them process 1, sequence 23 and process 12,
  // sequence 3 would hash the same text.
  input.push_back(':');
  input.append(std::to_string(process_id));
  input.push_back(':');
  input.append(std::to_string(sequence));
  return encoding::hex_encode(crypto::sha256(as_bytes(input)));
}

std::string new_transfer_token(std::string_view label) {
  return transfer_token_of(label, current_process_id(), next_process_sequence());
}

std::optional<std::string> normalize_transfer_token(std::string_view token) {
  if (token.size() != 64) return std::nullopt;
  // Lower-casing comes before the digit check, so both spellings of a token lead to one file name.
  std::string out = text::ascii_lower_case(token);
  if (!encoding::is_lower_hex64(out)) return std::nullopt;
  return out;
}

std::optional<std::filesystem::path> staging_file_path(const std::filesystem::path& directory, std::string_view token,
                                                       std::string_view suffix) {
  auto normalized = normalize_transfer_token(token);
  if (!normalized) return std::nullopt;
  return directory / (*normalized + std::string(suffix));
}

}  // namespace ruded::files
