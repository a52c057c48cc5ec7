// The publishing contract's JSON against Python's json (tests/native/records/records_peer.py):
// random payment, discovery and comic-summary texts read and written again come back byte
// for byte, members in their order.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <string_view>

#include <sys/wait.h>

#include "app/publishing/publishing_contract.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::contract {
namespace publishing_records_python_itest {

namespace fs = std::filesystem;

const std::string kPeer = ruded::testing::test_dir() + "/native/records/records_peer.py";

// The arguments are pasted into a shell command, so callers quote paths themselves. The result is
// the peer's exit code, or -1 when it did not exit normally, such as when a signal ended it, so a
// check against 0 fails then too.
int run_peer(const std::string& arguments) {
  const std::string command = "/usr/bin/python3 '" + kPeer + "' " + arguments;
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A refused text gives the decoder's message instead of JSON, so the caller writes that message to
// the output file and the loop goes on to the next text.
template <class T>
std::string json_round_trip(std::string_view text) {
  auto r = records::decode_json_text<T>(text);
  return r ? records::to_json_text(*r) : "decode failed: " + r.error().message();
}

class PublishingRecordsPythonTest : public ruded::testing::SandboxedTest {};

TEST_F(PublishingRecordsPythonTest, JsonTextsComeBackByteForByte) {
  const fs::path dir = root() / "json";
  // The kinds named here must match the keys of the map below, because each file's name is looked
  // up there.
  ASSERT_EQ(run_peer("json-generate '" + dir.string() + "' 5 30 service_payment discovery comic_summary"), 0);
  const std::map<std::string, std::function<std::string(std::string_view)>> round_trips = {
      {"service_payment", json_round_trip<ServicePaymentInput>},
      {"discovery", json_round_trip<DiscoveryInput>},
      {"comic_summary", json_round_trip<AuthorComicSummary>},
  };
  int count = 0;
  for (const auto& file : fs::directory_iterator(dir)) {
    const std::string name = file.path().stem().string();
    // The kind is the name up to its last hyphen: "comic_summary-12" gives "comic_summary".
    const auto trip = round_trips.find(name.substr(0, name.rfind('-')));
    ASSERT_NE(trip, round_trips.end()) << name;
    std::ifstream in(file.path(), std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // The temporary stream is closed at the end of this statement, so each output is complete on
    // disk before the peer checks it.
    std::ofstream(dir / (name + ".out.json"), std::ios::binary) << trip->second(text);
    ++count;
  }
  // Three kinds of 30 texts each make 90 files; without this count an empty directory would pass
  // the loop unnoticed.
  EXPECT_EQ(count, 3 * 30);

  EXPECT_EQ(run_peer("json-check '" + dir.string() + "'"), 0);
}

}  // namespace publishing_records_python_itest
}  // namespace ruded::app::contract
