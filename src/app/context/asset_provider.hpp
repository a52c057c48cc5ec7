// Serves the packed pages: resolves a request path to an entry, decompresses its Brotli
// stream into a fresh buffer on every request (nothing is cached), picks the media type
// from the extension and attaches the content-security policy to HTML answers.
//
// Read-only after construction; get() and serve() may be called from any thread at once.
// The tables it is built over must outlive it (the packed tables are static).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/packed_assets.hpp"
#include "native/encoding/bytes.hpp"

namespace ruded::app::context {

struct ServedAsset {
  std::string path;  // the entry that answered ("/author.html" for a request of "/author")
  Bytes body;
  std::string_view media_type;
  std::optional<std::string> content_security_policy;  // HTML answers only
};

class AssetProvider {
 public:
  AssetProvider(std::span<const PackedAsset> assets, std::span<const std::string_view> script_hash_sources);

  // The decompressed bytes of the entry with exactly this path, or nothing.
  [[nodiscard]] std::optional<Bytes> get(std::string_view path) const;

  // A page request: the path loses a trailing "/", is percent-decoded (an empty path
  // becomes "index.html") and is looked up as itself, then + ".html", then + "/index.html",
  // then as "/index.html". Nothing when no entry matches: the request answers "not found".
  [[nodiscard]] std::optional<ServedAsset> serve(std::string_view request_path) const;

  [[nodiscard]] std::span<const PackedAsset> entries() const { return assets_; }

  // The hash sources the policy of an HTML page lists: the global script hashes followed
  // by the page's own inline-script hashes (none: the pages load only script files).
  [[nodiscard]] std::vector<std::string_view> script_hash_sources(std::string_view html_path) const;

 private:
  [[nodiscard]] const PackedAsset* find(std::string_view path) const;

  std::span<const PackedAsset> assets_;
  std::span<const std::string_view> script_hashes_;
};

// The media type served for a path, chosen by its extension.
[[nodiscard]] std::string_view media_type_for(std::string_view path);

}  // namespace ruded::app::context
