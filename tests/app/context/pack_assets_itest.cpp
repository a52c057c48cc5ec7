// The packer run on a small ui directory: a script gets the public link base as a script
// string, with the characters that could end the string or the script escaped, and the
// content-security-policy hash is that of the bytes served.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "native/crypto/sha256.hpp"
#include "native/encoding/base64.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::context {
namespace {

namespace fs = std::filesystem;

std::string policy_hash(std::string_view bytes) {
  return "'sha256-" + encoding::base64_encode(crypto::sha256(as_bytes(bytes))) + "'";
}

TEST(PackAssetsTest, TheBaseIsWrittenAsAScriptStringBeforeTheScriptIsHashed) {
  testing::TempDir dir;
  const fs::path ui = dir.path() / "ui";
  fs::create_directories(ui);
  testing::write_file(ui / "page.js",
                      "const BASE = \"@RUDED_PUBLIC_LINK_BASE@\"; const AGAIN = \"@RUDED_PUBLIC_LINK_BASE@\";\n");
  testing::write_file(ui / "page.css", "a { content: \"@RUDED_PUBLIC_LINK_BASE@\"; }\n");
  const fs::path output = dir.path() / "packed.cpp";
  const auto packed =
      testing::run_process({fs::path(ruded::testing::binary_dir()) / "src" / "ruded_pack_assets", output.string(), ui.string(),
                            (fs::path(ruded::testing::binary_dir()) / "src" / "generated" / "window-icon-256.png").string(),
                            "https://a\"<\\b>.example/open", (ui / "page.css").string(), (ui / "page.js").string()});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  const std::string source = testing::read_file(output);
  const std::string served =
      "const BASE = \"https://a\\u0022\\u003c\\u005cb\\u003e.example/open\"; "
      "const AGAIN = \"https://a\\u0022\\u003c\\u005cb\\u003e.example/open\";\n";
  EXPECT_NE(source.find("\"" + policy_hash(served) + "\""), std::string::npos) << source.substr(source.size() - 600);

  // A base that is not printable ASCII stops the build.
  const auto refused =
      testing::run_process({fs::path(ruded::testing::binary_dir()) / "src" / "ruded_pack_assets", output.string(), ui.string(),
                            (fs::path(ruded::testing::binary_dir()) / "src" / "generated" / "window-icon-256.png").string(),
                            "https://\xc3\xa9.example/open", (ui / "page.js").string()});
  EXPECT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("the public link base must be printable ASCII"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace ruded::app::context
