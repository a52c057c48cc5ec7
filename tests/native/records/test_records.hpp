// Records described only for the tests (and the fuzz target): the signed envelope as the
// model strict record, a record with one field per presence rule, a tolerant record, a
// tagged union of newtype and unit variants, and a record with a field of every kind; the
// enumerations and the union of struct variants are the system's own.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "native/records/delegation.hpp"
#include "native/records/offers.hpp"
#include "native/records/payment.hpp"
#include "native/records/record.hpp"

namespace ruded::records::testing {

struct Payload {
  std::uint64_t sequence = 0;
  std::string title;
  friend bool operator==(const Payload&, const Payload&) = default;
};
constexpr auto describe(For<Payload>) {
  return record<Payload>("Payload", UnknownKeys::Refuse, field("sequence", &Payload::sequence),
                         field("title", &Payload::title));
}

// The five fields of a signed object, in declaration order.
struct Envelope {
  std::uint16_t version = 1;
  std::string kind;
  Bytes32 signer_public_key{};
  Payload payload;
  Bytes signature;
  friend bool operator==(const Envelope&, const Envelope&) = default;
};
constexpr auto describe(For<Envelope>) {
  return record<Envelope>("SignedObject", UnknownKeys::Refuse, field("version", &Envelope::version),
                          field("kind", &Envelope::kind), field("signer_public_key", &Envelope::signer_public_key),
                          field("payload", &Envelope::payload), field("signature", &Envelope::signature, as_byte_string));
}

// One field per presence rule.
struct Sample {
  std::uint16_t version = 1;                 // always written, required
  std::optional<Bytes32> previous;           // null when absent
  std::optional<std::string> author_name;    // left out when absent
  std::string content_language = "en";       // left out when "en"; missing reads "en"
  bool publisher_is_author = true;           // left out when true; missing reads true
  std::vector<Bytes32> authorized_objects;   // left out when empty; missing reads empty
  std::vector<std::string> tags;             // always written; missing reads empty
  std::uint64_t limit = 10;                  // always written; missing reads 10
  friend bool operator==(const Sample&, const Sample&) = default;
};
constexpr auto describe(For<Sample>) {
  return record<Sample>("Sample", UnknownKeys::Refuse, field("version", &Sample::version),
                        field("previous", &Sample::previous, null_when_absent),
                        field("author_name", &Sample::author_name, omit_when_absent),
                        field("content_language", &Sample::content_language, omit_when_default("en")),
                        field("publisher_is_author", &Sample::publisher_is_author, omit_when_default(true)),
                        field("authorized_objects", &Sample::authorized_objects, omit_when_empty),
                        field("tags", &Sample::tags, empty_when_missing),
                        field("limit", &Sample::limit, default_when_missing(std::uint64_t{10})));
}

// A record that skips keys it does not know.
struct Tolerant {
  std::uint64_t sequence = 0;
  Bytes32 manifest_hash{};
  friend bool operator==(const Tolerant&, const Tolerant&) = default;
  friend auto operator<=>(const Tolerant&, const Tolerant&) = default;
};
constexpr auto describe(For<Tolerant>) {
  return record<Tolerant>("ManifestRef", UnknownKeys::Skip, field("sequence", &Tolerant::sequence),
                          field("manifest_hash", &Tolerant::manifest_hash));
}

// Records of one and of no field, for the shapes of the unknown-field message.
struct Single {
  std::string secret;
  friend bool operator==(const Single&, const Single&) = default;
};
constexpr auto describe(For<Single>) {
  return record<Single>("Single", UnknownKeys::Refuse, field("secret", &Single::secret));
}
struct Range {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
constexpr auto describe(For<Range>) {
  return record<Range>("Range", UnknownKeys::Refuse, field("start", &Range::start), field("end", &Range::end));
}
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
constexpr auto describe(For<Empty>) { return record<Empty>("Empty", UnknownKeys::Refuse); }

// The system's own unit enumerations (one of four names, one of two) and its tagged union
// of struct variants that skip unknown keys.
using records::AccessProduct;
using records::Capability;
using records::ComicBundle;
using records::MonthlySubscription;
using records::PrepaidBalance;
using Scheme = records::CommitmentScheme;

// A tagged union of newtype variants and a unit variant.
struct Chunk {
  Bytes bytes;
  friend bool operator==(const Chunk&, const Chunk&) = default;
};
struct KeyCapability {
  bool available = false;
  friend bool operator==(const KeyCapability&, const KeyCapability&) = default;
};
struct Failure {
  std::string text;
  friend bool operator==(const Failure&, const Failure&) = default;
};
struct Busy {
  friend bool operator==(const Busy&, const Busy&) = default;
};
using Response = std::variant<Chunk, KeyCapability, Failure, Busy>;
constexpr auto describe(For<Response>) {
  return enumeration<Response>("Response", newtype_variant<Chunk>("Chunk", &Chunk::bytes, as_byte_string),
                               newtype_variant<KeyCapability>("KeyCapability", &KeyCapability::available),
                               newtype_variant<Failure>("Error", &Failure::text), unit_variant<Busy>("Busy"));
}

// A field of every kind.
struct Everything {
  std::uint8_t small = 0;
  std::uint16_t medium = 0;
  std::uint32_t count = 0;
  std::uint64_t large = 0;
  UInt128 amount_minor = 0;
  bool flag = false;
  std::string name;
  Bytes32 id{};
  Bytes signature;
  Bytes vault;
  std::vector<Envelope> objects;
  std::set<std::uint16_t> ports;
  std::map<Bytes32, Tolerant> heads;
  std::vector<std::optional<std::string>> notes;
  std::vector<Capability> capabilities;
  AccessProduct product;
  Response response;
  CborValue extra;
  friend bool operator==(const Everything&, const Everything&) = default;
};
constexpr auto describe(For<Everything>) {
  return record<Everything>(
      "Everything", UnknownKeys::Refuse, field("small", &Everything::small), field("medium", &Everything::medium),
      field("count", &Everything::count), field("large", &Everything::large),
      field("amount_minor", &Everything::amount_minor), field("flag", &Everything::flag),
      field("name", &Everything::name), field("id", &Everything::id),
      field("signature", &Everything::signature, as_byte_string),
      field("vault", &Everything::vault, as_byte_elements), field("objects", &Everything::objects),
      field("ports", &Everything::ports), field("heads", &Everything::heads), field("notes", &Everything::notes),
      field("capabilities", &Everything::capabilities), field("product", &Everything::product),
      field("response", &Everything::response), field("extra", &Everything::extra));
}

}  // namespace ruded::records::testing
