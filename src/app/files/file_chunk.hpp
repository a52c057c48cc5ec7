// FileChunk: the answer of every chunked read command (native file reads, staged pages,
// preview pages, backup exports): at most 512 KiB of bytes as standard Base64, the offset
// just behind them, and whether they end the file. Its JSON has exactly the keys dataBase64,
// nextOffset and complete, in that order.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>

namespace ruded::app {

struct FileChunk {
  std::string data_base64;
  std::uint64_t next_offset = 0;
  bool complete = false;
  friend bool operator==(const FileChunk&, const FileChunk&) = default;
};

[[nodiscard]] nlohmann::ordered_json to_json(const FileChunk& chunk);

}  // namespace ruded::app
