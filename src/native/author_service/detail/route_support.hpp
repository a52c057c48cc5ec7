// What the routes share: hexadecimal digits, the status-only answer of an error, the CBOR answer of a record,
// and whether an object hash is listed by the catalogue's publisher manifest.
#pragma once

#include <algorithm>
#include <memory>
#include <string_view>
#include <utility>

#include "native/author_service/author_router.hpp"
#include "native/encoding/hex_digit.hpp"
#include "native/records/canonical.hpp"
#include "native/records/catalog.hpp"

namespace ruded::author_service {

inline constexpr std::string_view kCborContentType = "application/cbor";

using encoding::hex_digit_value;

[[nodiscard]] inline AuthorResponse error_response(const NativeError& error) {
  return AuthorResponse::status_only(author_error_status(error));
}

// 200 with the record's canonical bytes, or the status of its encoding error.
template <class T>
[[nodiscard]] AuthorResponse cbor_response(const T& record) {
  auto encoded = records::to_canonical_cbor(record);
  if (!encoded) return error_response(encoded.error());
  AuthorResponse response;
  response.content_type = kCborContentType;
  response.body = std::make_shared<const Bytes>(std::move(*encoded));
  return response;
}

// Runs the undo when the scope ends without keep(): a vault change whose persisting failed,
// or was cancelled with the request (the connection's deadline), leaves the vault as it was.
template <class Undo>
class UndoUnlessKept {
 public:
  explicit UndoUnlessKept(Undo undo) : undo_(std::move(undo)) {}
  ~UndoUnlessKept() {
    if (!kept_) undo_();
  }
  UndoUnlessKept(const UndoUnlessKept&) = delete;
  UndoUnlessKept& operator=(const UndoUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  Undo undo_;
  bool kept_ = false;
};

[[nodiscard]] inline bool is_listed(const records::PublisherCatalog& catalog, const Bytes32& object_hash) {
  return std::ranges::find(catalog.publisher.payload.authorized_objects, object_hash) !=
         catalog.publisher.payload.authorized_objects.end();
}

}  // namespace ruded::author_service
