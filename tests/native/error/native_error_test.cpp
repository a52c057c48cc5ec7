/*
 * Pins what callers can observe of NativeError: the display text of its variants, the numbers
 * behind its kinds, the details kept for I/O errors, and how a prefix is added to a message.
 */
#include "native/error/native_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ruded {
namespace {

TEST(NativeErrorTest, DisplaysTheTextOfEachVariant) {
  struct Case {
    NativeError error;
    std::string text;
  };
  // Variants with a message put their own label before it, except io and json, which show the bare
  // text. The largest retry time is 2^64 - 1, so the seconds must be kept and printed as an
  // unsigned 64-bit number.
  const Case cases[] = {
      {NativeError::invalid_protocol_object("bad"), "invalid protocol object: bad"},
      {NativeError::history_budget_exceeded(), "history_budget_exceeded"},
      {NativeError::signature_verification_failed(), "signature verification failed"},
      {NativeError::cryptographic_operation_failed(), "cryptographic operation failed"},
      {NativeError::ciphertext_hash_mismatch(), "ciphertext hash does not match its blob id"},
      {NativeError::payment_not_final("pending"), "payment is not final: pending"},
      {NativeError::access_request_used(), "access request has already been used"},
      {NativeError::storage("disk full"), "storage error: disk full"},
      {NativeError::network("timeout"), "network error: timeout"},
      {NativeError::network_rate_limited(0), "network rate limited; retry after 0s"},
      {NativeError::network_rate_limited(18446744073709551615ull),
       "network rate limited; retry after 18446744073709551615s"},
      {NativeError::io("No such file or directory (os error 2)"), "No such file or directory (os error 2)"},
      {NativeError::json("syntax error"), "syntax error"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

// The numbers follow the order of the table above, counted from 0. A variant inserted before Json
// would move it from 11 and fail here.
TEST(NativeErrorTest, VariantsKeepTheirOrder) {
  EXPECT_EQ(static_cast<int>(NativeError::Kind::InvalidProtocolObject), 0);
  EXPECT_EQ(static_cast<int>(NativeError::Kind::NetworkRateLimited), 9);
  EXPECT_EQ(static_cast<int>(NativeError::Kind::Json), 11);
}

TEST(NativeErrorTest, IoErrorsCarryTheSystemTextWithoutPrefix) {
  EXPECT_EQ(NativeError::from_errno(ENOENT).display(), "No such file or directory (os error 2)");
}

TEST(NativeErrorTest, IoErrorsTellAMissingFileApart) {
  EXPECT_TRUE(NativeError::from_errno(ENOENT).is_not_found());
  EXPECT_EQ(NativeError::from_errno(ENOENT).os_error(), ENOENT);
  // A file that may not be opened must not pass for one that is missing.
  EXPECT_FALSE(NativeError::from_errno(EACCES).is_not_found());
  EXPECT_EQ(NativeError::from_errno(EINVAL).io_kind(), NativeError::IoKind::InvalidInput);
  // An error made from text has no errno to derive a kind from, so the kind is given by hand.
  EXPECT_EQ(NativeError::io("state file has no parent", NativeError::IoKind::InvalidInput).display(),
            "state file has no parent");
  // Other variants can be asked too and answer no.
  EXPECT_FALSE(NativeError::storage("x").is_not_found());
}

// The prefix goes between the variant's label and its message. A variant with a fixed text has no
// message to extend and stays as it was.
TEST(NativeErrorTest, PrefixAddsContextOnlyToMessages) {
  EXPECT_EQ(NativeError::invalid_protocol_object("bad").prefixed("vault payload: ").display(),
            "invalid protocol object: vault payload: bad");
  EXPECT_EQ(NativeError::signature_verification_failed().prefixed("x: ").display(),
            "signature verification failed");
}

}  // namespace
}  // namespace ruded
