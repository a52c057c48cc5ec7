// A test helper that runs one of the program's own routines on a data folder in a process of
// its own, the way a copy of the program would: it first claims the folder as start-up does
// (platform::claim_data_folder) and stops at once when another process holds it.
//
//   ruded_data_folder_driver <data folder> <work folder> <routine> [--wait] [--kill-after-blobs N]
//
// Routines: setup (a publisher with one published chapter and a backup of it kept in the work
// folder), launch (the start-up sweep), stage (five new staged pages, their tokens kept in
// the work folder), publish (a chapter of the staged pages), prepare-sharing, delegate,
// restore (the backup), save-draft, orphans (no claim: how many local blobs, and bytes, no
// chapter manifest names, and how many blob temporaries there are).
// --wait: once the folder is claimed, print "claimed" and wait for SIGUSR1 before the routine.
// --kill-after-blobs N: publish SIGKILLs itself as soon as its N-th blob is in place.
//
// Prints "in use" and exits 3 when the folder is held; prints "done" (and the routine's
// answer) and exits 0 after the routine, or "failed: <text>" and exits 1.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/backup/data_plane_stop.hpp"
#include "app/backup/import_staging.hpp"
#include "app/backup/publisher_export.hpp"
#include "app/backup/publisher_import.hpp"
#include "app/data_plane/data_plane_shutdown.hpp"
#include "app/delegations/delegation_commands.hpp"
#include "app/key_store/memory_key_store.hpp"
#include "app/publishing/draft_commands.hpp"
#include "app/publishing/publish_chapter.hpp"
#include "app/sharing/author_service_preparation.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/shell/left_over_transfers.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/state/device_vault.hpp"
#include "app/vaults/create_publisher.hpp"
#include "native/async/runtime.hpp"
#include "native/author/staged_pages.hpp"
#include "native/crypto/random.hpp"
#include "native/encoding/base64.hpp"
#include "native/encoding/hex.hpp"
#include "native/files/state_file.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/manifests/manifest_files.hpp"
#include "native/storage/local_blob_prune.hpp"
#include "platform/shell/single_instance.hpp"
#include "support/async_run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ruded;

// The vault that setup makes is sealed with this value, and publish, delegate and prepare-sharing
// run later in processes of their own, so they must all pass the same one.
constexpr std::string_view kSecret = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";
constexpr int kPagesPerChapter = 5;

// Counts the blobs the local store puts in place and kills the process after the n-th.
class KillingBlobOps final : public files::FileOps {
 public:
  explicit KillingBlobOps(int after) : after_(after) {}
  Result<int> open(const fs::path& path, files::OpenMode mode) override { return inner_.open(path, mode); }
  Result<std::size_t> write(int fd, ByteView bytes) override { return inner_.write(fd, bytes); }
  Result<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override { return inner_.read(fd, buffer); }
  Result<void> sync(int fd) override { return inner_.sync(fd); }
  Result<void> close(int fd) override { return inner_.close(fd); }
  Result<std::uint64_t> size(const fs::path& path) override { return inner_.size(path); }
  // A rename is counted after it has succeeded, so with after_ = 3 the third blob already has its
  // final name when the process dies. A failed rename is not counted. SIGKILL cannot be caught: no
  // destructor or clean-up runs, and the folder stays just as a crash would leave it.
  Result<void> rename(const fs::path& from, const fs::path& to) override {
    auto renamed = inner_.rename(from, to);
    if (renamed && ++renames_ == after_) ::raise(SIGKILL);
    return renamed;
  }
  Result<void> remove(const fs::path& path) override { return inner_.remove(path); }

 private:
  files::FileOps& inner_ = files::system_file_ops();
  int after_;
  // Atomic because the runtime has several threads: each increment yields its own number, so one
  // rename alone matches after_.
  std::atomic<int> renames_{0};
};

// What one run of the program holds in memory. It is new in each process, so routines run one
// after another share nothing but the files in data and work. Members are destroyed in reverse
// order, which is why runtime stands before tasks, built on its executor.
struct Device {
  fs::path data;
  fs::path work;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  app::AuthorNetworkState author_network;
  app::ContentStorageState content_storage;
  app::DataPlaneState data_plane;
  app::DeviceVault device_vault{false};
  // Kept in memory, so whatever restore puts here ends with the process and no system keyring is
  // touched.
  app::MemoryKeyStore key_store;
  app::BackgroundTasks tasks{runtime.executor()};

  // Blocks the calling thread until the coroutine has finished. Routines therefore run step by
  // step, and locals they pass by reference stay alive for the whole call.
  template <class T>
  T run(async::awaitable<T> task) {
    return testing::run_sync(runtime, std::move(task));
  }
  // The body runs before any member is destroyed, so the tasks are closed while the runtime and
  // the states are still there.
  ~Device() { tasks.close(); }
};

using Outcome = std::expected<std::string, std::string>;

// Keeps the error text and drops the value, for routines whose caller needs no more than success
// or failure. Without an answer, success is an empty string.
template <class T>
Outcome failed_or(const std::expected<T, std::string>& result, std::string answer = {}) {
  if (!result) return std::unexpected(result.error());
  return answer;
}

// A file that cannot be opened reads as empty text, not as an error.
std::string read_text(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
}

// Random contents keep the pages different from each other and from those of earlier runs. Without
// random bytes the process aborts, so a page is never left zero-filled.
Bytes random_page(std::size_t size) {
  Bytes page(size);
  if (!crypto::random_bytes(page)) std::abort();
  return page;
}

// Writes the page files first, then the token list that publish reads, then the draft that names
// the same tokens. The draft id is fixed, so each run saves under the same id. The work folder
// must exist already.
Outcome stage_pages(Device& device) {
  std::string tokens;
  author::AuthorDraft draft;
  draft.id = "next-chapter";
  draft.comic_title = "Night Harbour";
  draft.chapter_title = "Next";
  draft.access_rail = "free";
  fs::create_directories(device.data / author::kChapterImportsDir);
  for (int i = 0; i < kPagesPerChapter; ++i) {
    auto file = author::make_staged_page_file(1000, random_page(64 * 1024));
    if (!file) return std::unexpected(file.error());
    auto written =
        device.run(files::write_state_file(*author::staged_page_path(device.data, file->token), file->contents));
    if (!written) return std::unexpected(written.error().display());
    // One token a line. The newline after the last adds no empty token, since getline reads
    // "a\nb\n" as a and b.
    tokens += file->token + "\n";
    draft.staged_pages.push_back(file->token);
  }
  // Reached once all pages are stored, so a failure part way leaves the former list as it was. The
  // file is replaced, not extended: publish sees the newest five tokens.
  write_text(device.work / "pages", tokens);
  // Saved in a draft, as the page does, so the pages outlive a restart.
  draft.page_count = draft.staged_pages.size();
  return failed_or(
      device.run(app::save_author_draft(device.content_storage, device.author_network, device.data, draft)));
}

// Publishes the pages listed in the work folder, so stage_pages must have run on that folder
// before; the list must hold at least one token, as the title is cut from the first. With
// kill_after_blobs at 0 the ordinary file operations are used.
Outcome publish(Device& device, int kill_after_blobs) {
  app::commands::PublishChapter::Args request;
  request.passphrase = crypto::SecureString(kSecret);
  request.comic_title = "Night Harbour";
  request.comic_summary = "A story by the sea.";
  request.content_language = "en";
  request.publisher_is_author = true;
  std::istringstream tokens(read_text(device.work / "pages"));
  for (std::string token; std::getline(tokens, token);) request.staged_pages.push_back(token);
  // The title follows the first token: newly staged pages give a new title, while a retry with the
  // same list, as after a kill, gives the same one.
  request.chapter_title = "Chapter " + request.staged_pages.front().substr(0, 8);
  request.chapter_number = 1;
  request.payment.emplace();
  request.payment->rail = "free";
  KillingBlobOps killing(kill_after_blobs);
  app::PublicationContext context{
      device.content_storage,
      device.author_network,
      device.data_plane,
      device.tasks,
      app::no_data_plane_registration(),
      device.data,
      kill_after_blobs > 0 ? static_cast<files::FileOps&>(killing) : files::system_file_ops()};
  // The context refers to killing, which lives in this stack frame; that holds because run returns
  // only when the coroutine is done.
  auto published = device.run(app::publish_chapter(std::move(context), std::move(request)));
  if (!published) return std::unexpected(published.error());
  return published->chapter_id;
}

// The order matters: the publisher must exist before a chapter can be published, and the backup is
// taken with that chapter in place. The last step stages five more pages, because the first five
// are used up and a later publish needs its own.
Outcome setup(Device& device) {
  fs::create_directories(device.data);
  if (auto made = device.run(app::create_publisher(device.author_network, device.data, crypto::SecureString(kSecret)));
      !made) {
    return std::unexpected(made.error());
  }
  if (auto staged = stage_pages(device); !staged) return staged;
  if (auto published = publish(device, 0); !published) return published;
  auto exported =
      device.run(app::export_publisher_vault(device.author_network, device.data, crypto::SecureString(kSecret)));
  if (!exported) return std::unexpected(exported.error());
  // The backup is moved out of the data folder, so copies of that folder carry no left-over
  // export. Copying and then removing also works when the two folders are on different file
  // systems.
  const fs::path staged = device.data / "publisher-exports" / (exported->export_token + ".zarvovault");
  fs::copy_file(staged, device.work / "backup.zarvovault", fs::copy_options::overwrite_existing);
  fs::remove(staged);
  // Written without a newline, since restore takes the whole file as the key.
  write_text(device.work / "recovery-key", std::string(exported->recovery_key.view()));
  return stage_pages(device);
}

Outcome restore(Device& device) {
  const std::string backup = read_text(device.work / "backup.zarvovault");
  auto token = device.run(app::begin_publisher_vault_import(device.data));
  if (!token) return std::unexpected(token.error());
  // Pieces of 512 KiB, counted before encoding; substr shortens the last. A backup of 1,200,000
  // bytes goes in three pieces, from 0, 524,288 and 1,048,576, the last holding 151,424 bytes.
  // They are sent in order, each encoded on its own.
  for (std::size_t at = 0; at < backup.size(); at += 524'288) {
    const std::string chunk = encoding::base64_encode(as_bytes(std::string_view(backup).substr(at, 524'288)));
    auto staged = device.run(app::stage_publisher_vault_chunk(device.data, device.author_network, *token, chunk));
    if (!staged) return std::unexpected(staged.error());
  }
  app::ImportStates states{device.content_storage, device.author_network, device.data_plane,
                           app::data_plane_stop_for_restore(),
                           app::DeviceStorage{device.key_store, device.device_vault, device.data}};
  auto imported = device.run(app::import_publisher_vault(
      std::move(states), *token, crypto::SecureString(read_text(device.work / "recovery-key"))));
  return failed_or(imported);
}

// Each run draws a new seed, so two runs name two different delegates. The seed is not kept; just
// the public key derived from it goes into the delegation.
Outcome delegate(Device& device) {
  Bytes32 seed{};
  if (!crypto::random_bytes(seed)) std::abort();
  const Bytes32 key = identity::root_public_key_from_secret(seed);
  return failed_or(device.run(app::create_delegation(device.author_network, device.data, crypto::SecureString(kSecret),
                                                     encoding::hex_encode(key), {"signChapter"}, 30)));
}

Outcome prepare_sharing(Device& device) {
  app::contract::ServicePaymentInput payment;
  payment.rail = "free";
  return failed_or(
      device.run(app::prepare_author_service(device.data, crypto::SecureString(kSecret), "Harbour Press", payment)));
}

Outcome save_draft(Device& device) {
  author::AuthorDraft draft;
  // The process id keeps drafts saved by different processes apart: process 4711 saves draft-4711.
  draft.id = "draft-" + std::to_string(::getpid());
  draft.comic_title = "Night Harbour";
  draft.chapter_title = "Next";
  draft.access_rail = "free";
  return failed_or(
      device.run(app::save_author_draft(device.content_storage, device.author_network, device.data, draft)));
}

// The sweep's result is dropped, so the routine reports success either way; what was swept shows
// in a later orphans run.
Outcome launch(Device& device) {
  (void)device.run(app::sweep_left_over_transfers(device.content_storage, device.author_network, device.data));
  return std::string();
}

// Local blobs that no chapter manifest names (files, bytes) and blob temporaries.
Outcome orphans(Device& device) {
  auto chapters = manifests::scan_chapter_manifests(device.data);
  // Without the manifests every blob would look unnamed, so a failed scan is an error and not a
  // count.
  if (!chapters) return std::unexpected(chapters.error());
  std::set<std::string> named;
  for (const auto& [stem, chapter] : *chapters) {
    for (const auto& page : chapter.payload.pages) named.insert(encoding::hex_encode(page.blob_id));
  }
  std::uint64_t files = 0, bytes = 0, temporaries = 0;
  const fs::path blobs = device.data / "blobs";
  // A publisher with no blobs folder counts as zero; the iterator would throw on a missing one.
  if (fs::exists(blobs)) {
    for (const auto& entry : fs::recursive_directory_iterator(blobs)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = entry.path().filename();
      // Temporaries are sorted out first, as no manifest names them and they would otherwise be
      // counted as orphans.
      if (storage::parse_temp_blob_name(name, entry.path().parent_path().filename().string())) {
        ++temporaries;
      } else if (!named.contains(name)) {
        ++files;
        bytes += entry.file_size();
      }
    }
  }
  // Three unnamed blobs of 100 bytes each and no temporary give "3 300 0".
  return std::to_string(files) + " " + std::to_string(bytes) + " " + std::to_string(temporaries);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: ruded_data_folder_driver <data folder> <work folder> <routine> [--wait] "
                 "[--kill-after-blobs N]\n";
    return 2;
  }
  Device device;
  device.data = argv[1];
  device.work = argv[2];
  const std::string routine = argv[3];
  bool wait = false;
  int kill_after_blobs = 0;
  // Unknown options are passed over. A --kill-after-blobs with no number after it is ignored, and
  // text that is no number becomes 0, which means no kill. Routines other than publish ignore the
  // count.
  for (int i = 4; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--wait") wait = true;
    if (option == "--kill-after-blobs" && i + 1 < argc) kill_after_blobs = std::atoi(argv[++i]);
  }
  // Handled before the claim, and the counts are printed bare, without "done", because the test
  // compares the whole line.
  if (routine == "orphans") {
    const Outcome counted = orphans(device);
    std::cout << (counted ? *counted : "failed: " + counted.error()) << std::endl;
    return counted ? 0 : 1;
  }

  // Declared outside the block below so that the claim lasts through the routine.
  std::optional<ruded::platform::DataFolderLock> lock;
  // setup creates the data folder itself, so it runs without a claim.
  if (routine != "setup") {
    // Blocked first, so a SIGUSR1 that comes early waits for sigwait.
    sigset_t continue_signal;
    sigemptyset(&continue_signal);
    sigaddset(&continue_signal, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &continue_signal, nullptr);
    auto claim = ruded::platform::claim_data_folder(device.data);
    if (!claim) {
      std::cout << "failed: " << claim.error().display() << std::endl;
      return 1;
    }
    // Any answer but FolderClaimed counts as held by another process.
    if (!std::holds_alternative<ruded::platform::FolderClaimed>(*claim)) {
      std::cout << "in use" << std::endl;
      return 3;
    }
    // Moved out because claim ends with this block, and the lock inside it would end too, before
    // the routine starts.
    lock.emplace(std::move(std::get<ruded::platform::FolderClaimed>(*claim).lock));
    if (wait) {
      // endl flushes. Without it the word could stay in the buffer while this process sleeps in
      // sigwait, and the parent would wait for it in vain.
      std::cout << "claimed" << std::endl;
      int received = 0;
      sigwait(&continue_signal, &received);
    }
  }

  // Starts as a failure, so a name that matches none of the routines ends with exit code 1.
  Outcome outcome = std::unexpected("unknown routine " + routine);
  if (routine == "setup") outcome = setup(device);
  if (routine == "launch") outcome = launch(device);
  if (routine == "stage") outcome = stage_pages(device);
  if (routine == "publish") outcome = publish(device, kill_after_blobs);
  if (routine == "prepare-sharing") outcome = prepare_sharing(device);
  if (routine == "delegate") outcome = delegate(device);
  if (routine == "restore") outcome = restore(device);
  if (routine == "save-draft") outcome = save_draft(device);
  if (!outcome) {
    std::cout << "failed: " << outcome.error() << std::endl;
    return 1;
  }
  // publish alone gives an answer, the chapter id; after the other routines the line is "done "
  // with nothing behind it.
  std::cout << "done " << *outcome << std::endl;
  return 0;
}
