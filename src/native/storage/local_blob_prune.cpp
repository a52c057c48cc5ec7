/*
 * Walks a blob directory two levels deep and deletes either the blobs missing from a keep set or
 * the leftovers of unfinished writes. One walk serves both jobs: it lists each subdirectory's
 * regular files and hands their names to a visitor, which decides by name alone. Names are parsed
 * strictly, so that a hash taken from a file name leads back to exactly that file. The blocking
 * functions do the work, and the awaitable ones run them as a single step on the blocking pool. No
 * state is kept between calls.
 */
#include "native/storage/local_blob_prune.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <string>

#include "native/encoding/hex.hpp"
#include "native/files/blocking_io.hpp"
#include "native/storage/local_blob_store.hpp"
#include "native/text/unicode.hpp"

namespace ruded::storage {

namespace {

// Must match the text that temporary_blob_path in local_blob_store.cpp puts after the hash, or the
// sweep no longer recognises the files.
constexpr std::string_view kTemporaryMarker = ".tmp-";

// The empty case needs its own test, since all_of is true for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using Directory = std::unique_ptr<DIR, DirCloser>;

// Opens a directory; nullptr with errno set. A subdirectory is opened without following a
// link put in its place since it was listed (the root may well be a link).
Directory open_directory(int parent, const char* name, bool follow) {
  // O_DIRECTORY turns anything but a directory into an error at the open, and O_NOFOLLOW does the
  // same for a link in the last component.
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return nullptr;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    // close() may overwrite errno, which the callers read when they get nullptr. On success the
    // stream owns the descriptor and closedir releases both.
    const int error = errno;
    ::close(fd);
    errno = error;
  }
  return Directory(dir);
}

// Directory gone meanwhile, or replaced by something that is not one.
bool vanished(int error) { return error == ENOENT || error == ENOTDIR || error == ELOOP; }

// Gone means the entry was deleted between being listed and being examined; the walk skips it as
// it does Other.
enum class EntryType : std::uint8_t { Dir, Regular, Other, Gone };

// The entry's own type (a link is Other), from the listing or, where the file system does
// not give it, from fstatat without following links.
Result<EntryType> entry_type(DIR* dir, const dirent& entry) {
  switch (entry.d_type) {
    case DT_DIR:
      return EntryType::Dir;
    case DT_REG:
      return EntryType::Regular;
    case DT_UNKNOWN:
      break;
    default:
      return EntryType::Other;
  }
  struct stat info {};
  if (::fstatat(::dirfd(dir), entry.d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return EntryType::Gone;
    return fail(NativeError::from_errno(errno));
  }
  if (S_ISDIR(info.st_mode)) return EntryType::Dir;
  if (S_ISREG(info.st_mode)) return EntryType::Regular;
  return EntryType::Other;
}

// The next entry other than "." and "..", nullptr at the end, or the listing's error.
Result<const dirent*> next_entry(DIR* dir) {
  for (;;) {
    // readdir returns nullptr both at the end and on an error, and only errno tells them apart, so
    // it is cleared before every call.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      if (errno != 0) return fail(NativeError::from_errno(errno));
      return nullptr;
    }
    const std::string_view name = entry->d_name;
    // The entry belongs to the stream and may be overwritten by the next read of it, so callers
    // use it before asking for another.
    if (name != "." && name != "..") return entry;
  }
}

// The hash a file of the subdirectory stands for, when it is unmistakably a blob.
std::optional<Bytes32> blob_of(std::string_view file_name, std::string_view subdirectory_name) {
  if (parse_temp_blob_name(file_name, subdirectory_name)) return std::nullopt;
  auto hash = parse_blob_hash(file_name);
  // Decoding accepts upper-case digits, so the hash is encoded again and compared. Otherwise an
  // upper-case name would pass, and the deletion, which rebuilds the lower-case path, would aim at
  // a different file.
  if (!hash || encoding::hex_encode(*hash) != file_name) return std::nullopt;
  // A file "ab…" lying in "cd" is refused here, because its hash would lead to ab/ab… instead.
  if (subdirectory_name.size() != 2 || !file_name.starts_with(subdirectory_name)) return std::nullopt;
  return *hash;
}

}  // namespace

Result<Bytes32> parse_blob_hash(std::string_view text) {
  auto bytes = encoding::hex_decode(text);
  if (!bytes) return fail(NativeError::invalid_protocol_object("invalid blob hash"));
  if (bytes->size() != 32) return fail(NativeError::invalid_protocol_object("blob hash must be 32 bytes"));
  Bytes32 hash{};
  std::ranges::copy(*bytes, hash.begin());
  return hash;
}

// For "<64 digits>.tmp-812-0" the marker is found at 64, the suffix is "812-0", and the dash at 3
// splits it into "812" and "0". The numbers are only checked for being digits, not compared with
// any running process.
std::optional<Bytes32> parse_temp_blob_name(std::string_view file_name, std::string_view subdirectory_name) {
  const auto marker = file_name.find(kTemporaryMarker);
  if (marker == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = file_name.substr(0, marker);
  const std::string_view suffix = file_name.substr(marker + kTemporaryMarker.size());
  auto hash = parse_blob_hash(prefix);
  if (!hash || encoding::hex_encode(*hash) != prefix) return std::nullopt;
  if (subdirectory_name.size() != 2 || !file_name.starts_with(subdirectory_name)) return std::nullopt;
  const auto dash = suffix.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view process = suffix.substr(0, dash);
  const std::string_view counter = suffix.substr(dash + 1);
  if (!all_digits(process) || !all_digits(counter)) return std::nullopt;  // a second "-" is no digit
  return *hash;
}

Result<bool> remove_local_blob_blocking(const std::filesystem::path& root, const Bytes32& hash, files::FileOps& ops) {
  auto removed = ops.remove(blob_file_path(root, hash));
  if (removed) return true;
  // ENOTDIR means a non-directory stands where the subdirectory should be, so the blob cannot
  // exist.
  if (removed.error().is_not_found() || removed.error().os_error() == ENOTDIR) return false;
  return fail(removed.error());
}

async::awaitable<Result<bool>> remove_local_blob(std::filesystem::path root, Bytes32 hash, files::FileOps& ops) {
  // Capturing by reference works because the parameters live in the coroutine frame until the
  // awaited step ends; `ops` is itself a reference and must outlive the call.
  co_return co_await files::run_blocking_io([&]() { return remove_local_blob_blocking(root, hash, ops); });
}

namespace {

// Calls `visit` with each regular file one level down (a subdirectory's name and the file's
// name, both valid UTF-8), one entry at a time; a missing root holds nothing. The first error
// of the listing or of `visit` ends the walk.
Result<void> for_each_blob_file(const std::filesystem::path& root,
                                const std::function<Result<void>(const std::string&, std::string_view)>& visit) {
  Directory top = open_directory(AT_FDCWD, root.c_str(), true);
  if (!top) {
    if (errno == ENOENT) return {};
    return fail(NativeError::from_errno(errno));
  }
  for (;;) {
    auto entry = next_entry(top.get());
    if (!entry) return fail(entry.error());
    if (*entry == nullptr) break;
    auto type = entry_type(top.get(), **entry);
    if (!type) return fail(type.error());
    const std::string subdirectory_name = (*entry)->d_name;
    if (*type != EntryType::Dir || !text::is_valid_utf8(subdirectory_name)) continue;

    // Opened relative to the root's descriptor, so the walk stays in the directory it began with
    // even if the root's path is renamed.
    Directory sub = open_directory(::dirfd(top.get()), subdirectory_name.c_str(), false);
    if (!sub) {
      if (vanished(errno)) continue;
      return fail(NativeError::from_errno(errno));
    }
    for (;;) {
      auto file = next_entry(sub.get());
      if (!file) return fail(file.error());
      if (*file == nullptr) break;
      auto file_type = entry_type(sub.get(), **file);
      if (!file_type) return fail(file_type.error());
      // A view into the stream's entry, valid only during this round; a visitor that needs the
      // name later must copy it.
      const std::string_view file_name = (*file)->d_name;
      if (*file_type != EntryType::Regular || !text::is_valid_utf8(file_name)) continue;
      if (auto visited = visit(subdirectory_name, file_name); !visited) return visited;
    }
  }
  return {};
}

}  // namespace

Result<std::vector<Bytes32>> prune_local_blobs_blocking(const std::filesystem::path& root,
                                                        const std::set<Bytes32>& keep, files::FileOps& ops) {
  std::vector<Bytes32> deleted;
  auto walked = for_each_blob_file(root, [&](const std::string& subdirectory_name, std::string_view file_name) {
    const auto hash = blob_of(file_name, subdirectory_name);
    if (!hash || keep.contains(*hash)) return Result<void>{};
    // The path is rebuilt from the hash, which blob_of has shown to spell the listed name and
    // subdirectory.
    auto removed = remove_local_blob_blocking(root, *hash, ops);
    if (!removed) return Result<void>(fail(removed.error()));
    // A file that someone else deleted first gives false and is not reported as deleted here.
    if (*removed) deleted.push_back(*hash);
    return Result<void>{};
  });
  // On an error the hashes gathered so far are dropped, so the caller cannot learn from the result
  // which blobs are already gone.
  if (!walked) return fail(walked.error());
  return deleted;
}

std::size_t remove_blob_temporaries_blocking(const std::filesystem::path& root, files::FileOps& ops) {
  std::size_t removed = 0;
  (void)for_each_blob_file(root, [&](const std::string& subdirectory_name, std::string_view file_name) {
    if (parse_temp_blob_name(file_name, subdirectory_name)) {
      // Removed under its listed name, since the hash alone does not give the two numbers. A
      // failed removal adds 0 and the walk goes on.
      removed += ops.remove(root / subdirectory_name / std::string(file_name)).has_value() ? 1 : 0;
    }
    return Result<void>{};
  });
  return removed;
}

async::awaitable<Result<std::vector<Bytes32>>> prune_local_blobs(std::filesystem::path root, std::set<Bytes32> keep,
                                                                 files::FileOps& ops) {
  co_return co_await files::run_blocking_io([&]() { return prune_local_blobs_blocking(root, keep, ops); });
}

}  // namespace ruded::storage
