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
#include "app/sharing/sharing_contract.hpp"
#include "app/shell/shell_contract.hpp"
#include "app/updater/updater_contract.hpp"
#include "app/vaults/vaults_contract.hpp"
#include "app/wallet/wallet_contract.hpp"
#include "native/author/author_draft.hpp"
#include "native/crypto/secure_buffer.hpp"
#include "native/records/ipc/arguments.hpp"

namespace ruded::app::commands {

template <class... Commands>
struct CommandList {
  static constexpr std::size_t kSize = sizeof...(Commands);
};

// --- Publishing commands ---

struct AuthorChapterCount {
  static constexpr std::string_view kName = "author_chapter_count";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct AuthorDrafts {
  static constexpr std::string_view kName = "author_drafts";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct SaveAuthorDraft {
  static constexpr std::string_view kName = "save_author_draft";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    author::AuthorDraft draft;
  };
  static constexpr auto kParams = std::make_tuple(arg("draft", &Args::draft));
};

struct DeleteAuthorDraft {
  static constexpr std::string_view kName = "delete_author_draft";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string draft_id;
  };
  static constexpr auto kParams = std::make_tuple(arg("draftId", &Args::draft_id));
};

struct AuthorComicSummaries {
  static constexpr std::string_view kName = "author_comic_summaries";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
  };
  static constexpr auto kParams = std::make_tuple(device_secret(&Args::passphrase));
};

struct UpdateAuthorStory {
  static constexpr std::string_view kName = "update_author_story";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string story_id;
    std::string comic_title;
    std::string comic_summary;
    std::string content_language;
    bool publisher_is_author = false;
    std::string author_name;
  };
  static constexpr auto kParams = std::make_tuple(
      device_secret(&Args::passphrase), arg("storyId", &Args::story_id), arg("comicTitle", &Args::comic_title),
      arg("comicSummary", &Args::comic_summary), arg("contentLanguage", &Args::content_language),
      arg("publisherIsAuthor", &Args::publisher_is_author), arg("authorName", &Args::author_name));
};

struct BeginChapterPageImport {
  static constexpr std::string_view kName = "begin_chapter_page_import";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct StageChapterPageChunk {
  static constexpr std::string_view kName = "stage_chapter_page_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string import_token;
    // The Base64 text of "chunkBase64", or the chunk's bytes when the call carries them.
    ChunkArgument chunk;
  };
  static constexpr auto kParams =
      std::make_tuple(arg("importToken", &Args::import_token), chunk_arg("chunkBase64", &Args::chunk));
};

struct StageChapterPage {
  static constexpr std::string_view kName = "stage_chapter_page";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string import_token;
  };
  static constexpr auto kParams = std::make_tuple(arg("importToken", &Args::import_token));
};

struct DiscardChapterPageImport {
  static constexpr std::string_view kName = "discard_chapter_page_import";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string import_token;
  };
  static constexpr auto kParams = std::make_tuple(arg("importToken", &Args::import_token));
};

struct LoadStagedChapterPageChunk {
  static constexpr std::string_view kName = "load_staged_chapter_page_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::string token;
    std::uint64_t offset = 0;
  };
  static constexpr auto kParams = std::make_tuple(arg("token", &Args::token), arg("offset", &Args::offset));
};

struct DiscardStagedChapterPages {
  static constexpr std::string_view kName = "discard_staged_chapter_pages";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::vector<std::string> staged_pages;
  };
  static constexpr auto kParams = std::make_tuple(arg("stagedPages", &Args::staged_pages));
};

struct PublishChapter {
  static constexpr std::string_view kName = "publish_chapter";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string story_id;
    std::string comic_title;
    std::string comic_summary;
    std::string content_language;
    bool publisher_is_author = false;
    std::string author_name;
    std::string chapter_title;
    std::uint64_t chapter_number = 0;
    std::vector<std::string> staged_pages;
    std::string hosted_storage_url;
    crypto::SecureString hosted_storage_token;  // write credentials of the author's storage
    std::string backup_presign_url;
    crypto::SecureString backup_presign_token;
    std::optional<records::ipc::ServicePaymentInput> payment;
    std::optional<records::ipc::DiscoveryInput> discovery;
  };
  static constexpr auto kParams = std::make_tuple(
      device_secret(&Args::passphrase), arg("storyId", &Args::story_id), arg("comicTitle", &Args::comic_title),
      arg("comicSummary", &Args::comic_summary), arg("contentLanguage", &Args::content_language),
      arg("publisherIsAuthor", &Args::publisher_is_author), arg("authorName", &Args::author_name),
      arg("chapterTitle", &Args::chapter_title), arg("chapterNumber", &Args::chapter_number),
      arg("stagedPages", &Args::staged_pages), arg("hostedStorageUrl", &Args::hosted_storage_url),
      arg("hostedStorageToken", &Args::hosted_storage_token), arg("backupPresignUrl", &Args::backup_presign_url),
      arg("backupPresignToken", &Args::backup_presign_token), arg("payment", &Args::payment),
      arg("discovery", &Args::discovery));
};

struct PrepareAuthorChapterPreview {
  static constexpr std::string_view kName = "prepare_author_chapter_preview";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string chapter_id;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("chapterId", &Args::chapter_id));
};

struct LoadAuthorPreviewPageChunk {
  static constexpr std::string_view kName = "load_author_preview_page_chunk";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    std::uint64_t render_id = 0;
    std::uint64_t page_index = 0;
    std::uint64_t offset = 0;
  };
  static constexpr auto kParams = std::make_tuple(arg("renderId", &Args::render_id),
                                                  arg("pageIndex", &Args::page_index), arg("offset", &Args::offset));
};

struct StopAuthorChapterPreview {
  static constexpr std::string_view kName = "stop_author_chapter_preview";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {};
  static constexpr std::tuple<> kParams{};
};

struct AuthorGiftState {
  static constexpr std::string_view kName = "author_gift_state";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string chapter_id;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("chapterId", &Args::chapter_id));
};

struct PrepareAuthorGift {
  static constexpr std::string_view kName = "prepare_author_gift";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string chapter_id;
    std::uint8_t selected_total = 0;
  };
  static constexpr auto kParams = std::make_tuple(device_secret(&Args::passphrase), arg("chapterId", &Args::chapter_id),
                                                  arg("selectedTotal", &Args::selected_total));
};

struct ConfirmAuthorGift {
  static constexpr std::string_view kName = "confirm_author_gift";
  static constexpr Runs kRuns = Runs::Task;
  struct Args {
    crypto::SecureString passphrase;  // the device secret
    std::string intent_id;
    std::string chapter_id;
    std::uint8_t selected_total = 0;
  };
  static constexpr auto kParams =
      std::make_tuple(device_secret(&Args::passphrase), arg("intentId", &Args::intent_id),
                      arg("chapterId", &Args::chapter_id), arg("selectedTotal", &Args::selected_total));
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
