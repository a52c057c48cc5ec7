// store_publisher_manifest: writes one signed publisher manifest as its file (the canonical
// bytes under "<object hash>.cbor" in `directory` of the data directory; the author service
// preparation passes "publisher-manifests"), creating the directory when missing, through
// the state-file writer. An existing file of that name is replaced by identical bytes, so
// storing an object twice leaves one file. The result is the object hash in lower-case hex;
// errors are the NativeError or operating-system text.
//
// A coroutine on the Runtime: the directory is made on the blocking pool, and the write is
// serialised with every other state-file write by the writer's one mutex.
#pragma once

#include <filesystem>
#include <string>

#include "native/async/awaitable.hpp"
#include "native/files/file_ops.hpp"
#include "native/manifests/manifest_files.hpp"

namespace ruded::manifests {

// `ops` is the seam for fault injection; it must outlive the call.
[[nodiscard]] async::awaitable<TextResult<std::string>> store_publisher_manifest(
    std::filesystem::path data_dir, std::string directory, SignedPublisherManifest object,
    files::FileOps& ops = files::system_file_ops());

}  // namespace ruded::manifests
