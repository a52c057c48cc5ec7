// Manifest registration: turns one signed chapter manifest into its content root and one
// content descriptor per page blob, checks it, makes room among the 32 registered roots by
// giving up prefetched content (the oldest registration first), and registers the content
// with the running data plane. It reports to no one: every outcome ends in the data plane's
// state or, for a skipped manifest, as a text in registration_errors:
//   "Data-plane manifest verification skipped: <cause>"  under the manifest's content root,
//                                                        else its manifest hash, else zeros
//   "Data-plane registration skipped: <cause>"           under the content root
// A data plane that is not running, or no longer the run of the caller's generation, is
// left alone without a text.
//
// Registrations of the publishing path and of the restore are serialised by
// DataPlaneState::registration_lock, held from the room check through the registration; the
// caller must hold neither it nor operation_lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/publishing/data_plane_registration.hpp"
#include "app/state/data_plane_state.hpp"
#include "native/async/awaitable.hpp"
#include "native/data_plane/content_descriptor.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/manifests/manifest_files.hpp"

namespace ruded::app {

inline constexpr std::string_view kManifestKindInvalid = "The data-plane manifest kind is invalid.";
inline constexpr std::string_view kManifestVerificationSkipped = "Data-plane manifest verification skipped: ";
inline constexpr std::string_view kDataPlaneRegistrationSkipped = "Data-plane registration skipped: ";

struct ManifestContent {
  Bytes32 content_root{};
  std::vector<data_plane::ContentDescriptor> descriptors;  // in page order
};

// content_id over the chapter ID and the page blob IDs in page order.
[[nodiscard]] Result<Bytes32> manifest_content_root(const manifests::SignedChapterManifest& manifest);
// The signature, the kind "chapter-manifest", the content root, then one descriptor per page;
// the first failure's display text.
[[nodiscard]] std::expected<ManifestContent, std::string> manifest_content_descriptors(
    const manifests::SignedChapterManifest& manifest);

[[nodiscard]] async::awaitable<void> register_data_plane_manifests(const DataPlaneState& state,
                                                                   const manifests::SignedChapterManifest& manifest,
                                                                   std::uint64_t generation);

// The body of the detached task the publishing command starts after each published chapter.
[[nodiscard]] async::awaitable<void> run_manifest_registration(DataPlaneState state,
                                                               manifests::SignedChapterManifest manifest,
                                                               std::uint64_t generation);

// The DataPlaneRegistration the publishing commands are given: each job runs
// run_manifest_registration.
[[nodiscard]] std::shared_ptr<DataPlaneRegistration> manifest_registration();

}  // namespace ruded::app
