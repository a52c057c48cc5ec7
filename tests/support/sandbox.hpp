// Test sandbox: a fresh temporary directory per test, with HOME and XDG_DATA_HOME pointed
// into it, so no test touches the user's files or another test's state.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace ruded::testing {

// A temporary directory removed (recursively) when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Fixture: HOME=<tmp>/home, XDG_DATA_HOME=<tmp>/data (both created), restored afterwards.
class SandboxedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  [[nodiscard]] const std::filesystem::path& root() const { return dir_.path(); }
  [[nodiscard]] std::filesystem::path home() const { return dir_.path() / "home"; }
  [[nodiscard]] std::filesystem::path data_home() const { return dir_.path() / "data"; }

 private:
  TempDir dir_;
  std::string saved_home_;
  std::string saved_data_home_;
  bool had_home_ = false;
  bool had_data_home_ = false;
};

// Whole-file helpers for fixtures.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace ruded::testing
