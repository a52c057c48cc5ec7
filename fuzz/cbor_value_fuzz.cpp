// Any bytes through the value-tree decoder: no crash, no leak, no undefined behaviour, and
// decode -> canonical encode -> decode is stable. The fused canonical writer, the in-place
// canonicalisation followed by the plain writer, the size pass and the comparison sink must
// all agree. skip_cbor_value must pass over or refuse the same bytes without harm.
#include <cstdint>
#include <cstdlib>

#include "native/records/cbor_decoder.hpp"
#include "native/records/cbor_writer.hpp"

using namespace ruded;
using namespace ruded::records;

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView input(data, size);
  {
    RecordDecoder skipper(input);
    (void)skip_cbor_value(skipper);
  }
  RecordDecoder decoder(input);
  auto tree = decode_cbor_value(decoder);
  if (!tree) return 0;

  const Bytes canonical = canonical_cbor(*tree);
  check(encoded_cbor_size(*tree) == canonical.size());
  check(is_canonical_encoding(*tree, canonical));
  const bool input_is_canonical = decoder.offset() == size && is_canonical_encoding(*tree, input);
  check(input_is_canonical == (canonical.size() == size && std::equal(canonical.begin(), canonical.end(), data)));

  CborValue sorted = *tree;
  check(canonicalize_cbor_value(sorted).has_value());
  Bytes plain;
  write_cbor(sorted, plain);
  check(plain == canonical);

  RecordDecoder again(canonical);
  auto second = decode_cbor_value(again);
  check(second.has_value());
  check(again.offset() == canonical.size());
  check(*second == sorted);
  check(canonical_cbor(*second) == canonical);
  return 0;
}
