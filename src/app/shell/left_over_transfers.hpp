// What transfers and work that stopped half way leave behind, swept once at start-up before
// any page runs, while the process holds the data folder (platform/data_folder_lock.hpp), so
// nothing swept can belong to a live process. A transfer token lives only as long as the page
// that holds it, and no page outlives the process, so after a restart nothing can finish
// what these files began:
//
//   chapter-imports    every ".source" upload, and every staged ".page" that no saved draft
//                      names (a page the drafts file cannot be read for is kept, all of them)
//   publisher-exports  every staged ".zarvovault" export (a whole backup, left there when a
//                      window closed on the recovery-kit screen) and its unfinished ".tmp"
//   publisher-imports  every staged ".part" import
//
// and in each of them the state-file writer's temporaries, which only a crash leaves. Then
// what a killed process left elsewhere:
//
//   blobs              the blobs of a publication that stopped before its chapter was
//                      committed, as its journal lists them (publication_journal.hpp), except
//                      those a chapter manifest or the prefetch cache names; and every blob
//                      temporary ("<hash>.tmp-<pid>-<n>")
//   ".publisher-restore-<pid>-<n>"  an import's unpacked backup that never reached the live
//                      namespace; none while the restore marker is there, and never one that
//                      keeps former files (".previous")
//   the state-file writer's temporaries in the data directory and in the namespace's object
//   directories
//
// Files of any other name stay, and no other blob is looked at: after an older backup is
// restored the stored manifests do not name the pages of newer chapters, which may exist
// nowhere else.
//
// Holds the publication lock, then the publisher operation lock, for the whole sweep. A
// coroutine on the Runtime; the file work runs on its blocking pool. A file that cannot be
// removed is left for the next start; nothing fails.
#pragma once

#include <cstddef>
#include <filesystem>

#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "native/async/awaitable.hpp"

namespace ruded::app {

struct LeftOverSweep {
  std::size_t chapter_imports = 0;
  std::size_t publisher_exports = 0;
  std::size_t publisher_imports = 0;
  std::size_t orphan_blobs = 0;
  std::size_t blob_temporaries = 0;
  std::size_t restore_directories = 0;
  std::size_t state_temporaries = 0;
  friend bool operator==(const LeftOverSweep&, const LeftOverSweep&) = default;
};

// What was removed: the files of each staging directory, the blobs of a stopped publication,
// blob temporaries, restore directories and state-file temporaries.
[[nodiscard]] async::awaitable<LeftOverSweep> sweep_left_over_transfers(ContentStorageState& content_storage,
                                                                       AuthorNetworkState& author_network,
                                                                       std::filesystem::path data_dir);

}  // namespace ruded::app
