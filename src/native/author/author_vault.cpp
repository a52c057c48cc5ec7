/*
 * Creates the in-memory author record and prepares the state from which a chapter's first version
 * is encrypted. Starting and resuming a chapter share one helper for the content checks and the
 * common fields; they differ in what the record must already hold and in where the chapter key
 * comes from. Neither writes to the record, so a newly drawn key exists only in the returned state
 * until the caller records it. Wallet secrets, by contrast, are stored in the record on first
 * demand, and the size check keeps its last measurement beside the payload.
 */
#include "native/author/author_vault.hpp"

#include <algorithm>
#include <utility>

#include "native/crypto/random.hpp"
#include "native/identity/publisher_identity.hpp"
#include "native/network/onion_identity.hpp"
#include "native/text/unicode.hpp"

namespace ruded::author {

namespace {

Result<std::reference_wrapper<const wallet::PaymentWalletSecret>> ensure_wallet(
    std::optional<wallet::PaymentWalletSecret>& slot) {
  // The slot is filled only after the draw succeeded, so a failure leaves it empty and a later
  // call can try again; a filled slot is never replaced.
  if (!slot) {
    auto secret = wallet::generate_payment_wallet_secret();
    if (!secret) return fail(std::move(secret.error()));
    slot.emplace(std::move(*secret));
  }
  // Refers into the caller's record rather than to a copy, so it must not outlive that record or a
  // reset of the slot.
  return std::cref(*slot);
}

bool blank(std::string_view text) { return text::trim_white_space(text).empty(); }

Result<void> check_chapter_content(std::string_view trimmed_title, std::uint64_t page_count,
                                   std::string_view media_type, std::span<const std::string> locators) {
  // Sizes count bytes, not characters. The title arrives trimmed, but media type and locators are
  // measured with their surrounding white space: 127 bytes of media type plus two trailing spaces
  // make 129 and are refused.
  const bool valid = !trimmed_title.empty() && trimmed_title.size() <= kMaxChapterTitleBytes && page_count >= 1 &&
                     page_count <= kMaxChapterPages && !blank(media_type) &&
                     media_type.size() <= kMaxMediaTypeBytes && !locators.empty() &&
                     locators.size() <= kMaxLocators &&
                     std::all_of(locators.begin(), locators.end(), [](const std::string& locator) {
                       return !blank(locator) && locator.size() <= kMaxLocatorBytes;
                     });
  if (!valid) return fail_protocol("chapter content, metadata, or locators are invalid");
  return {};
}

}  // namespace

Result<AuthorVault> create_author_vault(const crypto::SecretKey32& root_secret,
                                        payment::PaymentVerifierHandle payment_verifier) {
  AuthorVault vault;
  vault.payload.root_secret = root_secret;
  vault.payment_verifier = std::move(payment_verifier);
  // Only success matters here: the reference points into this local record, which is about to be
  // moved out.
  if (auto wallet = ensure_author_payment_wallet(vault); !wallet) return fail(std::move(wallet.error()));
  return vault;
}

Result<std::reference_wrapper<const wallet::PaymentWalletSecret>> ensure_author_payment_wallet(AuthorVault& vault) {
  return ensure_wallet(vault.payload.payment_wallet);
}

Result<std::reference_wrapper<const wallet::PaymentWalletSecret>> ensure_reader_payment_wallet(
    records::ReaderLibrary& library) {
  return ensure_wallet(library.payment_wallet);
}

Result<crypto::SecretKey32> vault_onion_service_identity(const AuthorVault& vault) {
  return network::derive_onion_service_identity(vault.payload.root_secret.view());
}

Result<void> check_portable_vault_limit(const AuthorVault& vault, std::uint64_t limit_bytes) {
  // The memo is mutable, so this writes to a const vault; calls sharing one record need a common
  // lock.
  PortableSizeMemo& memo = vault.portable_size_memo;
  // A measurement counts only for the generation it was taken at: measured at 7, it is reused
  // until mark_payload_changed makes the generation 8, and then the payload is encoded again.
  if (!memo.enabled || !memo.measured || memo.generation != vault.generation) {
    auto encoded = records::encode_publisher_vault_payload(vault.payload);
    if (!encoded) return fail(std::move(encoded.error()));
    // With the memo off this stays false, so switching it on later forces a fresh measurement
    // instead of trusting an old size.
    memo.measured = memo.enabled;
    memo.generation = vault.generation;
    memo.encoded_bytes = encoded->size();
  }
  // The limit itself still passes: with 14,680,064 as the limit, a record of that size is accepted
  // and one byte more is refused.
  if (memo.encoded_bytes > limit_bytes) {
    return fail(NativeError::storage("publisher replay history reached the portable vault limit"));
  }
  return {};
}

namespace {

constexpr std::string_view kChapterExists = "chapter already exists; revisions must use its signed manifest head";

// The state of a chapter's first version, with its content checked; the key is the caller's.
Result<ChapterEncryption> first_version(const AuthorVault& vault, const Bytes32& comic_id, const Bytes32& chapter_id,
                                        std::string_view title, std::uint64_t page_count, std::uint64_t issued_at,
                                        std::string_view media_type, std::span<const std::string> locators) {
  const std::string_view trimmed_title = text::trim_white_space(title);
  if (auto checked = check_chapter_content(trimmed_title, page_count, media_type, locators); !checked) {
    return fail(std::move(checked.error()));
  }
  ChapterEncryption state;
  state.title = std::string(trimmed_title);
  state.media_type = std::string(media_type);
  state.locators.assign(locators.begin(), locators.end());
  // Reserving after the check bounds the allocation, since page_count is at most 500 by now.
  state.pages.reserve(page_count);
  state.publisher_id = identity::vault_publisher_id(vault.payload);
  state.comic_id = comic_id;
  state.chapter_id = chapter_id;
  state.page_count = page_count;
  state.issued_at = issued_at;
  state.sequence = 1;
  return state;
}

}  // namespace

Result<ChapterEncryption> begin_chapter_encryption(const AuthorVault& vault, const Bytes32& comic_id,
                                                   const Bytes32& chapter_id, std::string_view title,
                                                   std::uint64_t page_count, std::uint64_t issued_at,
                                                   std::string_view media_type, std::span<const std::string> locators) {
  auto state = first_version(vault, comic_id, chapter_id, title, page_count, issued_at, media_type, locators);
  if (!state) return state;
  // Either entry alone is enough to refuse, because a fresh key could not open pages encrypted
  // under the one already stored.
  if (vault.payload.chapter_keys.contains(chapter_id) || vault.payload.chapter_heads.contains(chapter_id)) {
    return fail_protocol(std::string(kChapterExists));
  }
  // Drawn last and straight into the state's wiping buffer, so refused calls use no randomness and
  // no loose copy of the key remains.
  if (auto drawn = crypto::random_bytes(state->chapter_key.span()); !drawn) return fail(std::move(drawn.error()));
  return state;
}

Result<ChapterEncryption> resume_chapter_encryption(const AuthorVault& vault, const Bytes32& comic_id,
                                                    const Bytes32& chapter_id, std::string_view title,
                                                    std::uint64_t page_count, std::uint64_t issued_at,
                                                    std::string_view media_type, std::span<const std::string> locators) {
  auto state = first_version(vault, comic_id, chapter_id, title, page_count, issued_at, media_type, locators);
  if (!state) return state;
  const auto key = vault.payload.chapter_keys.find(chapter_id);
  const auto head = vault.payload.chapter_heads.find(chapter_id);
  // The key is required but the head is not: a key without a head may resume, as may a head at
  // sequence 1, while a head at sequence 2 is refused.
  if (key == vault.payload.chapter_keys.end() ||
      (head != vault.payload.chapter_heads.end() && head->second.sequence != 1)) {
    return fail_protocol(std::string(kChapterExists));
  }
  state->chapter_key = key->second;
  state->resumes_unstored = true;
  return state;
}

NativeError chapter_offer_version_overflow() {
  return NativeError::invalid_protocol_object("chapter offer version overflow");
}
NativeError chapter_key_unavailable() { return NativeError::invalid_protocol_object("chapter key is not available"); }
// A storage error, unlike its three neighbours, which are protocol-object errors.
NativeError gift_ledger_unavailable() { return NativeError::storage("gift commitment ledger is unavailable"); }
NativeError gift_intent_unavailable() { return NativeError::invalid_protocol_object("gift intent is unavailable"); }

}  // namespace ruded::author
