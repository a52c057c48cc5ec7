/*
 * Closes a blob file's descriptor on destruction, and gives the length of a response's body, which
 * is 0 for a null pointer or no body.
 */
#include <unistd.h>

#include "native/author_service/author_router.hpp"

namespace ruded::author_service {

BlobFile::~BlobFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::uint64_t AuthorResponse::content_length() const {
  if (const auto* bytes = std::get_if<SharedBytes>(&body)) return *bytes ? (*bytes)->size() : 0;
  if (const auto* file = std::get_if<std::shared_ptr<const BlobFile>>(&body)) return *file ? (*file)->length() : 0;
  return 0;
}

}  // namespace ruded::author_service
