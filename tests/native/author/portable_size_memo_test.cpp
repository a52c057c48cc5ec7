/*
 * Checks when a vault's encoded size is measured afresh and when a remembered size may be used. A
 * test passes a record at a limit equal to its exact encoded size, makes the record longer, and
 * expects the same limit to fail.
 */
#include <gtest/gtest.h>

#include "author_record_fixture.hpp"
#include "native/author/author_vault.hpp"
#include "native/author/offers.hpp"
#include "native/records/vault_payload.hpp"

namespace ruded::author {
namespace portable_size_memo_test {

using namespace testing;

const OfferTerms kFree{"free", "none", "FREE", 0, "free"};

std::uint64_t encoded_size(const AuthorVault& record) {
  return records::encode_publisher_vault_payload(record.payload)->size();
}

TEST(PortableSizeMemoTest, AMarkedChangeIsMeasuredAgain) {
  AuthorVault record = make_record();
  record.portable_size_memo.enabled = true;
  const std::uint64_t size = encoded_size(record);
  EXPECT_TRUE(check_portable_vault_limit(record, size));
  ASSERT_TRUE(sign_chapter_offer(record, kChapter, kFree, kNow, kNow + kOfferWindowSeconds));  // marks the change
  // Signing made the encoding longer than the old limit, so a stale remembered size would wrongly
  // pass here.
  EXPECT_FALSE(check_portable_vault_limit(record, size));
  EXPECT_TRUE(check_portable_vault_limit(record, encoded_size(record)));
}

TEST(PortableSizeMemoTest, WithoutTheMemoEveryCheckMeasures) {
  AuthorVault record = make_record();
  const std::uint64_t size = encoded_size(record);
  EXPECT_TRUE(check_portable_vault_limit(record, size));
  // This test never enables the memo, so even a change made directly to the payload must show in
  // the next check.
  record.payload.used_requests.insert(filled(0x42));  // not marked
  EXPECT_FALSE(check_portable_vault_limit(record, size));
}

}  // namespace portable_size_memo_test
}  // namespace ruded::author
