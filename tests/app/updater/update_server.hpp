// An update service for the network tests, made once per suite: nginx on 127.0.0.1 over TLS
// from a test CA, a release key that signs what it serves, and the updater environment that
// reaches it under an update host's name (CONNECT_TO).
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/updater/update_commands.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/hex.hpp"
#include "release_signer.hpp"
#include "support/http_servers.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::updater::test {

// The manifest of 1.4.0 for the author role, rolled out to all, whose deb package is
// `package` at `url`.
inline std::string release_manifest(const std::string& url, std::string_view package) {
  return nlohmann::json{{"schema", 1},
                        {"role", "author"},
                        {"version", "1.4.0"},
                        {"publishedAt", 1700},
                        {"releaseNotes", "Fixes"},
                        {"rolloutPercentage", 100},
                        {"targets",
                         {{"linux-x86_64-deb",
                           {{"url", url},
                            {"sha256", encoding::hex_encode(crypto::sha256(as_bytes(package)))},
                            {"size", package.size()},
                            {"kind", "deb"}}}}}}
      .dump();
}

class UpdateServer {
 public:
  // The server's options may hold texts signed with the release key.
  explicit UpdateServer(const std::function<ruded::testing::TestNginxOptions(const ReleaseSigner&)>& options)
      : nginx_(dir_.path(), options(signer_)) {}
  explicit UpdateServer(const ruded::testing::TestNginxOptions& options)
      : UpdateServer([&options](const ReleaseSigner&) { return options; }) {}

  [[nodiscard]] const ReleaseSigner& signer() const { return signer_; }
  [[nodiscard]] const ruded::testing::TestNginx& nginx() const { return nginx_; }

  // `bytes` as the file at the URL path `path`.
  void serve(const std::string& path, std::string_view bytes) const {
    const std::filesystem::path file = nginx_.root() / path.substr(1);
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Version 1.0.0 with its data in `data_directory`, trusting this server's CA and release
  // key, and reaching it as `host`; the clock and the events are the test's.
  void configure(UpdaterEnvironment& env, std::filesystem::path data_directory, const std::string& host) const {
    env.data_directory = std::move(data_directory);
    env.running_version = "1.0.0";
    env.update_host = host;
    env.release_key_pem = signer_.public_pem();
    env.http.ca_file = nginx_.ca_file();
    env.http.connect_to = host + ":443:127.0.0.1:" + std::to_string(nginx_.port());
  }

 private:
  ReleaseSigner signer_;
  ruded::testing::TempDir dir_;
  ruded::testing::TestNginx nginx_;
};

}  // namespace ruded::app::updater::test
