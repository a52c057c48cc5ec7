/*
 * Checks the two readers that split a call into a command name and its argument text: one takes a
 * length-prefixed message, the other an ipc address with percent escapes. Both return an empty
 * result for malformed input, and neither table expects the arguments to be checked as JSON.
 */
#include "platform/shell/bridge_message.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace ruded::platform {
namespace {

// In "10:app_status{}" the ten bytes after the colon are the name and "{}" is left over as
// arguments. Because the length sets the boundary, a colon inside the arguments does no harm. Up
// to nine digits are accepted, leading zeros included.
TEST(BridgeMessageTest, TheNameIsTakenByItsLengthAndTheRestIsTheArguments) {
  struct Case {
    std::string_view message;
    std::optional<std::string_view> name;
    std::string_view arguments;
  };
  const Case cases[] = {
      {"10:app_status{}", "app_status", "{}"},
      {R"(20:migrate_device_vault{"passphrase":"a:b"})", "migrate_device_vault", R"({"passphrase":"a:b"})"},
      {"10:app_status", "app_status", ""},
      {"0:{}", "", "{}"},                        // an empty name: no command, the shell says so
      {"5:caf\xc3\xa9{}", "caf\xc3\xa9", "{}"},  // the length counts UTF-8 bytes
      {"000000010:app_status{}", "app_status", "{}"},
      {"11:app_status", std::nullopt, ""},            // longer than what follows
      {"0000000010:app_status{}", std::nullopt, ""},  // ten digits
      {":app_status{}", std::nullopt, ""},
      {"1a:app_status{}", std::nullopt, ""},
      {"-1:app_status{}", std::nullopt, ""},
      {"app_status", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto read = read_bridge_message(c.message);
    // Stops at a mismatch, so the name is dereferenced below only when both sides have one. In
    // refused rows the arguments column is not compared.
    ASSERT_EQ(read.has_value(), c.name.has_value()) << c.message;
    if (!read) continue;
    EXPECT_EQ(read->name, *c.name) << c.message;
    EXPECT_EQ(read->arguments.view(), c.arguments) << c.message;
  }
}

// The path gives the name and the query gives the arguments, both percent-decoded:
// "plugin%3Adialog%7Copen" becomes "plugin:dialog|open". Unlike in the length-prefixed form, an
// empty name is refused here, as is an escape that is cut short or not hexadecimal.
TEST(BridgeMessageTest, AnIpcAddressNamesTheCallAndHoldsTheOtherArguments) {
  struct Case {
    std::string_view uri;
    std::optional<std::string_view> name;
    std::string_view arguments;
  };
  const Case cases[] = {
      {"ipc://localhost/stage_chapter_page_chunk?%7B%22importToken%22%3A%22ab%22%7D", "stage_chapter_page_chunk",
       R"({"importToken":"ab"})"},
      {"ipc://localhost/skip_update", "skip_update", ""},  // bytes alone: no keys
      {"ipc://localhost/skip_update?", "skip_update", ""},
      {"ipc://localhost/plugin%3Adialog%7Copen?{}", "plugin:dialog|open", "{}"},
      {"ipc://localhost/a?%7b%7D", "a", "{}"},  // either letter case of an escape
      {"ipc://localhost/", std::nullopt, ""},
      {"ipc://localhost/?{}", std::nullopt, ""},
      {"ipc://localhost/a?%7", std::nullopt, ""},
      {"ipc://localhost/a?%zz", std::nullopt, ""},
      {"ipc://localhost/a%2?{}", std::nullopt, ""},
      {"ipc://elsewhere/a?{}", std::nullopt, ""},
      {"ruded-app://author/a?{}", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    const auto read = read_ipc_address(c.uri);
    ASSERT_EQ(read.has_value(), c.name.has_value()) << c.uri;
    if (!read) continue;
    EXPECT_EQ(read->name, *c.name) << c.uri;
    EXPECT_EQ(read->arguments.view(), c.arguments) << c.uri;
  }
}

}  // namespace
}  // namespace ruded::platform
