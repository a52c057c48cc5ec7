// Build step: packs the files of ui/ into a C++ source of the application layer.
//
//   ruded_pack_assets <output.cpp> <ui directory> <window icon PNG, 256 x 256> <public link base>
//                     <file>...
//
// Every listed file becomes one entry keyed by its path below the ui directory (with a
// leading "/"), stored as one Brotli stream. A folder of the ui directory holds the pieces of
// one script instead: "<folder>/*.js" are packed as the one entry "/<folder>.js", their texts
// joined in the order of their names, and are not served on their own. In a script file (".js") the text
// "@RUDED_PUBLIC_LINK_BASE@" with its double quotes becomes the public link base as a script
// string; then the script contributes the content-security-policy source
// "'sha256-" + Base64(SHA-256(bytes)) + "'" of the bytes served. The window icon
// is decoded to 256 x 256 RGBA rows. Runs on the build machine only; any failure stops the
// build with a message.
#include <png.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <brotli/encode.h>

namespace {

using Bytes = std::vector<unsigned char>;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "ruded_pack_assets: %s\n", message.c_str());
  std::exit(1);
}

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path.string());
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Bytes brotli(const Bytes& input) {
  Bytes output(BrotliEncoderMaxCompressedSize(input.size()) + 1024);
  std::size_t size = output.size();
  if (BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                            input.data(), &size, output.data()) != BROTLI_TRUE) {
    die("Brotli compression failed");
  }
  output.resize(size);
  return output;
}

std::string hash_source(const Bytes& bytes) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  std::array<unsigned char, 64> text{};
  const int length = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest.size()));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(length)) +
         "'";
}

Bytes icon_rgba(const std::filesystem::path& path) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const Bytes file = read_file(path);
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) {
    die("cannot decode the window icon: " + std::string(image.message));
  }
  if (image.width != 256 || image.height != 256) die("the window icon must be 256 x 256 pixels");
  image.format = PNG_FORMAT_RGBA;
  Bytes rgba(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, rgba.data(), 0, nullptr) == 0) {
    die("cannot decode the window icon: " + std::string(image.message));
  }
  return rgba;
}

void write_array(std::string& out, const std::string& name, const Bytes& bytes) {
  out += "alignas(16) constexpr std::uint8_t " + name + "[] = {";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out += "\n ";
    out += std::to_string(bytes[i]);
    out += ',';
  }
  if (bytes.empty()) out += "0";
  out += "\n};\n";
}

// A script string literal of `text`, which must be printable ASCII (an address is): the
// quote, backslash and angle brackets as \uXXXX, so no build setting can end the string or
// the script.
std::string script_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c < 0x20 || c > 0x7e) die("the public link base must be printable ASCII");
    if (c == '"' || c == '\\' || c == '<' || c == '>') {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[(c >> 4) & 0xf];
      out += kHex[c & 0xf];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

Bytes with_public_link_base(const Bytes& script, const std::string& base) {
  static const std::string kToken = "\"@RUDED_PUBLIC_LINK_BASE@\"";
  const std::string literal = script_string(base);
  std::string text(script.begin(), script.end());
  for (std::size_t at = text.find(kToken); at != std::string::npos; at = text.find(kToken, at + literal.size())) {
    text.replace(at, kToken.size(), literal);
  }
  return Bytes(text.begin(), text.end());
}

std::string c_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) die("usage: ruded_pack_assets <output.cpp> <ui directory> <icon.png> <public link base> <file>...");
  const std::filesystem::path output = argv[1];
  const std::filesystem::path root = std::filesystem::weakly_canonical(argv[2]);
  const std::string public_link_base = argv[4];

  struct Entry {
    std::string path;
    std::vector<std::filesystem::path> files;  // a script's pieces in name order, else one file
  };
  std::vector<Entry> entries;
  std::vector<std::string> folders;  // the scripts made of pieces
  for (int i = 5; i < argc; ++i) {
    const std::filesystem::path file = std::filesystem::weakly_canonical(argv[i]);
    const std::filesystem::path relative = file.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") die(file.string() + " is outside " + root.string());
    const auto depth = std::distance(relative.begin(), relative.end());
    if (depth == 1) {
      entries.push_back({"/" + relative.generic_string(), {file}});
      continue;
    }
    if (depth != 2 || relative.extension() != ".js") {
      die(relative.generic_string() + ": a folder of the ui directory holds only the .js pieces of one script");
    }
    const std::string path = "/" + relative.begin()->generic_string() + ".js";
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.path == path; });
    if (entry == entries.end()) {
      entries.push_back({path, {}});
      folders.push_back(path);
      entry = std::prev(entries.end());
    } else if (std::find(folders.begin(), folders.end(), path) == folders.end()) {
      die(path + " is both a file and a folder of pieces");
    }
    entry->files.push_back(file);
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.path < b.path; });
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].path == entries[i - 1].path) die(entries[i].path + " is both a file and a folder of pieces");
  }
  for (Entry& entry : entries) std::sort(entry.files.begin(), entry.files.end());

  std::string out =
      "// Generated by ruded_pack_assets from the files of ui/. Do not edit.\n"
      "#include \"app/context/packed_assets.hpp\"\n\n"
      "namespace ruded::app::context {\nnamespace {\n\n";
  std::string table = "constexpr PackedAsset kAssets[] = {\n";
  std::string hashes = "constexpr std::string_view kScriptHashes[] = {\n";
  std::size_t script_count = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const bool script = entries[i].path.ends_with(".js");
    Bytes source;
    for (const auto& file : entries[i].files) {
      const Bytes piece = read_file(file);
      source.insert(source.end(), piece.begin(), piece.end());
    }
    const Bytes bytes = script ? with_public_link_base(source, public_link_base) : source;
    const Bytes packed = brotli(bytes);
    const std::string name = "kAsset" + std::to_string(i);
    write_array(out, name, packed);
    table += "  {" + c_string(entries[i].path) + ", ByteView(" + name + ", " + std::to_string(packed.size()) + "), " +
             std::to_string(bytes.size()) + "},\n";
    if (script) {
      hashes += "  " + c_string(hash_source(bytes)) + ",\n";
      ++script_count;
    }
  }
  if (script_count == 0) hashes += "  \"\",\n";
  write_array(out, "kIconRgba", icon_rgba(argv[3]));
  out += "\n" + table + "};\n\n" + hashes + "};\n\n}  // namespace\n\n";
  out += "std::span<const PackedAsset> packed_assets() { return kAssets; }\n";
  out += "std::span<const std::string_view> packed_script_hash_sources() { return std::span(kScriptHashes)"
         ".first(" + std::to_string(script_count) + "); }\n";
  out += "WindowIcon packed_window_icon() { return {256, 256, ByteView(kIconRgba, sizeof kIconRgba)}; }\n\n";
  out += "}  // namespace ruded::app::context\n";

  // Write only on change, so an unchanged ui/ does not rebuild the application layer.
  const std::filesystem::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out;
    if (!file) die("cannot write " + temporary.string());
  }
  std::error_code error;
  if (std::filesystem::exists(output) && read_file(output) == read_file(temporary)) {
    std::filesystem::remove(temporary, error);
    return 0;
  }
  std::filesystem::rename(temporary, output, error);
  if (error) die("cannot write " + output.string() + ": " + error.message());
  return 0;
}
