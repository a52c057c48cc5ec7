// The sixty commands of the pages, one type each: its exact name, how it runs (inline in
// the dispatcher on the main thread, or as a task on the command runtime), its decoded
// arguments (`Args`) and their decoding order (`kParams`: the device secret first, then the
// JSON arguments under their camelCase keys). A body receives `Args` by value; the managed
// states it needs it takes from the App handle itself. Every secret argument is a
// crypto::SecureString. A command whose result holds a secret names `Result`
// (SecretCommandResult); every other body answers a CommandResult.
//
// Each type mirrors one row of the command table: names, keys, types and their order are
// the contract with the pages and are kept exactly. A feature that owns its contract
// (app/<feature>/<feature>_contract.hpp) declares its commands there, beside the records
// they take and return; this file lists all sixty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/commands/argument_decoding.hpp"
#include "app/data_plane/data_plane_contract.hpp"
#include "app/delegations/delegations_contract.hpp"
#include "app/publishing/publishing_contract.hpp"
#include "app/sharing/sharing_contract.hpp"
#include "app/wallet/wallet_contract.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app::commands {

template <class... Commands>
struct CommandList {
  static constexpr std::size_t kSize = sizeof...(Commands);
};

// --- Application shell ---

struct StatNativeFile {
  static constexpr std::string_view kName = "stat_native_file";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string path;
  };
  static constexpr auto kParams = std::make_tuple(arg("path", &Args::path));
};

struct BeginNativeFileRead {
  static constexpr std::string_view kName = "begin_native_file_read";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string path;
    std::uint64_t expected_size = 0;
  };
  static constexpr auto kParams = std::make_tuple(arg("path", &Args::path), arg("expectedSize", &Args::expected_size));
};

struct ReadNativeFileChunk {
  static constexpr std::string_view kName = "read_native_file_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string read_token;
    std::uint64_t offset = 0;
  };
  static constexpr auto kParams = std::make_tuple(arg("readToken", &Args::read_token), arg("offset", &Args::offset));
};

struct DiscardNativeFileRead {
  static constexpr std::string_view kName = "discard_native_file_read";
  static constexpr Runs kRuns = Runs::Inline;
  struct Args {
    std::string read_token;
  };
  static constexpr auto kParams = std::make_tuple(arg("readToken", &Args::read_token));
};

struct V1ContractInfo {
  static constexpr std::string_view kName = "v1_contract_info";
  static constexpr Runs kRuns = Runs::Inline;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct PublisherBackupLimit {
  static constexpr std::string_view kName = "publisher_backup_limit";
  static constexpr Runs kRuns = Runs::Inline;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

// --- Vaults, identity and backups ---

struct DeviceVaultStatus {
  static constexpr std::string_view kName = "device_vault_status";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct PrepareDeviceVault {
  static constexpr std::string_view kName = "prepare_device_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct UnlockDeviceVault {
  static constexpr std::string_view kName = "unlock_device_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct MigrateDeviceVault {
  static constexpr std::string_view kName = "migrate_device_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the existing vault's, typed on the page
  };
  static constexpr auto kParams = std::make_tuple(arg("passphrase", &Args::passphrase));
};

struct ProtectDeviceVault {
  static constexpr std::string_view kName = "protect_device_vault";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct CreatePublisher {
  static constexpr std::string_view kName = "create_publisher";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
  };
  static constexpr auto kParams = std::make_tuple(device_secret(&Args::passphrase));
};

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

// --- Updater ---

struct CheckForUpdate {
  static constexpr std::string_view kName = "check_for_update";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    bool manual = false;
  };
  static constexpr auto kParams = std::make_tuple(arg("manual", &Args::manual));
};

struct DownloadUpdate {
  static constexpr std::string_view kName = "download_update";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct SkipUpdate {
  static constexpr std::string_view kName = "skip_update";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string version;
  };
  static constexpr auto kParams = std::make_tuple(arg("version", &Args::version));
};

struct ApplyUpdate {
  static constexpr std::string_view kName = "apply_update";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

using AllCommands = CommandList<
    StatNativeFile, BeginNativeFileRead, ReadNativeFileChunk, DiscardNativeFileRead, V1ContractInfo,
    PublisherBackupLimit, DeviceVaultStatus, PrepareDeviceVault, UnlockDeviceVault, MigrateDeviceVault,
    ProtectDeviceVault, CreatePublisher, ExportPublisherVault, SavePublisherVaultExport, LoadPublisherVaultExportChunk,
    DiscardPublisherVaultExport, BeginPublisherVaultImport, StagePublisherVaultChunk, ImportPublisherVault,
    DiscardPublisherVaultImport, CreateDelegation, ListDelegations, RevokeDelegation, AuthorChapterCount, AuthorDrafts,
    SaveAuthorDraft, DeleteAuthorDraft, AuthorComicSummaries, UpdateAuthorStory, BeginChapterPageImport,
    StageChapterPageChunk, StageChapterPage, DiscardChapterPageImport, LoadStagedChapterPageChunk,
    DiscardStagedChapterPages, PublishChapter, PrepareAuthorChapterPreview, LoadAuthorPreviewPageChunk,
    StopAuthorChapterPreview, AuthorGiftState, PrepareAuthorGift, ConfirmAuthorGift, AppStatus, StartAuthorService,
    StopAuthorService, AnnounceDiscovery, GeneratePublisherQr, StartDataPlane, StopDataPlane, DataPlaneStatus,
    AuthorWalletState, AuthorWalletHistory, PrepareAuthorWalletSend, ConfirmAuthorWalletSend, WalletTransactionStatus,
    GenerateWalletReceiveQr, CheckForUpdate, DownloadUpdate, SkipUpdate, ApplyUpdate>;
static_assert(AllCommands::kSize == 60);

}  // namespace ruded::app::commands
