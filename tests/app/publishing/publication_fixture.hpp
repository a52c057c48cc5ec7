// Fixture of the publication command tests: a publisher's own data directory with a real
// author vault, its managed states and runtime, staged pages written as the staging command
// writes them, and the publishing commands run to completion.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app/publishing/publish_chapter.hpp"
#include "app/shell/background_tasks.hpp"
#include "app/state/author_network_state.hpp"
#include "app/state/content_storage_state.hpp"
#include "app/state/data_plane_state.hpp"
#include "app/vaults/create_publisher.hpp"
#include "native/async/runtime.hpp"
#include "native/author/staged_pages.hpp"
#include "native/files/state_file.hpp"
#include "native/payment/payment_verifier.hpp"
#include "native/vault/author_vault_file.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

// SetUp creates the vault under this passphrase, so commands and vault() must use the same one to
// open it.
inline constexpr std::string_view kPublisherSecret = "0f1ea523e31d01c0254141b42fe3715125d047544f0ceb58c39d1500dff5a33a";

class PublicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(data());
    auto identity = run(app::create_publisher(author_network_, data(), crypto::SecureString(kPublisherSecret)));
    ASSERT_TRUE(identity) << identity.error();
  }
  // Background tasks are closed while the states and the runtime they may be using still exist;
  // the members are destroyed after this.
  void TearDown() override { tasks_.close(); }

  template <class T>
  T run(async::awaitable<T> task) {
    // Blocks the calling thread until the task has finished on runtime_, so the tests can be
    // written as plain sequential code.
    return run_sync(runtime_, std::move(task));
  }
  [[nodiscard]] std::filesystem::path data() const { return dir_.path() / "data"; }

  // A staged page holding `page` as its converted image, from a source of `source_size` bytes.
  std::string stage(const Bytes& page, std::uint64_t source_size = 1000) {
    // The token follows from the input: staging the same page with the same source size gives the
    // same token again, which tests rely on when they restage a page after it was released.
    auto file = author::make_staged_page_file(source_size, page);
    EXPECT_TRUE(file) << file.error();
    std::filesystem::create_directories(data() / author::kChapterImportsDir);
    auto written = run(files::write_state_file(*author::staged_page_path(data(), file->token), file->contents));
    EXPECT_TRUE(written);
    return file->token;
  }
  static Bytes page_bytes(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    // Each byte is the seed plus 31 times its index, cut to eight bits: seed 1 gives 1, 32, 63 and
    // so on, and index 9 gives 280, stored as 24. Different seeds differ in the first byte
    // already, so mixed-up pages are noticed.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    return bytes;
  }

  app::commands::PublishChapter::Args request(std::vector<std::string> tokens, std::string title = "Night Harbour") {
    // Payment and the storage fields are left at their defaults, so an unchanged request publishes
    // to the local store without an offer.
    app::commands::PublishChapter::Args r;
    r.passphrase = crypto::SecureString(kPublisherSecret);
    r.comic_title = std::move(title);
    r.comic_summary = "A story by the sea.";
    r.content_language = "en";
    r.publisher_is_author = true;
    r.chapter_title = "Arrival";
    r.chapter_number = 1;
    r.staged_pages = std::move(tokens);
    return r;
  }

  std::expected<app::contract::PublishChapterResult, std::string> publish(
      app::commands::PublishChapter::Args r, files::FileOps& blob_ops = files::system_file_ops(),
      files::FileOps& state_ops = files::system_file_ops()) {
    // Blobs and state files go through separate file operations, so a test can make page storage
    // fail while the vault and manifests work, or the reverse.
    app::PublicationContext context{
        content_storage_, author_network_, data_plane_, tasks_, app::no_data_plane_registration(),
        data(),           blob_ops,        state_ops};
    return run(app::publish_chapter(std::move(context), std::move(r)));
  }

  author::AuthorVault vault() {
    // Reads and decrypts the file anew on each call, so tests see what reached the disk and not
    // what a state object remembers.
    auto opened = vault::unlock_author_vault(as_bytes(read_file(data() / "author.vault")), kPublisherSecret,
                                             payment::free_rail());
    EXPECT_TRUE(opened);
    return std::move(*opened);
  }

  // The order of these members matters: tasks_ is built from runtime_'s executor, so the runtime
  // must be declared before it and is destroyed after it. The directory comes first and so
  // outlives them all.
  TempDir dir_;
  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  app::AuthorNetworkState author_network_;
  app::ContentStorageState content_storage_;
  app::DataPlaneState data_plane_;
  app::BackgroundTasks tasks_{runtime_.executor()};
};

}  // namespace ruded::testing
