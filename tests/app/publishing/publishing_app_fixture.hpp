// Fixture of the publishing command tests: the backup tests' App over a sandboxed data
// directory, with the publishing bodies behind a real dispatcher, so every call goes through
// the argument decoders and the JSON results exactly as a page's call would.
#pragma once

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/backup/backup_app_fixture.hpp"
#include "app/commands/dispatcher.hpp"
#include "app/publishing/publishing_commands.hpp"
#include "native/author/staged_pages.hpp"

namespace ruded::testing {

class PublishingAppTest : public BackupAppTest {
 protected:
  void SetUp() override {
    BackupAppTest::SetUp();
    app::register_publishing_commands(bodies_);
    dispatcher_ = std::make_unique<app::commands::Dispatcher>(app(), bodies_);
  }
  void TearDown() override {
    dispatcher_.reset();
    BackupAppTest::TearDown();
  }

  // Starts a call; its future holds the error text, or "<ok: JSON>".
  std::future<std::string> start(std::string_view name, std::string_view json) {
    return start(name, app::commands::CommandPayload(crypto::SecureString(json)));
  }
  std::future<std::string> start(std::string_view name, app::commands::CommandPayload payload) {
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    app::commands::CommandCall call{
        std::string(name), std::move(payload),
        app::commands::ReplyChannel(std::string(name), [promise](app::commands::Reply reply) {
          const std::string text(reply.text.view());
          promise->set_value(reply.ok ? "<ok: " + text + ">" : text);
        })};
    EXPECT_TRUE(dispatcher_->dispatch(call)) << name;
    return future;
  }
  std::string call(std::string_view name, std::string_view json) {
    return call(name, app::commands::CommandPayload(crypto::SecureString(json)));
  }
  std::string call(std::string_view name, app::commands::CommandPayload payload) {
    auto future = start(name, std::move(payload));
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return "<no answer>";
    return future.get();
  }

  [[nodiscard]] std::filesystem::path imports() const { return data() / author::kChapterImportsDir; }

  app::commands::CommandBodies bodies_;
  std::unique_ptr<app::commands::Dispatcher> dispatcher_;
};

// The JSON text of a string.
inline std::string json_string(std::string_view text) { return "\"" + std::string(text) + "\""; }

inline std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace ruded::testing
