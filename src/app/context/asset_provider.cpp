/*
 * Turns a request path into a decompressed page. serve() normalises the path, looks its candidates
 * up through find() and adds the media type and, for HTML, the policy; get() takes the path
 * literally, with no fallback. Both inflate through decompress(), which insists on the recorded
 * size.
 */
#include "app/context/asset_provider.hpp"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

#include "app/context/content_security_policy.hpp"
#include "native/encoding/hex_digit.hpp"

namespace ruded::app::context {
namespace {

// A malformed escape is kept as it stands.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text: "%41" at the end still decodes, "%4" stays as written.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = encoding::hex_digit_value(text[i + 1]);
      const int low = encoding::hex_digit_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; decoded output is not scanned again, so "%2541" yields "%41".
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<Bytes> decompress(ByteView stream, std::size_t served_size) {
  Bytes out(served_size);
  std::size_t size = out.size();
  // A stream longer than the buffer fails in the decoder; a shorter one is caught by comparing the
  // written size.
  if (BrotliDecoderDecompress(stream.size(), stream.data(), &size, out.data()) != BROTLI_DECODER_RESULT_SUCCESS ||
      size != served_size) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

AssetProvider::AssetProvider(std::span<const PackedAsset> assets, std::span<const std::string_view> script_hash_sources)
    : assets_(assets), script_hashes_(script_hash_sources) {}

const PackedAsset* AssetProvider::find(std::string_view path) const {
  const auto it = std::find_if(assets_.begin(), assets_.end(), [&](const PackedAsset& a) { return a.path == path; });
  return it == assets_.end() ? nullptr : &*it;
}

std::optional<Bytes> AssetProvider::get(std::string_view path) const {
  const PackedAsset* asset = find(path);
  if (asset == nullptr) return std::nullopt;
  return decompress(asset->brotli, asset->served_size);
}

std::optional<ServedAsset> AssetProvider::serve(std::string_view request_path) const {
  // Runs before decoding, so a final "%2F" is not removed here.
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = percent_decode(request_path);
  if (path.empty()) path = "index.html";
  while (path.starts_with('/')) path.erase(0, 1);
  path.insert(0, "/");

  // For "/author" the second candidate, "/author.html", can match; an unknown path ends at
  // "/index.html".
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "/index.html"};
  for (const std::string& candidate : candidates) {
    const PackedAsset* asset = find(candidate);
    if (asset == nullptr) continue;
    auto body = decompress(asset->brotli, asset->served_size);
    // A stream that fails to decompress ends the request; later candidates are not tried.
    if (!body) return std::nullopt;
    ServedAsset served{std::string(asset->path), std::move(*body), media_type_for(asset->path), std::nullopt};
    // Tests the entry's path, not the request's, so "/author" answered by "/author.html" gets a
    // policy too.
    if (served.path.ends_with(".html")) {
      const auto hashes = script_hash_sources(served.path);
      served.content_security_policy = content_security_policy(hashes);
    }
    return served;
  }
  return std::nullopt;
}

std::vector<std::string_view> AssetProvider::script_hash_sources(std::string_view /*html_path*/) const {
  // Copies the views, not their text; each page gets the same list.
  return {script_hashes_.begin(), script_hashes_.end()};
}

std::string_view media_type_for(std::string_view path) {
  struct Type {
    std::string_view extension;
    std::string_view media_type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},    {".css", "text/css"},         {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".svg", "image/svg+xml"},    {".png", "image/png"},
      {".ico", "image/x-icon"},  {".json", "application/json"}, {".woff2", "font/woff2"},
  };
  // The comparison is case-sensitive: ".PNG" falls through to the generic type.
  for (const Type& type : kTypes) {
    if (path.ends_with(type.extension)) return type.media_type;
  }
  return "application/octet-stream";
}

}  // namespace ruded::app::context
