// The draft commands over the drafts file (native/author/drafts.hpp has its rules):
//
//   author_drafts        the saved drafts in file order, as their JSON objects
//   save_author_draft    inserts the draft at the front in place of every draft with its id
//   delete_author_draft  removes every draft with the id; an unknown id changes nothing
//
// All three hold the publisher operation lock for their whole run, so a list is never read
// half written and no import or staging overlaps a change; save and delete take the
// publication lock before it, so no change overlaps a publication or a discard either.
// Coroutines on the Runtime. Failures are the drafts' sentences or the system's error text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/author/author_draft.hpp"

namespace ruded::app {

[[nodiscard]] async::awaitable<std::expected<std::vector<author::AuthorDraft>, std::string>> author_drafts(
    AuthorNetworkState& author_network, std::filesystem::path data_dir);

[[nodiscard]] async::awaitable<std::expected<void, std::string>> save_author_draft(ContentStorageState& content_storage,
                                                                                   AuthorNetworkState& author_network,
                                                                                   std::filesystem::path data_dir,
                                                                                   author::AuthorDraft draft);

[[nodiscard]] async::awaitable<std::expected<void, std::string>> delete_author_draft(
    ContentStorageState& content_storage, AuthorNetworkState& author_network, std::filesystem::path data_dir,
    std::string draft_id);

}  // namespace ruded::app
