// ManifestRef: the head of one chapter's chain of chapter manifests as the author vault
// remembers it (the values of the vault payload's `chapter_heads`): the newest manifest's
// sequence and the object hash of that signed manifest. Kept only inside the sealed vault
// payload, which is read back without a canonical comparison, so unknown keys are skipped.
// Plain value; any thread.
#pragma once

#include <cstdint>

#include "native/encoding/bytes.hpp"
#include "native/records/codec_instances.hpp"
#include "native/records/record.hpp"

namespace ruded::records {

struct ManifestRef {
  std::uint64_t sequence = 0;
  Bytes32 manifest_hash{};
  friend bool operator==(const ManifestRef&, const ManifestRef&) = default;
};
constexpr auto describe(For<ManifestRef>) {
  return record<ManifestRef>("ManifestRef", UnknownKeys::Skip, field("sequence", &ManifestRef::sequence),
                             field("manifest_hash", &ManifestRef::manifest_hash));
}

}  // namespace ruded::records

// One copy of each codec, in the records library.
RUDED_RECORD_CODECS_EXTERN(ruded::records::ManifestRef);
