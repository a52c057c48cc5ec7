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

#include "app/backup/backup_contract.hpp"
#include "app/commands/argument_decoding.hpp"
#include "app/data_plane/data_plane_contract.hpp"
#include "app/delegations/delegations_contract.hpp"
#include "app/device_vault/device_vault_contract.hpp"
#include "app/publishing/publishing_contract.hpp"
#include "app/sharing/sharing_contract.hpp"
#include "app/shell/shell_contract.hpp"
#include "app/updater/updater_contract.hpp"
#include "app/vaults/vaults_contract.hpp"
#include "app/wallet/wallet_contract.hpp"
#include "native/crypto/secure_buffer.hpp"

namespace ruded::app::commands {

template <class... Commands>
struct CommandList {
  static constexpr std::size_t kSize = sizeof...(Commands);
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
