// The vault formats against independent implementations: the key derivation against Debian's
// argon2 tool (the reference implementation), containers and streams against @noble/hashes and
// @noble/ciphers in Node (noble_vault.mjs), in both directions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "native/encoding/hex.hpp"
#include "native/vault/vault.hpp"
#include "native/vault/vault_stream.hpp"
#include "support/paths.hpp"
#include "support/process.hpp"
#include "support/sandbox.hpp"

namespace ruded::vault {
namespace {

using testing::run_process;

// Checks that the vault's key derivation gives the same 32 bytes as the command-line tool when the
// cost settings match. The passphrases hold multi-byte characters, a leading space, a trailing
// newline and 127 repeated letters, so a match means both sides hash the raw bytes, with no
// trimming or Unicode normalisation.
TEST(VaultKeyInteropTest, MatchesTheArgon2Tool) {
  struct Case {
    std::string passphrase;
    std::string salt;  // printable: the tool takes the salt as an argument
  };
  const Case cases[] = {
      {"twelve bytes", "0123456789abcdef"},
      {"p\xc3\xa4ssphr\xc3\xa4se \xe2\x9c\x93 unnormalised", "salt-of-16-bytes"},
      {" leading and trailing space \n", "AAAAAAAAAAAAAAAA"},
      {std::string(127, 'k'), "~~~~~~~~~~~~~~~~"},
  };
  for (const auto& c : cases) {
    testing::ProcessOptions options;
    options.input = c.passphrase;
    // The passphrase goes in on standard input and the salt as an argument. The flags ask for
    // Argon2id with 3 passes, 2^16 KiB (64 MiB) of memory, one lane and a 32-byte result; -r
    // prints the hash alone, as hex. Changing a cost in derive_vault_key breaks this comparison
    // and every vault already written.
    const auto tool = run_process({"argon2", c.salt, "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-r"}, options);
    ASSERT_EQ(tool.exit_code, 0) << tool.err;
    // The fixed-extent span requires exactly 16 bytes behind the pointer, so each salt in the
    // table must be 16 characters long; a shorter one would be undefined behaviour, not a test
    // failure.
    auto key = derive_vault_key(c.passphrase, std::span<const std::uint8_t, 16>(as_bytes(c.salt).data(), 16));
    ASSERT_TRUE(key);
    // The tool ends its hex line with a newline, hence the one added here.
    EXPECT_EQ(encoding::hex_encode(key->view()) + "\n", tool.out) << c.passphrase;
  }
}

class NobleInteropTest : public ::testing::Test {
 protected:
  static constexpr std::string_view kPassphrase = "Vault p\xc3\xa4ssphrase \xe2\x9c\x93";

  // Runs noble_vault.mjs; fails the test on a non-zero exit.
  void noble(const std::vector<std::string>& args) {
    // The script is found through the test directory, so the result does not depend on the working
    // directory.
    std::vector<std::string> argv{"node", ruded::testing::test_dir() + "/native/vault/noble_vault.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    testing::ProcessOptions options;
    options.env = {"VAULT_PASSPHRASE=" + std::string(kPassphrase)};
    const auto result = run_process(argv, options);
    // A fatal assertion in a helper returns only from the helper. The calling test goes on, and
    // then fails on the output file it expected.
    ASSERT_EQ(result.exit_code, 0) << result.err;
  }

  std::string path(const char* name) const { return (dir_.path() / name).string(); }
  static Bytes read_bytes(const std::string& file) { return to_bytes(testing::read_file(file)); }
  static void write_bytes(const std::string& file, ByteView bytes) { testing::write_file(file, as_text(bytes)); }

  // Counts 0 to 250 and starts over. The period is prime, so it never falls in step with
  // power-of-two blocks: byte 256 holds 5, not 0, and a misplaced block shows up.
  static Bytes pattern(std::size_t size) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 251);
    return bytes;
  }

  testing::TempDir dir_;
};

TEST_F(NobleInteropTest, ContainersCrossBothWays) {
  const Bytes payload = to_bytes("a publisher vault payload \x01\x02\x03");
  auto sealed = seal_vault_container(payload, kPassphrase);
  ASSERT_TRUE(sealed);
  write_bytes(path("ours.vault"), *sealed);
  noble({"open-container", path("ours.vault"), path("ours.plain")});
  EXPECT_EQ(read_bytes(path("ours.plain")), payload);

  write_bytes(path("payload"), payload);
  // Version 2 is what seal_vault_container writes; version 1 must still open, so the script makes
  // both.
  for (const char* version : {"1", "2"}) {
    noble({"seal-container", path("theirs.vault"), version, path("payload")});
    const Bytes theirs = read_bytes(path("theirs.vault"));
    // The version byte follows the 8-byte magic. Checking it proves the script honoured its
    // argument, so the loop really covers two formats.
    EXPECT_EQ(theirs[8], std::stoi(version));
    auto opened = open_vault_container(theirs, kPassphrase);
    ASSERT_TRUE(opened) << version << ": " << opened.error().display();
    EXPECT_EQ(Bytes(opened->view().begin(), opened->view().end()), payload);
  }
}

TEST_F(NobleInteropTest, StreamsCrossBothWays) {
  // Size 0 gives a stream without data chunks; the other gives two full chunks and a third of 123
  // bytes.
  for (const std::size_t size : {std::size_t{0}, 2 * kVaultStreamChunkBytes + 123}) {
    SCOPED_TRACE(size);
    const Bytes plaintext = pattern(size);
    auto writer = create_vault_stream(std::make_unique<io::MemorySink>(), kPassphrase);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write(plaintext));
    auto output = finish_vault_stream(std::move(*writer));
    ASSERT_TRUE(output);
    // finish_vault_stream hands back the sink given to create_vault_stream as its base type, so
    // this cast must name the type made above.
    write_bytes(path("ours.stream"), static_cast<io::MemorySink&>(**output).bytes());
    noble({"read-stream", path("ours.stream"), path("ours.plain")});
    EXPECT_EQ(read_bytes(path("ours.plain")), plaintext);

    write_bytes(path("plain"), plaintext);
    for (const char* version : {"3", "4"}) {
      noble({"write-stream", path("theirs.stream"), version, path("plain")});
      const Bytes theirs = read_bytes(path("theirs.stream"));
      auto reader = open_vault_stream(std::make_unique<io::MemorySource>(theirs), kPassphrase);
      ASSERT_TRUE(reader) << reader.error().display();
      Bytes read;
      // The buffer size differs from the chunk size, so reads do not line up with the chunks.
      Bytes buffer(100'000);
      for (;;) {
        auto got = reader->read(buffer);
        ASSERT_TRUE(got) << version << ": " << got.error().display();
        if (*got == 0) break;
        read.insert(read.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
      }
      // The read of 0 bytes ended the loop; this confirms that the stream itself was complete.
      EXPECT_TRUE(check_vault_stream_complete(std::move(*reader)));
      EXPECT_EQ(read, plaintext) << version;
    }
  }
}

}  // namespace
}  // namespace ruded::vault
