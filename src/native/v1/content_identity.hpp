// The derived identities of a chapter's content: the content ID (a digest of the chapter
// ID and its page blob IDs, in page order) and the chapter revision ID (a digest of the
// chapter ID, the content ID and the chapter key commitment). Each digest is SHA-256 of the
// canonical CBOR of an array whose items are byte sequences written as arrays of unsigned
// integers, the first being the identity's domain label. Pure functions; any thread.
//
// Failures are InvalidProtocolObject: "<label> must not be zero" for an all-zero input,
// "content identity requires non-empty page blobs" for an empty or zero-holding page list.
#pragma once

#include <span>
#include <string_view>

#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"

namespace ruded::v1 {

// Fails with "<label> must not be zero" when all 32 bytes are zero.
[[nodiscard]] Result<void> require_nonzero_id(const Bytes32& value, std::string_view label);

// The digests are taken over the labelled inputs of native/v1/digest_inputs.hpp
// (encode_content_id_input, encode_chapter_revision_input).
[[nodiscard]] Result<Bytes32> content_id(const Bytes32& chapter_id, std::span<const Bytes32> page_blob_ids);
[[nodiscard]] Result<Bytes32> chapter_revision_id(const Bytes32& chapter_id, const Bytes32& content_id,
                                                  const Bytes32& key_commitment);

}  // namespace ruded::v1
