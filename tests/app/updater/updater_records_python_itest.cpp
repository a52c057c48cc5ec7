// "updater.json" against an independent implementation: preferences texts written by
// Python's json (tests/native/records/records_peer.py) must come back from our reader and
// writer byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/wait.h>

#include "app/updater/updater_records.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::updater {
namespace updater_records_python_itest {

namespace fs = std::filesystem;

// Lets a Python peer write 30 preferences texts, sends each through our reader and writer, and has
// the peer compare the results. Inputs and outputs share one directory, with the ".out.json"
// ending marking ours. run_peer() goes through the shell, so callers quote paths; it returns the
// peer's exit code, or -1 if the command did not exit normally.
int run_peer(const std::string& arguments) {
  const std::string peer = ruded::testing::test_dir() + "/native/records/records_peer.py";
  const std::string command = "/usr/bin/python3 '" + peer + "' " + arguments;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class UpdaterRecordsPythonTest : public ruded::testing::SandboxedTest {};

TEST_F(UpdaterRecordsPythonTest, PreferencesTextsComeBackByteForByte) {
  const fs::path dir = root() / "json";
  ASSERT_EQ(run_peer("json-generate '" + dir.string() + "' 5 30 update_preferences"), 0);
  std::vector<fs::path> texts;
  // Lists the inputs before the loop adds outputs to the same directory, so no output is read as
  // an input.
  for (const auto& file : fs::directory_iterator(dir)) texts.push_back(file.path());
  int count = 0;
  for (const fs::path& path : texts) {
    std::ifstream in(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    auto read = deserialize_update_preferences(text);
    // A decoding error becomes the output text, so the peer's comparison fails for that file and
    // the error can be read there.
    const std::string written = read ? serialize_update_preferences(*read) : "decode failed: " + read.error().message();
    std::ofstream(dir / (path.stem().string() + ".out.json"), std::ios::binary) << written;
    ++count;
  }
  EXPECT_EQ(count, 30);

  EXPECT_EQ(run_peer("json-check '" + dir.string() + "'"), 0);
}

}  // namespace updater_records_python_itest
}  // namespace ruded::app::updater
