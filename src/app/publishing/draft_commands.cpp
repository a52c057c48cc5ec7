/*
 * Runs each draft operation of the author library under the locks that keep it apart from other
 * publisher work. The guards are locals of the coroutine, so they stay held while the inner
 * operation is awaited and are released only after its result is stored.
 */
#include "app/publishing/draft_commands.hpp"

#include <utility>

#include "native/author/drafts.hpp"

namespace ruded::app {

async::awaitable<std::expected<std::vector<author::AuthorDraft>, std::string>> author_drafts(
    AuthorNetworkState& author_network, std::filesystem::path data_dir) {
  auto publisher_lock = co_await author_network.operation_lock.lock();
  co_return co_await author::load_author_drafts(std::move(data_dir));
}

async::awaitable<std::expected<void, std::string>> save_author_draft(ContentStorageState& content_storage,
                                                                     AuthorNetworkState& author_network,
                                                                     std::filesystem::path data_dir,
                                                                     author::AuthorDraft draft) {
  // Publication lock first, then operation lock, the same order as in the delete below. Code that
  // needs both must keep this order, or two commands could each hold one lock and wait for the
  // other.
  auto publication_lock = co_await content_storage.publication_lock->lock();
  auto publisher_lock = co_await author_network.operation_lock.lock();
  co_return co_await author::save_author_draft(std::move(data_dir), std::move(draft));
}

async::awaitable<std::expected<void, std::string>> delete_author_draft(ContentStorageState& content_storage,
                                                                       AuthorNetworkState& author_network,
                                                                       std::filesystem::path data_dir,
                                                                       std::string draft_id) {
  // Taken before the operation lock, as in the save.
  auto publication_lock = co_await content_storage.publication_lock->lock();
  auto publisher_lock = co_await author_network.operation_lock.lock();
  co_return co_await author::delete_author_draft(std::move(data_dir), std::move(draft_id));
}

}  // namespace ruded::app
