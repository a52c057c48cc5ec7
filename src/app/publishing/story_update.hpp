// update_author_story: the next version of a published story's comic manifest with new
// texts and the same chapter list, chained to the latest stored version and written with
// the vault as one state-file set. It takes the publication lock, then refuses while the
// Author Onion Service runs (require_author_service_stopped) and holds the publisher
// operation lock to its end; it refreshes no service. A coroutine on the Runtime; `ops`
// writes the state files (tests script faults through it). Null on success.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/publishing/publishing_contract.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/clock/unix_clock.hpp"
#include "native/files/file_ops.hpp"

namespace ruded::app {

inline constexpr std::string_view kEnterStoryTitle = "Enter the story title.";
inline constexpr std::string_view kStoryNotPublished = "The story has not been published yet.";
inline constexpr std::string_view kStoryWithoutLocalChapter = "The story references no local chapter manifest.";

// The page's arguments as decoded; the device secret unlocks the vault.
[[nodiscard]] async::awaitable<std::expected<void, std::string>> update_author_story(
    ContentStorageState& content_storage, AuthorNetworkState& author_network, std::filesystem::path data_dir,
    commands::UpdateAuthorStory::Args update, files::FileOps& ops = files::system_file_ops(),
    clock::UnixClock clock = {});

}  // namespace ruded::app
