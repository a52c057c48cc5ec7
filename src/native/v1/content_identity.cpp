/*
 * Validates the inputs of the two identities, then hashes the encoding built in digest_inputs. A
 * failed check returns before anything is encoded, and both functions share require_nonzero_id for
 * their single IDs.
 */
#include "native/v1/content_identity.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "native/crypto/sha256.hpp"
#include "native/v1/digest_inputs.hpp"

namespace ruded::v1 {
namespace {

}  // namespace

Result<void> require_nonzero_id(const Bytes32& value, std::string_view label) {
  if (is_all_zero(value)) return fail_protocol(std::string(label) + " must not be zero");
  return {};
}

Result<Bytes32> content_id(const Bytes32& chapter_id, std::span<const Bytes32> page_blob_ids) {
  // The chapter ID is checked first, so its error wins when the page list is bad too.
  if (auto ok = require_nonzero_id(chapter_id, "chapter ID"); !ok) return std::unexpected(ok.error());
  // Repeated page IDs are accepted; only an empty list or an all-zero entry is refused.
  if (page_blob_ids.empty() || std::ranges::any_of(page_blob_ids, is_all_zero)) {
    return fail_protocol("content identity requires non-empty page blobs");
  }
  return crypto::sha256(encode_content_id_input(chapter_id, page_blob_ids));
}

Result<Bytes32> chapter_revision_id(const Bytes32& chapter_id, const Bytes32& content_id_value,
                                    const Bytes32& key_commitment) {
  // Pointers avoid copying the IDs, and the list order decides which zero value is reported.
  for (const auto& [value, label] : {std::pair{&chapter_id, "chapter ID"}, std::pair{&content_id_value, "content ID"},
                                     std::pair{&key_commitment, "chapter key commitment"}}) {
    if (auto ok = require_nonzero_id(*value, label); !ok) return std::unexpected(ok.error());
  }
  return crypto::sha256(encode_chapter_revision_input(chapter_id, content_id_value, key_commitment));
}

}  // namespace ruded::v1
