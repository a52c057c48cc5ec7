// The JSON the data plane writes to the pages, as exact texts.
#include "app/data_plane/data_plane_contract.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace ruded::app::contract {
namespace {

using records::to_json_text;

TEST(DataPlaneResultJsonTest, AnAbsentWarningIsNull) {
  EXPECT_EQ(to_json_text(DataPlaneStopResult{true, std::nullopt}), R"({"stopped":true,"warning":null})");
}

}  // namespace
}  // namespace ruded::app::contract
