// The reader vault file as the reader role reaches it: "reader.vault" in the data directory,
// created with a new library (and its payment wallet) on first use, opened and completed
// with a payment wallet when it has none, and replaced whole through the state-file writer.
// The passphrase is the device secret. This build runs in the author role, where neither
// path is taken; the routines are complete for the reader role.
//
// Coroutines on the runtime: the file work and the Argon2id derivations run on the blocking
// pool. They take no lock of their own.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "native/async/awaitable.hpp"
#include "native/records/reader_library.hpp"

namespace ruded::app {

inline constexpr std::string_view kReaderVaultFileName = "reader.vault";

// The library of a new device: every collection empty, no payment wallet, no automatic
// spending, the default preferences.
[[nodiscard]] records::ReaderLibrary new_reader_vault();

// "Use a passphrase of at least 12 characters." below 12 bytes (before touching any file);
// creates the data directory; opens "reader.vault" ("The reader passphrase is incorrect."
// when it does not open) or starts from new_reader_vault(); adds a payment wallet when there
// is none; holds both cache limits to their bounds ("invalid protocol object: cache limit is
// outside the native resource bounds", or "seed cache limit …"; nothing written then); and
// stores the library when it had no wallet before. Other failures give their own text.
[[nodiscard]] async::awaitable<std::expected<records::ReaderLibrary, std::string>> open_reader_vault(
    std::filesystem::path data_directory, std::string_view passphrase);

// Seals the library (fresh salt and nonce, version 2) and replaces "reader.vault".
[[nodiscard]] async::awaitable<std::expected<void, std::string>> save_reader_vault(
    std::filesystem::path data_directory, std::string_view passphrase, const records::ReaderLibrary& library);

}  // namespace ruded::app
