// The storage tokens on their whole road: typed on the page, through the dispatcher, the
// publication and its stores to the Authorization line of the uploads (nginx on loopback as
// the hosted store, the presign broker over s3rver as its backup), and no copy left in
// released memory, libcurl's own included: this binary's free() and operator delete keep
// every block released while the probe holds.
#define RUDED_RESIDUE_PROBE_FREE
#include "app/commands/secret_residue.hpp"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "native/author/staged_pages.hpp"
#include "native/crypto/random.hpp"
#include "native/storage/presign_broker.hpp"
#include "support/http_servers.hpp"

namespace ruded::app {
namespace {

namespace fs = std::filesystem;
using testing::residue::Device;
using testing::residue::hold_released_blocks;
using testing::residue::released_blocks_hold;

// A token only this test knows, in wiping storage: "<prefix>" and 48 random hex digits.
crypto::SecureString fresh_token(std::string_view prefix) {
  std::array<std::uint8_t, 24> random{};
  EXPECT_TRUE(crypto::random_bytes(random));
  crypto::SecureBuffer text;
  text.append(as_bytes(prefix));
  for (const std::uint8_t byte : random) {
    constexpr std::string_view kDigits = "0123456789abcdef";
    text.push_back(static_cast<std::uint8_t>(kDigits[byte >> 4]));
    text.push_back(static_cast<std::uint8_t>(kDigits[byte & 15]));
  }
  crypto::wipe(random.data(), random.size());
  return crypto::SecureString(text.text_view());
}

class StorageTokenResidueTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    hosted_token_ = new crypto::SecureString(fresh_token("hosted-write-token-"));
    broker_token_ = new crypto::SecureString(fresh_token("broker-read-token-"));
    servers_ = new testing::TempDir();
    fs::create_directories(servers_->path() / "s3");
    // The hosted store takes PUTs bearing any token of the hosted form (a pattern: the token
    // itself appears nowhere but in the test's wiping strings).
    plain_port_ = testing::free_port();
    auto options = testing::store_nginx_options();
    options.http_config =
        "  map \"$request_method:$http_authorization\" $refused_put {\n"
        "    default 0;\n    \"~^PUT:Bearer hosted-write-token-[0-9a-f]{48}$\" 0;\n    \"~^PUT:\" 1;\n  }\n";
    options.server_config = "    listen 127.0.0.1:" + std::to_string(plain_port_) + ";\n" + options.server_config;
    nginx_ = new testing::TestNginx(servers_->path() / "nginx", options);
    // The broker learns its token from its arguments, wiped once it runs.
    broker_ = new storage::test_servers::PresignBroker(servers_->path() / "s3", std::string(broker_token_->view()));
  }
  static void TearDownTestSuite() {
    delete broker_;
    delete nginx_;
    delete servers_;
    delete broker_token_;
    delete hosted_token_;
  }

  static std::size_t hosted_blobs() {
    const fs::path dir = nginx_->stored("blob");
    return fs::exists(dir) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), {})) : 0;
  }

  // A staged page as the staging command leaves it.
  static std::string stage(Device& device, std::size_t size, std::uint8_t seed) {
    Bytes page(size);
    for (std::size_t i = 0; i < size; ++i) page[i] = static_cast<std::uint8_t>(seed + i * 31);
    auto file = author::make_staged_page_file(1000, page);
    EXPECT_TRUE(file) << file.error();
    fs::create_directories(device.data() / author::kChapterImportsDir);
    testing::write_file(*author::staged_page_path(device.data(), file->token), as_text(file->contents));
    return file->token;
  }

  // publish_chapter's arguments, the two tokens among them, in wiping storage.
  static crypto::SecureString publish_arguments(const std::vector<std::string>& pages) {
    std::string staged;
    for (const auto& token : pages) staged += (staged.empty() ? "\"" : ",\"") + token + "\"";
    const std::string head = R"({"storyId":"","comicTitle":"Token Harbour","comicSummary":"","contentLanguage":"en",)"
                             R"("publisherIsAuthor":true,"authorName":"","chapterTitle":"Arrival","chapterNumber":1,)"
                             R"("stagedPages":[)" +
                             staged + R"(],"hostedStorageUrl":"http://127.0.0.1:)" + std::to_string(plain_port_) +
                             R"(/store","hostedStorageToken":")";
    const std::string middle =
        R"(","backupPresignUrl":"http://127.0.0.1:)" + broker_->local_port() + R"(/presign","backupPresignToken":")";
    crypto::SecureBuffer text;
    for (const std::string_view part : {std::string_view(head), hosted_token_->view(), std::string_view(middle),
                                        broker_token_->view(), std::string_view("\"}")}) {
      text.append(as_bytes(part));
    }
    return crypto::SecureString(text.text_view());
  }

  static inline crypto::SecureString* hosted_token_ = nullptr;
  static inline crypto::SecureString* broker_token_ = nullptr;
  static inline testing::TempDir* servers_ = nullptr;
  static inline testing::TestNginx* nginx_ = nullptr;
  static inline storage::test_servers::PresignBroker* broker_ = nullptr;
  static inline std::uint16_t plain_port_ = 0;
};

TEST_F(StorageTokenResidueTest, AHostedPublicationLeavesNoCopyOfEitherToken) {
  auto device = std::make_unique<Device>();
  ASSERT_TRUE(device->call("prepare_device_vault", crypto::SecureString("{}")).ok);
  ASSERT_TRUE(device->call("create_publisher", crypto::SecureString("{}")).ok);
  const std::vector<std::string> pages = {stage(*device, 700, 51), stage(*device, 900, 52)};
  const std::size_t before = hosted_blobs();

  // The publication, and then the device's whole end, while released blocks are kept.
  hold_released_blocks();
  const auto published = device->call("publish_chapter", publish_arguments(pages));
  device.reset();
  const bool residue = released_blocks_hold({hosted_token_, broker_token_});
  ASSERT_TRUE(published.ok) << published.text.view();
  EXPECT_EQ(hosted_blobs(), before + 2);  // both tokens were sent, and taken
  EXPECT_FALSE(residue);
}

}  // namespace
}  // namespace ruded::app
