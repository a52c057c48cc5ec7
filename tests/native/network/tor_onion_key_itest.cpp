// Our onion identity against a real tor (Debian's), offline: for a table of publishers,
// tor is handed the key blob through ADD_ONION (tor_add_onion.py, python3-stem) and must
// answer with the ServiceID of the address we compute; with DiscardPK it keeps no copy of
// the key on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "native/crypto/secure_buffer.hpp"
#include "native/encoding/base64.hpp"
#include "native/network/onion_authority.hpp"
#include "native/network/onion_identity.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::network {
namespace {

namespace fs = std::filesystem;

// An offline tor: no configuration but ours (an empty defaults file and torrc, so
// /etc/tor is never read), no network, no SOCKS port, and a control socket with cookie
// authentication in a directory only we can enter.
class OfflineTor {
 public:
  explicit OfflineTor(const fs::path& root) : data_(root / "tor-data"), control_(root / "control" / "socket") {
    const fs::path empty = root / "empty-torrc";
    testing::write_file(empty, "");
    fs::create_directory(control_.parent_path());
    fs::permissions(control_.parent_path(), fs::perms::owner_all);
    tor_.emplace(std::vector<std::string>{"tor", "--defaults-torrc", empty.string(), "-f", empty.string(),
                                          "--DataDirectory", data_.string(), "--DisableNetwork", "1", "--SocksPort",
                                          "0", "--ControlSocket", control_.string(), "--CookieAuthentication", "1",
                                          "--Log", "notice stdout"});
    // tor logs this line once the control socket accepts connections.
    for (int line = 0; line < 50; ++line) {
      if (tor_->read_line(std::chrono::seconds(30)).find("Opened Control listener connection (ready)") !=
          std::string::npos) {
        return;
      }
    }
    throw std::runtime_error("tor did not open its control socket");
  }

  void stop() { tor_->stop(); }
  [[nodiscard]] const fs::path& data_directory() const { return data_; }
  [[nodiscard]] const fs::path& control_socket() const { return control_; }

 private:
  fs::path data_;
  fs::path control_;
  std::optional<testing::ChildProcess> tor_;
};

crypto::SecretKey32 filled_secret(std::uint8_t byte) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(byte);
  return crypto::SecretKey32(bytes);
}

// The byte strings no file of tor's may hold: the seed, the expanded key and each half.
std::vector<Bytes> key_material(const crypto::SecretKey32& seed, const crypto::SecureString& blob) {
  const Bytes expanded = *encoding::base64_decode(blob.view());
  return {Bytes(seed.view().begin(), seed.view().end()), expanded, Bytes(expanded.begin(), expanded.begin() + 32),
          Bytes(expanded.begin() + 32, expanded.end()), to_bytes(blob.view())};
}

bool contains(const std::string& haystack, const Bytes& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(TorOnionKeyTest, TorAnswersWithOurAddressForTheKeyBlobAndKeepsNoKey) {
  testing::TempDir dir;
  OfflineTor tor(dir.path());

  // Root secrets of publishers; the last repeats the first, which works only because
  // every service is removed again before the next one is added.
  const std::array<std::uint8_t, 5> roots = {0x01, 0x5a, 0xa5, 0xff, 0x01};
  std::vector<crypto::SecretKey32> seeds;
  std::vector<std::string> addresses;
  std::string requests;
  for (const std::uint8_t root : roots) {
    auto seed = derive_onion_service_identity(filled_secret(root).view());
    ASSERT_TRUE(seed);
    addresses.push_back(onion_service_address(seed->view()));
    requests +=
        std::string(onion_service_key_blob(seed->view()).view()) + " " + (dir.path() / "service.sock").string() + "\n";
    seeds.push_back(std::move(*seed));
  }
  const auto result =
      testing::run_process({"/usr/bin/python3", ruded::testing::test_dir() + "/native/network/tor_add_onion.py",
                            tor.control_socket().string()},
                           {.input = requests, .env = {}, .timeout = std::chrono::seconds(60)});
  crypto::wipe_string(requests);
  ASSERT_EQ(result.exit_code, 0) << result.err;

  std::istringstream lines(result.out);
  for (const std::string& address : addresses) {
    std::string service_id;
    ASSERT_TRUE(std::getline(lines, service_id)) << result.out;
    ASSERT_TRUE(validate_onion_authority(address, kAuthorServicePort));
    EXPECT_EQ(service_id + std::string(kOnionSuffix), address);
  }

  tor.stop();
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(tor.data_directory())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string contents = testing::read_file(entry.path());
    for (std::size_t i = 0; i < seeds.size(); ++i) {
      for (const Bytes& secret : key_material(seeds[i], onion_service_key_blob(seeds[i].view()))) {
        EXPECT_FALSE(contains(contents, secret)) << entry.path() << " holds key bytes of publisher " << i;
      }
    }
  }
  EXPECT_GT(files, 0u);  // tor did write its state: the scan looked at something
}

}  // namespace
}  // namespace ruded::network
