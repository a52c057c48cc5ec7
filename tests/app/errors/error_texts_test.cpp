/*
 * Checks the helper that turns a failed unlock into one fixed sentence for the user. Whatever the
 * error type or cause, the text is the same, and a success keeps its value.
 */
#include "app/errors/error_texts.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "native/error/native_error.hpp"

namespace ruded::app {
namespace {

// Covers three different native causes and a plain string error, since the helper accepts either
// error type.
TEST(ErrorTextsTest, AnyUnlockFailureBecomesThePassphraseSentenceWithoutItsCause) {
  const NativeError causes[] = {NativeError::cryptographic_operation_failed(),
                                NativeError::invalid_protocol_object("invalid vault header"),
                                NativeError::from_errno(2)};
  for (const auto& cause : causes) {
    auto result = err_publisher_passphrase_incorrect(std::expected<int, NativeError>(std::unexpect, cause));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "The publisher passphrase is incorrect.");
  }
  EXPECT_EQ(kPublisherPassphraseIncorrect.size(), 38u);
  auto text_cause = err_publisher_passphrase_incorrect(std::expected<void, std::string>(std::unexpect, "x"));
  EXPECT_EQ(text_cause.error(), "The publisher passphrase is incorrect.");
}

// The unique_ptr cannot be copied, so this compiles only if the helper moves the value through.
// The void case has no value to carry.
TEST(ErrorTextsTest, ASuccessfulUnlockPassesThrough) {
  auto moved = err_publisher_passphrase_incorrect(std::expected<std::unique_ptr<int>, NativeError>(std::make_unique<int>(3)));
  ASSERT_TRUE(moved);
  EXPECT_EQ(**moved, 3);
  EXPECT_TRUE(err_publisher_passphrase_incorrect(std::expected<void, NativeError>()));
}

}  // namespace
}  // namespace ruded::app
