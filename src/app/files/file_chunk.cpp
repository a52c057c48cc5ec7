/*
 * Turns a file chunk into a JSON object that keeps its keys in the order they are inserted.
 */
#include "app/files/file_chunk.hpp"

#include <nlohmann/json.hpp>

namespace ruded::app {

nlohmann::ordered_json to_json(const FileChunk& chunk) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["dataBase64"] = chunk.data_base64;
  out["nextOffset"] = chunk.next_offset;
  out["complete"] = chunk.complete;
  return out;
}

}  // namespace ruded::app
