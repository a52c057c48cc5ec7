// Any bytes through the derived record decoders (a record with a field of every kind, the
// signed envelope, the presence-rule record, a tagged union): no crash and no undefined
// behaviour; whatever decodes encodes canonically and reads back equal; canonical reading
// accepts the input exactly when it is the canonical encoding of what it decodes to.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "native/records/canonical.hpp"
#include "native/records/cbor_writer.hpp"
#include "native/records/test_records.hpp"

using namespace ruded;
using namespace ruded::records;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

template <class T>
void round_trip(ByteView input) {
  RecordDecoder decoder(input);
  auto value = decode_cbor<T>(decoder);
  auto canonical_read = from_canonical_cbor<T>(input);
  if (!value) {
    check(!canonical_read);
    return;
  }
  auto bytes = to_canonical_cbor(*value);
  check(bytes.has_value());
  // The direct writer and the tree path agree.
  auto tree = to_cbor_value(*value);
  check(tree.has_value());
  check(canonical_cbor(*tree) == *bytes);
  auto back = from_canonical_cbor<T>(*bytes);
  check(back.has_value());
  check(*back == *value);
  const bool same = bytes->size() == input.size() && std::equal(bytes->begin(), bytes->end(), input.begin());
  check(canonical_read.has_value() == same);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the record, so one corpus covers them all.
  const ByteView input(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: round_trip<testing::Everything>(input); break;
    case 1: round_trip<testing::Envelope>(input); break;
    case 2: round_trip<testing::Sample>(input); break;
    case 3: round_trip<testing::AccessProduct>(input); break;
    default: round_trip<std::vector<testing::Response>>(input); break;
  }
  return 0;
}
