/*
 * Checks the assets built into the application against the ui directory they are packed from. One
 * helper rebuilds from the source files what should be served, another derives the script hashes
 * from that result, and the tests compare both with the context that build_context() returns. The
 * remaining tests cover the request lookup, the policy attached to HTML, a corrupt entry, media
 * types, and the window and icon settings.
 */
#include "app/context/asset_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "app/context/app_context.hpp"
#include "app/context/content_security_policy.hpp"
#include "native/crypto/sha256.hpp"
#include "native/encoding/base64.hpp"
#include "native/network/share_link_codec.hpp"
#include "support/paths.hpp"
#include "support/sandbox.hpp"

namespace ruded::app::context {
namespace {

// Read when the test runs, whereas the packed assets were fixed at build time, so a ui file edited
// without repacking makes the comparisons fail.
const std::filesystem::path kUi = std::filesystem::path(ruded::testing::source_dir()) / "ui";

// What the packer serves, by request path: each file of ui/ as written, and each folder's
// script pieces joined in name order as "/<folder>.js"; in scripts the public link base in
// place of its token.
std::map<std::string, std::string> served_assets() {
  std::map<std::string, std::vector<std::filesystem::path>> sources;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(kUi)) {
    // Only the file's own name is tested for a leading dot.
    if (!entry.is_regular_file() || entry.path().filename().string().starts_with(".")) continue;
    const std::filesystem::path relative = entry.path().lexically_relative(kUi);
    // The first path component names the script: author/01-shell.js and author/02-pages.js both
    // map to /author.js, while styles.css at the top maps to /styles.css.
    const std::string path = relative.has_parent_path() ? "/" + relative.begin()->generic_string() + ".js"
                                                        : "/" + relative.generic_string();
    sources[path].push_back(entry.path());
  }
  std::map<std::string, std::string> assets;
  for (auto& [path, files] : sources) {
    // Directory iteration has no specified order, and the pieces are concatenated, so without the
    // sort the contents and their hash could differ between machines.
    std::sort(files.begin(), files.end());
    std::string contents;
    for (const auto& file : files) contents += ruded::testing::read_file(file);
    if (path.ends_with(".js")) {
      // The token includes its quotes, so only a complete double-quoted string is replaced. The
      // base goes in unescaped, which matches the packer only while it has no character the packer
      // would escape, such as a quote or <.
      const std::string token = "\"@RUDED_PUBLIC_LINK_BASE@\"";
      const std::string literal = "\"" + std::string(network::public_link_base()) + "\"";
      // The search resumes after the inserted literal, so replaced text is never scanned again and
      // the loop ends whatever the base contains.
      for (auto at = contents.find(token); at != std::string::npos; at = contents.find(token, at + literal.size())) {
        contents.replace(at, token.size(), literal);
      }
    }
    assets[path] = contents;
  }
  return assets;
}

// The hashes come out in path order because the map is sorted; the tests below compare them in
// that order, both as a list and inside the policy string.
std::vector<std::string> expected_script_hashes() {
  std::vector<std::string> hashes;
  for (const auto& [path, bytes] : served_assets()) {
    if (path.ends_with(".js")) hashes.push_back("'sha256-" + encoding::base64_encode(crypto::sha256(as_bytes(bytes))) + "'");
  }
  return hashes;
}

TEST(PackedAssetsTest, EveryFileOfTheUiDirectoryIsPackedCompressedAndServedAsWritten) {
  const AppContext context = build_context();
  const auto assets = served_assets();
  // Equal counts, together with the lookup of every expected path below, leave no room for an
  // unexpected extra entry.
  ASSERT_EQ(context.assets.entries().size(), assets.size());
  // The asset table's ten: the author page's script is packed from its pieces as one.
  EXPECT_EQ(assets.size(), 10U);
  // A piece must not be reachable under its own path, only as part of the joined script.
  EXPECT_FALSE(context.assets.get("/author/01-shell.js"));
  for (const auto& [path, contents] : assets) {
    const auto bytes = context.assets.get(path);
    ASSERT_TRUE(bytes) << path;
    EXPECT_EQ(as_text(*bytes), contents) << path;
  }
  for (const PackedAsset& asset : context.assets.entries()) {
    EXPECT_EQ(asset.brotli.empty(), false);
    // Very small files may not shrink under Brotli, so the size comparison applies only above 200
    // bytes.
    if (asset.served_size > 200) {
      EXPECT_LT(asset.brotli.size(), asset.served_size) << asset.path;
    }
  }
}

TEST(PackedAssetsTest, TheAuthorPageGetsThePublicLinkBaseBeforeItsHash) {
  const AppContext context = build_context();
  const auto bytes = context.assets.get("/author.js");
  ASSERT_TRUE(bytes);
  const std::string served(as_text(*bytes));
  EXPECT_EQ(served.find("@RUDED_PUBLIC_LINK_BASE@"), std::string::npos);
  EXPECT_NE(served.find("const PUBLIC_LINK_BASE = \"" + std::string(network::public_link_base()) + "\";"),
            std::string::npos);
}

TEST(PackedAssetsTest, ScriptHashesAreSha256OfEachScriptFileInBase64) {
  const auto expected = expected_script_hashes();
  // Guards against two empty lists comparing equal.
  ASSERT_FALSE(expected.empty());
  const auto packed = packed_script_hash_sources();
  EXPECT_EQ(std::vector<std::string>(packed.begin(), packed.end()), expected);
  // 8 characters of 'sha256- with its opening quote, 44 of Base64 for the 32-byte digest, and the
  // closing quote make 53.
  for (const auto& hash : expected) EXPECT_EQ(hash.size(), 53U);
  EXPECT_EQ(expected.size(), 4U) << "one per script asset";
}

TEST(AssetProviderTest, ServesByTheLookupOrderAndAttachesThePolicyToHtml) {
  const AppContext context = build_context();
  // Compared as an exact string, so directive order and spacing matter; the hashes extend
  // script-src, which is why img-src is added after them.
  std::string policy = "default-src 'self'; connect-src 'self' ipc: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'";
  for (const auto& hash : expected_script_hashes()) policy += " " + hash;
  policy += "; img-src 'self' blob:";
  const std::string page = ruded::testing::read_file(kUi / "author.html");

  struct Case {
    std::string request;
    std::optional<std::string> served_path;  // nothing: not found
    std::string_view media_type;
    bool policy;
  };
  // The hits cover an omitted .html, a trailing slash, percent-encoding (%61 is a) and a missing
  // leading slash. The misses show that the root has no default page, that case matters, and that
  // parent segments and an encoded NUL do not reach the page.
  const std::vector<Case> cases = {
      {"/author.html", "/author.html", "text/html", true},
      {"/author", "/author.html", "text/html", true},
      {"/author/", "/author.html", "text/html", true},
      {"/author.html/", "/author.html", "text/html", true},
      {"/%61uthor.html", "/author.html", "text/html", true},
      {"author.html", "/author.html", "text/html", true},
      {"/styles.css", "/styles.css", "text/css", false},
      {"/common.js", "/common.js", "text/javascript", false},
      {"/author-icon.svg", "/author-icon.svg", "image/svg+xml", false},
      {"/", std::nullopt, "", false},
      {"", std::nullopt, "", false},
      {"/index.html", std::nullopt, "", false},
      {"/missing.js", std::nullopt, "", false},
      {"/../author.html", std::nullopt, "", false},
      {"/AUTHOR.HTML", std::nullopt, "", false},
      {"/author.html%00", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    const auto served = context.assets.serve(c.request);
    ASSERT_EQ(served.has_value(), c.served_path.has_value()) << c.request;
    if (!served) continue;
    EXPECT_EQ(served->path, *c.served_path) << c.request;
    EXPECT_EQ(served->media_type, c.media_type) << c.request;
    EXPECT_EQ(served->content_security_policy.has_value(), c.policy) << c.request;
    if (c.policy) {
      EXPECT_EQ(*served->content_security_policy, policy);
      EXPECT_EQ(as_text(served->body), page);
    }
  }
}

TEST(AssetProviderTest, AnEntryThatDoesNotDecompressIsNotServed) {
  // Static storage is required here: the constexpr table below holds a pointer to these bytes.
  static constexpr std::uint8_t kGarbage[] = {0xff, 0x00, 0x12};
  static constexpr PackedAsset kAssets[] = {{"/broken.html", ByteView(kGarbage, sizeof kGarbage), 10}};
  const AssetProvider provider(kAssets, {});
  EXPECT_FALSE(provider.get("/broken.html"));
  // Requested without its extension, the entry is still refused, so the .html fallback does not
  // bypass the decompression failure.
  EXPECT_FALSE(provider.serve("/broken"));
}

TEST(AssetProviderTest, MediaTypesFollowTheExtension) {
  EXPECT_EQ(media_type_for("/a.html"), "text/html");
  EXPECT_EQ(media_type_for("/a.css"), "text/css");
  EXPECT_EQ(media_type_for("/a.js"), "text/javascript");
  EXPECT_EQ(media_type_for("/a.svg"), "image/svg+xml");
  EXPECT_EQ(media_type_for("/a.png"), "image/png");
  EXPECT_EQ(media_type_for("/a.bin"), "application/octet-stream");
}

TEST(AppContextTest, DescribesTheOneWindowAndTheIcon) {
  const AppContext context = build_context();
  EXPECT_EQ(context.product_name, "Ruded Author");
  EXPECT_EQ(context.version, "1.0.0");
  EXPECT_EQ(context.package.name, "ruded-author");
  EXPECT_EQ(context.package.description, "Ruded native publisher application");
  EXPECT_EQ(context.window.label, "main");
  EXPECT_EQ(context.window.start_page, "author.html");
  EXPECT_EQ(context.window.title, "Ruded Author");
  EXPECT_EQ(std::make_pair(context.window.width, context.window.height), std::make_pair(1180, 780));
  EXPECT_EQ(std::make_pair(context.window.min_width, context.window.min_height), std::make_pair(720, 620));
  // The start page has no leading slash, so this also relies on the lookup accepting such a path.
  EXPECT_TRUE(context.assets.serve(context.window.start_page));

  // 256 * 256 pixels of 4 bytes each; asserted first because the lambda below indexes the buffer
  // unchecked.
  ASSERT_EQ(context.icon.rgba.size(), 262144U);
  EXPECT_EQ(std::make_pair(context.icon.width, context.icon.height), std::make_pair(256, 256));
  // Rows are stored top to bottom with alpha as the fourth byte: (255, 255) gives (255 * 256 +
  // 255) * 4 + 3 = 262143, the last byte.
  const auto alpha = [&](int x, int y) { return context.icon.rgba[static_cast<std::size_t>((y * 256 + x) * 4 + 3)]; };
  EXPECT_EQ(alpha(0, 0), 0) << "rounded corners are transparent";
  EXPECT_EQ(alpha(255, 255), 0);
  EXPECT_EQ(alpha(128, 128), 255);
}

}  // namespace
}  // namespace ruded::app::context
