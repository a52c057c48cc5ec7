/*
 * Pins the exact JSON text of a file chunk: key names, key order, and offsets up to the largest
 * 64-bit value written as plain integers.
 */
#include "app/files/file_chunk.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace ruded::app {
namespace {

TEST(FileChunkTest, WritesItsThreeKeysInOrder) {
  EXPECT_EQ(to_json(FileChunk{"QUJD", 524'291, true}).dump(),
            R"({"dataBase64":"QUJD","nextOffset":524291,"complete":true})");
  EXPECT_EQ(to_json(FileChunk{"", 18'446'744'073'709'551'615u, false}).dump(),
            R"({"dataBase64":"","nextOffset":18446744073709551615,"complete":false})");
}

}  // namespace
}  // namespace ruded::app
