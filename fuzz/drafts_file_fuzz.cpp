// Any bytes through the drafts-file reader: no crash and no undefined behaviour; whatever it
// accepts is written back compactly, and that text reads back to the same drafts and is
// written again byte for byte the same (so a save never changes what a load gave).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "native/author/drafts.hpp"

using namespace ruded;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto drafts = author::parse_author_drafts(text);
  if (!drafts) {
    check(!drafts.error().empty());
    return 0;
  }
  for (const author::AuthorDraft& draft : *drafts) (void)author::is_exportable_draft(draft);
  const std::string written = author::serialize_author_drafts(*drafts);
  auto back = author::parse_author_drafts(written);
  check(back.has_value());
  check(*back == *drafts);
  check(author::serialize_author_drafts(*back) == written);
  return 0;
}
