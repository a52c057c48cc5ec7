// The content identities recomputed by an independent implementation: python3-cbor2's
// canonical encoder and hashlib's SHA-256, run as a child process.
#include "native/v1/content_identity.hpp"
#include "native/v1/digest_inputs.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "native/encoding/hex.hpp"

namespace ruded::v1 {
namespace content_identity_itest {

// Byte i is (seed * 37 + i * 11) mod 256, so filled(1) starts 37, 48, 59. Neighbouring bytes
// differ, so no result is all zero, and different seeds give different values because 37 is odd.
Bytes32 filled(std::uint8_t seed) {
  Bytes32 value{};
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = static_cast<std::uint8_t>(seed * 37 + i * 11);
  return value;
}

// Runs the Python program with the hex arguments; its standard output, trimmed.
std::string python(const std::string& program, const std::vector<std::string>& arguments) {
  // The shell sees the program inside single quotes, so the program texts must not contain one.
  // The arguments are added without quotes, which suits hex digits.
  std::string command = "/usr/bin/python3 -c '" + program + "'";
  for (const auto& argument : arguments) command += " " + argument;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  // Reads until fread returns 0, so output longer than the buffer is still collected whole.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  // A Python error, such as a missing cbor2 module, ends in a nonzero status and fails the test
  // here.
  EXPECT_EQ(::pclose(pipe), 0) << command;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Byte strings become lists of integers because the C++ encoder writes arrays of integers, while
// cbor2 would write bytes as a CBOR byte string. Printing the encoding before its digest shows
// whether a mismatch lies in the layout or in the hashing.
constexpr const char* kContentId = R"PY(
import sys, hashlib, cbor2
ints = lambda b: list(b)
chapter = bytes.fromhex(sys.argv[1]); blobs = [bytes.fromhex(h) for h in sys.argv[2:]]
data = cbor2.dumps([ints(b"ruded-v1-content-id"), ints(chapter), [ints(b) for b in blobs]], canonical=True)
print(data.hex(), hashlib.sha256(data).hexdigest())
)PY";

// The slice takes exactly three values, which with the label make an array of four.
constexpr const char* kRevisionId = R"PY(
import sys, hashlib, cbor2
values = [list(bytes.fromhex(h)) for h in sys.argv[1:4]]
data = cbor2.dumps([list(b"ruded-v1-chapter-revision")] + values, canonical=True)
print(data.hex(), hashlib.sha256(data).hexdigest())
)PY";

TEST(ContentIdentityTest, ContentIdsMatchAnIndependentEncoderAndDependOnPageOrder) {
  const Bytes32 chapter = filled(1);
  const std::vector<Bytes32> pages = {filled(2), filled(3), filled(4)};
  // The program reads the chapter from the first argument and takes all later ones as pages, in
  // order.
  std::vector<std::string> arguments = {encoding::hex_encode(chapter)};
  for (const auto& page : pages) arguments.push_back(encoding::hex_encode(page));
  const auto id = content_id(chapter, pages);
  ASSERT_TRUE(id);
  EXPECT_EQ(python(kContentId, arguments),
            encoding::hex_encode(encode_content_id_input(chapter, pages)) + " " + encoding::hex_encode(*id));

  // The same three pages with the first two swapped, so only the order can change the identity.
  const std::vector<Bytes32> reordered = {filled(3), filled(2), filled(4)};
  EXPECT_NE(*content_id(chapter, reordered), *id);
  const std::vector<Bytes32> one = {filled(9)};
  EXPECT_EQ(python(kContentId, {encoding::hex_encode(chapter), encoding::hex_encode(one[0])}),
            encoding::hex_encode(encode_content_id_input(chapter, one)) + " " +
                encoding::hex_encode(*content_id(chapter, one)));
}

TEST(ContentIdentityTest, RevisionIdsMatchAnIndependentEncoderAndDependOnArgumentOrder) {
  const Bytes32 chapter = filled(5);
  const Bytes32 content = filled(6);
  const Bytes32 commitment = filled(7);
  const auto id = chapter_revision_id(chapter, content, commitment);
  ASSERT_TRUE(id);
  EXPECT_EQ(python(kRevisionId,
                   {encoding::hex_encode(chapter), encoding::hex_encode(content), encoding::hex_encode(commitment)}),
            encoding::hex_encode(encode_chapter_revision_input(chapter, content, commitment)) + " " +
                encoding::hex_encode(*id));
  // The first and third arguments trade places.
  EXPECT_NE(*chapter_revision_id(commitment, content, chapter), *id);
}

TEST(ContentIdentityTest, ZeroInputsAndEmptyPageListsAreRefused) {
  const Bytes32 zero{};
  const std::vector<Bytes32> pages = {filled(2)};
  const std::vector<Bytes32> none;
  // One zero page among valid ones is refused with the same text as an empty list.
  const std::vector<Bytes32> with_zero = {filled(2), zero};
  EXPECT_EQ(content_id(zero, pages).error().display(), "invalid protocol object: chapter ID must not be zero");
  EXPECT_EQ(content_id(filled(1), none).error().display(),
            "invalid protocol object: content identity requires non-empty page blobs");
  EXPECT_EQ(content_id(filled(1), with_zero).error().display(),
            "invalid protocol object: content identity requires non-empty page blobs");
  // With several zero inputs the first in argument order is reported: chapter, then content, then
  // commitment. message() gives the text without the "invalid protocol object: " that display()
  // puts in front.
  EXPECT_EQ(chapter_revision_id(zero, zero, zero).error().message(), "chapter ID must not be zero");
  EXPECT_EQ(chapter_revision_id(filled(1), zero, zero).error().message(), "content ID must not be zero");
  EXPECT_EQ(chapter_revision_id(filled(1), filled(2), zero).error().message(),
            "chapter key commitment must not be zero");
}

}  // namespace content_identity_itest
}  // namespace ruded::v1
