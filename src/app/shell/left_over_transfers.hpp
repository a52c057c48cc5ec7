// What transfers leave behind, swept once at start-up before any page runs. A transfer
// token lives only as long as the page that holds it, and no page outlives the process, so
// after a restart nothing can finish what these files began:
//
//   chapter-imports    every ".source" upload, and every staged ".page" that no saved draft
//                      names (a page the drafts file cannot be read for is kept, all of them)
//   publisher-exports  every staged ".zarvovault" export (a whole backup, left there when a
//                      window closed on the recovery-kit screen) and its unfinished ".tmp"
//   publisher-imports  every staged ".part" import
//
// and in each of them the state-file writer's temporaries, which only a crash leaves. Files
// of any other name stay, and "blobs" is never swept: after an older backup is restored the
// stored manifests do not name the pages of newer chapters, which may exist nowhere else.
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
  friend bool operator==(const LeftOverSweep&, const LeftOverSweep&) = default;
};

// The number of files removed from each directory.
[[nodiscard]] async::awaitable<LeftOverSweep> sweep_left_over_transfers(ContentStorageState& content_storage,
                                                                       AuthorNetworkState& author_network,
                                                                       std::filesystem::path data_dir);

}  // namespace ruded::app
