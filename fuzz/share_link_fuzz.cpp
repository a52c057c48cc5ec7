// Any text as what a user pastes for a share link (a ruded:// link or a public https link on
// the build's base): no crash, no undefined behaviour; a link that reads writes back as the
// same link and reads again equal; what the input resolves to is itself a link that reads
// and writes back unchanged, and its public form resolves to it again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "native/network/share_link_codec.hpp"

using namespace ruded;
using namespace ruded::network;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto link = parse_share_link(input)) {
    const std::string text = format_share_link(*link);
    auto again = parse_share_link(text);
    check(again.has_value() && *again == *link);
    check(format_share_link(*again) == text);
  } else {
    check(!parse_share_link_text(input).has_value());
  }
  const auto resolved = resolve_share_input(input);
  if (!resolved) return 0;
  auto link = parse_share_link(*resolved);
  check(link.has_value());
  check(format_share_link(*link) == *resolved);
  const auto published = build_public_share_link(*resolved);
  check(published.has_value());
  check(resolve_share_input(*published) == *resolved);
  return 0;
}
