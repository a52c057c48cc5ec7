// The publisher backup's contract with the pages: the export, its save, chunked read and
// discard, and the import's begin, chunks, restore and discard (name, how each runs, its
// decoded arguments and their order), with what they answer:
//
//   export_publisher_vault              PublisherVaultExport (see below), with the chapters
//                                       whose pages the backup leaves behind
//   save_publisher_vault_export         whether the file was saved, a boolean
//   load_publisher_vault_export_chunk   FileChunk (app/files/file_chunk.hpp)
//   discard_publisher_vault_export      null
//   begin_publisher_vault_import        the import token, a string
//   stage_publisher_vault_chunk         the staged length, a number
//   import_publisher_vault              PublisherIdentityView (vaults_contract.hpp), with the
//                                       restored publisher's name
//   discard_publisher_vault_import      null
//
// The bodies are registered by backup_commands.cpp. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/argument_decoding.hpp"
#include "app/vaults/vaults_contract.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app::contract {

// A published chapter some page of which no hosted store holds: a backup carries its signed
// manifest and never its page blobs, so a restore elsewhere brings it without its pages.
struct LocalOnlyChapter {
  std::string chapter_id;
  std::string comic_title;
  std::string title;
  std::uint64_t chapter_number = 0;  // its place in the comic's newest manifest, from 1
  friend bool operator==(const LocalOnlyChapter&, const LocalOnlyChapter&) = default;
};
constexpr auto describe(For<LocalOnlyChapter>) {
  using R = LocalOnlyChapter;
  return record<R>("LocalOnlyChapter", UnknownKeys::Refuse, field("chapterId", &R::chapter_id),
                   field("comicTitle", &R::comic_title), field("title", &R::title),
                   field("chapterNumber", &R::chapter_number));
}

// The recovery key is a secret shown to the user once: it is held in a wiping string and
// the record is written only by serialize_publisher_vault_export, into a wiping string.
struct PublisherVaultExport {
  std::string export_token;
  std::uint64_t size = 0;
  crypto::SecureString recovery_key;
  std::vector<LocalOnlyChapter> local_only_chapters;  // by comic, then chapter number
};
// {"exportToken":…,"size":…,"recoveryKey":…,"localOnlyChapters":[…]}; no partial copy of the
// key is left behind.
[[nodiscard]] crypto::SecureString serialize_publisher_vault_export(const PublisherVaultExport& result);

}  // namespace ruded::app::contract

namespace ruded::app::commands {

struct ExportPublisherVault {
  static constexpr std::string_view kName = "export_publisher_vault";
  static constexpr Runs kRuns = Runs::Task;
  using Result = SecretCommandResult;  // it carries the recovery key
  struct Args {
    crypto::SecureString passphrase;  // the device secret
  };
  static constexpr auto kParams = std::make_tuple(device_secret(&Args::passphrase));
};

struct SavePublisherVaultExport {
  static constexpr std::string_view kName = "save_publisher_vault_export";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string export_token;
    std::string file_name;
  };
  static constexpr auto kParams =
      std::make_tuple(arg("exportToken", &Args::export_token), arg("fileName", &Args::file_name));
};

struct LoadPublisherVaultExportChunk {
  static constexpr std::string_view kName = "load_publisher_vault_export_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string export_token;
    std::uint64_t offset = 0;
  };
  static constexpr auto kParams =
      std::make_tuple(arg("exportToken", &Args::export_token), arg("offset", &Args::offset));
};

struct DiscardPublisherVaultExport {
  static constexpr std::string_view kName = "discard_publisher_vault_export";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string export_token;
  };
  static constexpr auto kParams = std::make_tuple(arg("exportToken", &Args::export_token));
};

struct BeginPublisherVaultImport {
  static constexpr std::string_view kName = "begin_publisher_vault_import";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct StagePublisherVaultChunk {
  static constexpr std::string_view kName = "stage_publisher_vault_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string import_token;
    std::string chunk_base64;
  };
  static constexpr auto kParams =
      std::make_tuple(arg("importToken", &Args::import_token), arg("chunkBase64", &Args::chunk_base64));
};

struct ImportPublisherVault {
  static constexpr std::string_view kName = "import_publisher_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the backup's, typed on the page
    std::string import_token;
  };
  static constexpr auto kParams =
      std::make_tuple(arg("passphrase", &Args::passphrase), arg("importToken", &Args::import_token));
};

struct DiscardPublisherVaultImport {
  static constexpr std::string_view kName = "discard_publisher_vault_import";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string import_token;
  };
  static constexpr auto kParams = std::make_tuple(arg("importToken", &Args::import_token));
};

}  // namespace ruded::app::commands

RUDED_RECORD_JSON_CODECS_EXTERN(ruded::app::contract::LocalOnlyChapter);
