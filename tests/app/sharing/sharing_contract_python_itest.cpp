// The application status against Python's json: texts that records_peer.py builds from the
// record tables must come back from our reader and writer byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "app/sharing/sharing_contract.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;

int run_peer(const std::string& arguments) {
  const std::string command =
      "/usr/bin/python3 '" + ruded::testing::test_dir() + "/native/records/records_peer.py' " + arguments;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class SharingContractPythonTest : public ruded::testing::SandboxedTest {};

TEST_F(SharingContractPythonTest, AppStatusTextsComeBackByteForByte) {
  const fs::path dir = root() / "json";
  ASSERT_EQ(run_peer("json-generate '" + dir.string() + "' 5 30 app_status"), 0);
  // Listed before the answers are written beside them.
  const std::vector<fs::path> texts(fs::directory_iterator(dir), fs::directory_iterator{});
  for (const fs::path& file : texts) {
    const std::string name = file.stem().string();
    ASSERT_TRUE(name.starts_with("app_status-")) << name;
    auto status = records::decode_json_text<contract::AppStatus>(ruded::testing::read_file(file));
    ruded::testing::write_file(dir / (name + ".out.json"),
                               status ? records::to_json_text(*status) : "decode failed: " + status.error().message());
  }
  EXPECT_EQ(texts.size(), 30u);

  EXPECT_EQ(run_peer("json-check '" + dir.string() + "'"), 0);
}

}  // namespace
}  // namespace ruded::app
