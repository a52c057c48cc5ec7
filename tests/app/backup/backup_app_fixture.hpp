// Fixture of the backup command tests: a runtime, a sandboxed data directory, the App handle
// over it with a scripted save dialog, and small helpers for staged files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/key_store/memory_key_store.hpp"
#include "app/shell/app.hpp"
#include "native/async/runtime.hpp"
#include "support/async_run.hpp"
#include "support/sandbox.hpp"

namespace ruded::testing {

// Answers every request at once with `answer` (nothing: the user cancelled) and keeps the
// requests it was given.
class ScriptedSaveDialog final : public app::SaveDialog {
 public:
  void choose_save_path(app::SaveDialogRequest request,
                        std::function<void(std::optional<std::filesystem::path>)> done) override {
    requests.push_back(std::move(request));
    done(answer);
  }
  std::optional<std::filesystem::path> answer;
  std::vector<app::SaveDialogRequest> requests;
};

class NoEvents final : public app::EventSink {
 public:
  std::expected<void, std::string> emit(std::string_view, std::string) override { return {}; }
};

class BackupAppTest : public SandboxedTest {
 protected:
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return run_sync(runtime_, std::move(task));
  }
  [[nodiscard]] std::filesystem::path data() const { return data_home() / "app.ruded.author"; }
  [[nodiscard]] app::App& app() { return *app_; }

  void SetUp() override {
    SandboxedTest::SetUp();
    std::filesystem::create_directories(data());
    app_ = std::make_unique<app::App>(app::AppServices{data(), &events_, &dialog_, runtime_.executor(), key_store_},
                                      false);
  }
  void TearDown() override {
    app_.reset();
    SandboxedTest::TearDown();
  }

  async::Runtime runtime_{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
  ScriptedSaveDialog dialog_;
  NoEvents events_;
  app::MemoryKeyStore key_store_;
  std::unique_ptr<app::App> app_;
};

}  // namespace ruded::testing
