// The packer run on a small ui directory: a script gets the public link base as a script
// string, with the characters that could end the string or the script escaped, and the
// content-security-policy hash is that of the bytes served.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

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

// A folder of the ui directory is one script made of its pieces, joined in name order: one
// entry, one policy hash, and no entry of a piece. Anything else in a folder, or a script that
// is both a file and a folder, stops the build.
TEST(PackAssetsTest, AFolderOfPiecesIsPackedAsOneScript) {
  testing::TempDir dir;
  const fs::path ui = dir.path() / "ui";
  fs::create_directories(ui / "page");
  testing::write_file(ui / "page" / "02-second.js", "const SECOND = \"@RUDED_PUBLIC_LINK_BASE@\";\n");
  testing::write_file(ui / "page" / "01-first.js", "\"use strict\";\nconst FIRST = 1;\n");
  testing::write_file(ui / "page.html", "<p>page</p>\n");
  const fs::path output = dir.path() / "packed.cpp";
  const auto pack = [&](const std::vector<fs::path>& files) {
    std::vector<std::string> arguments = {(fs::path(ruded::testing::binary_dir()) / "src" / "ruded_pack_assets").string(),
                                          output.string(), ui.string(),
                                          (fs::path(ruded::testing::binary_dir()) / "src" / "generated" / "window-icon-256.png").string(),
                                          "https://ruded.example/open"};
    for (const auto& file : files) arguments.push_back(file.string());
    return testing::run_process(arguments);
  };
  const auto packed = pack({ui / "page" / "02-second.js", ui / "page.html", ui / "page" / "01-first.js"});
  ASSERT_EQ(packed.exit_code, 0) << packed.err;
  const std::string source = testing::read_file(output);
  const std::string served = "\"use strict\";\nconst FIRST = 1;\nconst SECOND = \"https://ruded.example/open\";\n";
  EXPECT_NE(source.find("{\"/page.js\", ByteView(kAsset1, "), std::string::npos) << source;
  EXPECT_NE(source.find("), " + std::to_string(served.size()) + "},\n"), std::string::npos);
  EXPECT_EQ(source.find("01-first"), std::string::npos);
  EXPECT_NE(source.find("\"" + policy_hash(served) + "\""), std::string::npos);
  EXPECT_NE(source.find(".first(1)"), std::string::npos) << "one script hash";

  testing::write_file(ui / "page" / "notes.txt", "not a piece\n");
  const auto other = pack({ui / "page" / "01-first.js", ui / "page" / "notes.txt"});
  EXPECT_NE(other.exit_code, 0);
  EXPECT_NE(other.err.find("holds only the .js pieces of one script"), std::string::npos) << other.err;
  testing::write_file(ui / "page.js", "const WHOLE = 1;\n");
  for (const auto& files : {std::vector<fs::path>{ui / "page.js", ui / "page" / "01-first.js"},
                            std::vector<fs::path>{ui / "page" / "01-first.js", ui / "page.js"}}) {
    const auto both = pack(files);
    EXPECT_NE(both.exit_code, 0);
    EXPECT_NE(both.err.find("/page.js is both a file and a folder of pieces"), std::string::npos) << both.err;
  }
}

}  // namespace
}  // namespace ruded::app::context
