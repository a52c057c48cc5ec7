/*
 * Tests the chunked vault stream from writer to reader, mostly in memory. A stream is a 49-byte
 * header (magic, version, salt, base nonce), then records of a 4-byte length, ciphertext and a
 * 16-byte tag, then a zero-length terminator. Most tests build a stream with write_stream, perhaps
 * damage it, and run it through read_stream, which opens, reads until 0 bytes and then checks
 * completion. That order matters: a reader that has not reached the terminator is refused as
 * incomplete. Small sources and sinks defined here stand in for pipes and full disks.
 */
#include "native/vault/vault_stream.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

#include "native/vault/detail/vault_cipher.hpp"

namespace ruded::vault {
namespace vault_stream_test {

constexpr std::string_view kPassphrase = "a streaming passphrase";
constexpr std::size_t kChunk = kVaultStreamChunkBytes;

// Deterministic bytes without a short visible period: byte 0 is 0 and byte 1 is 187 (2654435761 >>
// 13 = 324027, low byte 187). Two chunks therefore differ in content, which a repeating fill would
// hide.
Bytes pattern(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  return bytes;
}

// Writes `plaintext` through a stream writer in pieces of `piece` bytes.
Bytes write_stream(ByteView plaintext, std::size_t piece = kChunk) {
  auto writer = create_vault_stream(std::make_unique<io::MemorySink>(), kPassphrase);
  EXPECT_TRUE(writer);
  // `piece` must not be 0, or the loop would never advance. An empty plaintext skips the loop,
  // leaving just the header and the terminator. The last piece is cut to what remains.
  for (std::size_t at = 0; at < plaintext.size(); at += piece) {
    EXPECT_TRUE(writer->write(plaintext.subspan(at, std::min(piece, plaintext.size() - at))));
  }
  auto output = finish_vault_stream(std::move(*writer));
  EXPECT_TRUE(output);
  // The cast relies on the sink created above; take() is then called on that same object.
  return static_cast<io::MemorySink&>(**output).take();
}

// A source that hands out at most 7 bytes a read and never lends its memory, like a pipe.
class TrickleSource final : public io::ByteSource {
 public:
  explicit TrickleSource(ByteView bytes) : inner_(bytes) {}
  // A 4-byte request is met in full, while a 1000-byte request yields 7. The reader must therefore
  // loop until it has a whole length, body or tag.
  Result<std::size_t> read(std::span<std::uint8_t> out) override { return inner_.read(out.first(std::min<std::size_t>(out.size(), 7))); }

 private:
  io::MemorySource inner_;
};

// Reads a whole stream in reads of `piece` bytes; the error of the first failing step otherwise.
Result<Bytes> read_stream(ByteView stream, std::size_t piece = kChunk, std::string_view passphrase = kPassphrase,
                          bool trickle = false) {
  std::unique_ptr<io::ByteSource> source;
  if (trickle) {
    source = std::make_unique<TrickleSource>(stream);
  } else {
    source = std::make_unique<io::MemorySource>(stream);
  }
  auto reader = open_vault_stream(std::move(source), passphrase);
  if (!reader) return fail(reader.error());
  Bytes out;
  Bytes buffer(piece);
  // Zero bytes means the end, so `piece` must be above 0: an empty buffer would also read 0 and
  // stop the loop early.
  for (;;) {
    auto got = read_vault_stream_chunk(*reader, buffer);
    if (!got) return fail(got.error());
    if (*got == 0) break;
    EXPECT_LE(*got, piece);
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
  // Reaching the end of the loop is not enough; the reader is given up here, and an error at this
  // step counts as a failed read like the others.
  if (auto input = check_vault_stream_complete(std::move(*reader)); !input) return fail(input.error());
  return out;
}

// Reads a big-endian length: the bytes 00 00 01 02 give 258. The leading bytes are widened to 32
// bits before shifting, so a high bit cannot run into the sign of an int. The caller must leave
// four bytes after `offset`.
std::uint32_t length_at(const Bytes& stream, std::size_t offset) {
  return (std::uint32_t{stream[offset]} << 24) | (std::uint32_t{stream[offset + 1]} << 16) |
         (std::uint32_t{stream[offset + 2]} << 8) | stream[offset + 3];
}

TEST(VaultStreamTest, RoundTripsEveryChunkBoundary) {
  struct Case {
    std::size_t size;
    std::size_t write_piece;
    std::size_t read_piece;
  };
  // Sizes sit on and around chunk boundaries, and write and read sizes vary separately, since
  // buffering on one side must not show on the other. In the last case the second slice starts at
  // byte 131,073 = 2048 * 64 + 1, one byte into a 64-byte ChaCha20 block, so the keystream has to
  // resume mid-block.
  const Case cases[] = {
      {0, kChunk, kChunk},                   // header and terminator only
      {1, 1, 1},                             //
      {kChunk, kChunk, kChunk},              // one full chunk, no empty chunk after it
      {kChunk + 1, 4096, 7},                 // a full chunk and a one-byte chunk, buffered both ways
      {2 * kChunk + 123, 3 * kChunk, 1000},  // one write spanning chunks, small reads
      {2 * kChunk + 123, 777, 4 * kChunk},   // small writes, whole-chunk reads
      {3 * kChunk, kChunk, 64 * 1024},       // each chunk handed out in slices
      {2 * kChunk + 9, kChunk, 131'073},     // slices that start inside a cipher block
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "size " << c.size << " write " << c.write_piece << " read " << c.read_piece);
    const Bytes plaintext = pattern(c.size);
    const Bytes stream = write_stream(plaintext, c.write_piece);
    // The predicted length must equal the written one whatever the write size, because chunk
    // boundaries depend on the total alone.
    EXPECT_EQ(stream.size(), *vault_stream_length(c.size));
    EXPECT_EQ(as_text(ByteView(stream).first(9)), "ZARVAULT\x04");
    // Each stream is read twice: from memory the reader can borrow, and from a source that forces
    // it to collect the bytes itself.
    for (const bool trickle : {false, true}) {
      auto read = read_stream(stream, c.read_piece, kPassphrase, trickle);
      ASSERT_TRUE(read) << read.error().display();
      EXPECT_EQ(*read, plaintext);
    }
  }
}

TEST(VaultStreamTest, LayoutOfChunksAndTerminator) {
  const Bytes stream = write_stream(pattern(kChunk + 1), 100);
  // 49 header bytes, a full record, a record holding one byte, and the terminator: 4 bytes of zero
  // length plus its 16-byte tag. Writing in pieces of 100 bytes must not produce chunks of 100
  // bytes.
  ASSERT_EQ(stream.size(), 49 + (4 + kChunk + 16) + (4 + 1 + 16) + 20);
  EXPECT_EQ(length_at(stream, 49), kChunk);
  EXPECT_EQ(length_at(stream, 49 + 4 + kChunk + 16), 1u);
  EXPECT_EQ(length_at(stream, stream.size() - 20), 0u);
  // An empty stream is the header and terminator alone: 49 + 20 = 69.
  EXPECT_EQ(write_stream({}).size(), 69u);
  EXPECT_EQ(vault_stream_length(0), 69u);
  // The framing would push the largest 64-bit size past its range, so the answer is no value, not
  // a wrapped number.
  EXPECT_EQ(vault_stream_length(~std::uint64_t{0}), std::nullopt);
}

TEST(VaultStreamTest, TellsStreamsFromContainers) {
  // Nine bytes are enough to recognise a stream, and what follows is ignored. Versions 3 and 4 are
  // streams, 1 and 2 are containers; the magic is case-sensitive and does not count without its
  // version byte.
  EXPECT_TRUE(has_vault_stream_header(as_bytes("ZARVAULT\x04")));
  EXPECT_TRUE(has_vault_stream_header(as_bytes("ZARVAULT\x03 and more")));
  for (std::string_view head : {"ZARVAULT\x02", "ZARVAULT\x01", "ZARVAULT\x05", "ZARVAULT", "zarvault\x04"}) {
    EXPECT_FALSE(has_vault_stream_header(as_bytes(head))) << head;
  }
}

TEST(VaultStreamTest, FinishedAndCompletedStreamsAreClosed) {
  auto writer = create_vault_stream(std::make_unique<io::MemorySink>(), kPassphrase);
  ASSERT_TRUE(writer);
  auto output = finish_vault_stream(std::move(*writer));
  ASSERT_TRUE(output);
  // The writer stays behind as an object after the move and must answer with an error instead of
  // writing after the terminator.
  EXPECT_EQ(writer->write(as_bytes("late")).error().display(), "vault stream is closed");  // NOLINT(bugprone-use-after-move)
  const Bytes stream = static_cast<io::MemorySink&>(**output).bytes();
  auto reader = open_vault_stream(std::make_unique<io::MemorySource>(stream), kPassphrase);
  ASSERT_TRUE(reader);
  Bytes buffer(8);
  // An empty stream reports its end on the first read, which is what allows the completion check
  // below to pass.
  EXPECT_EQ(*reader->read(buffer), 0u);
  ASSERT_TRUE(check_vault_stream_complete(std::move(*reader)));
  EXPECT_EQ(reader->read(buffer).error().display(), "vault stream is closed");  // NOLINT(bugprone-use-after-move)
}

TEST(VaultStreamTest, RefusesShortPassphrases) {
  // "eleven byte" is 11 bytes, one under the minimum. Streams apply the limit when opening as well
  // as when writing, whereas opening a container does not.
  auto writer = create_vault_stream(std::make_unique<io::MemorySink>(), "eleven byte");
  ASSERT_FALSE(writer);
  EXPECT_EQ(writer.error().display(), "invalid protocol object: vault passphrase must be at least 12 bytes");
  const Bytes stream = write_stream(pattern(10));
  auto reader = open_vault_stream(std::make_unique<io::MemorySource>(stream), "eleven byte");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().display(), "invalid protocol object: vault passphrase must be at least 12 bytes");
}

// One stream of two full chunks and a 10-byte chunk, damaged in each region in turn.
TEST(VaultStreamTest, EveryDamageIsRefused) {
  const Bytes plaintext = pattern(2 * kChunk + 10);
  const Bytes stream = write_stream(plaintext);
  // Offsets of the records, each 4 + length + 16 bytes long. The assertion below ties them to the
  // real size, so a layout change fails there and not in a confusing damage case.
  const std::size_t chunk1 = 49;
  const std::size_t chunk2 = chunk1 + 4 + kChunk + 16;
  const std::size_t chunk3 = chunk2 + 4 + kChunk + 16;
  const std::size_t terminator = chunk3 + 4 + 10 + 16;
  ASSERT_EQ(terminator + 20, stream.size());

  const std::string auth = "streaming vault authentication failed";
  const std::string eof = "failed to fill whole buffer";
  struct Case {
    const char* what;
    std::function<void(Bytes&)> damage;
    std::string error;  // the display text
  };
  // Both helpers return a function that captures its offset or size by value, as it runs long
  // after the helper has returned.
  auto flip = [](std::size_t offset) { return [offset](Bytes& b) { b[offset] ^= 0x01; }; };
  auto cut = [](std::size_t size) { return [size](Bytes& b) { b.resize(size); }; };
  // Damage is refused in one of four ways, depending on where the reader notices it. A bad length
  // is refused before any decryption; damage that leaves the framing readable fails a tag; missing
  // bytes end in a short read. Flipping the last byte of the terminator length turns 0 into 1, so
  // the reader wants 1 + 16 bytes where 16 are left, and runs out. Changing the version from 4 to
  // 3 still gives a valid header, but that byte is authenticated with the chunks.
  const Case cases[] = {
      {"magic", flip(0), "invalid protocol object: invalid streaming vault header"},
      {"version 5", [](Bytes& b) { b[8] = 5; }, "invalid protocol object: invalid streaming vault header"},
      {"version 4 to 3", [](Bytes& b) { b[8] = 3; }, auth},
      {"salt", flip(9), auth},
      {"base nonce", flip(48), auth},
      {"first length over the limit", [&](Bytes& b) { b[chunk1 + 1] = 0x10; b[chunk1 + 3] = 0x01; },
       "invalid streaming vault chunk length"},
      {"first length shorter", [&](Bytes& b) { b[chunk1 + 1] = 0x0f; b[chunk1 + 2] = 0xff; b[chunk1 + 3] = 0xff; }, auth},
      {"ciphertext", flip(chunk2 + 4 + 500), auth},
      {"tag", flip(chunk3 - 1), auth},
      {"chunks swapped",
       [&](Bytes& b) {
         // Both records are full chunks of equal size, so the swap leaves valid framing. Only the
         // chunk's position, bound into its authentication, gives it away.
         std::swap_ranges(b.begin() + chunk1, b.begin() + chunk2, b.begin() + chunk2);
       },
       auth},
      {"last chunk dropped", [&](Bytes& b) { b.erase(b.begin() + chunk3, b.begin() + terminator); }, auth},
      {"terminator tag", flip(stream.size() - 1), auth},
      {"terminator length", flip(terminator + 3), eof},
      {"header cut", cut(48), eof},
      {"cut after a data chunk", cut(terminator), eof},
      {"terminator tag cut", cut(stream.size() - 1), eof},
      {"cut inside a chunk", cut(chunk2 + 100), eof},
      {"trailing byte", [](Bytes& b) { b.push_back(0); }, "trailing data after the streaming vault"},
  };
  for (const auto& c : cases) {
    // Each case damages a fresh copy, so errors cannot add up or cancel out.
    Bytes damaged = stream;
    c.damage(damaged);
    auto read = read_stream(damaged, 64 * 1024);
    ASSERT_FALSE(read) << c.what;
    EXPECT_EQ(read.error().display(), c.error) << c.what;
  }
  // The same refusals when the chunk is read piece by piece instead of borrowed, into whole
  // chunks and into slices.
  for (const auto& c : cases) {
    // A string_view compares the text; comparing the char pointers directly would compare
    // addresses.
    const std::string_view what = c.what;
    if (what != "ciphertext" && what != "tag" && what != "cut inside a chunk") continue;
    Bytes damaged = stream;
    c.damage(damaged);
    // A whole-chunk buffer and a smaller one take the reader through different ways of handing out
    // a chunk, and the error must be the same.
    for (const std::size_t piece : {kChunk, std::size_t{64 * 1024}}) {
      auto read = read_stream(damaged, piece, kPassphrase, true);
      ASSERT_FALSE(read) << c.what;
      EXPECT_EQ(read.error().display(), c.error) << c.what << " in reads of " << piece;
    }
  }
  // This passphrase is long enough to pass the length check, so the failure comes from
  // authentication and reads the same as damage.
  auto wrong = read_stream(stream, kChunk, "another passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().display(), auth);
}

TEST(VaultStreamTest, CompletionNeedsTheTerminator) {
  const Bytes plaintext = pattern(100);
  const Bytes stream = write_stream(plaintext);
  auto reader = open_vault_stream(std::make_unique<io::MemorySource>(stream), kPassphrase);
  ASSERT_TRUE(reader);
  // The buffer is exactly as large as the data, so the first read returns everything without
  // showing that the stream has ended.
  Bytes buffer(100);
  ASSERT_EQ(*reader->read(buffer), 100u);  // every data byte, but the terminator is still unread
  auto incomplete = check_vault_stream_complete(std::move(*reader));
  ASSERT_FALSE(incomplete);
  EXPECT_EQ(incomplete.error().display(), "invalid protocol object: streaming vault was not read to completion");

  auto again = open_vault_stream(std::make_unique<io::MemorySource>(stream), kPassphrase);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again->read(buffer), 100u);
  EXPECT_EQ(*again->read({}), 0u);  // an empty read reads nothing
  // This read meets the terminator. The next one shows that the end is stable and can be asked for
  // again.
  EXPECT_EQ(*again->read(buffer), 0u);
  EXPECT_EQ(*again->read(buffer), 0u);
  auto input = check_vault_stream_complete(std::move(*again));
  ASSERT_TRUE(input);
  // The input comes back positioned just behind the terminator: 49 + (4 + 100 + 16) + 20 = 189
  // bytes.
  EXPECT_EQ(static_cast<io::MemorySource&>(**input).position(), stream.size());
}

TEST(VaultStreamTest, ReaderRepeatsItsFailure) {
  Bytes stream = write_stream(pattern(10));
  // The first ciphertext byte, behind the 49-byte header and the 4-byte length. The second read
  // must repeat the error, not move on or report an end that looks like success.
  stream[49 + 4] ^= 1;
  auto reader = open_vault_stream(std::make_unique<io::MemorySource>(stream), kPassphrase);
  ASSERT_TRUE(reader);
  Bytes buffer(10);
  EXPECT_EQ(reader->read(buffer).error().display(), "streaming vault authentication failed");
  EXPECT_EQ(reader->read(buffer).error().display(), "streaming vault authentication failed");
}

TEST(VaultStreamTest, ADamagedChunkReadInSlicesHandsOutNothing) {
  Bytes stream = write_stream(pattern(kChunk));
  // The damage sits in the chunk's last byte, so a reader that released slices while still
  // decrypting would already have given out the early ones.
  stream[49 + 4 + kChunk - 1] ^= 1;  // the chunk's last ciphertext byte
  for (const bool trickle : {false, true}) {
    std::unique_ptr<io::ByteSource> source;
    if (trickle) {
      source = std::make_unique<TrickleSource>(stream);
    } else {
      source = std::make_unique<io::MemorySource>(stream);
    }
    auto reader = open_vault_stream(std::move(source), kPassphrase);
    ASSERT_TRUE(reader);
    // The buffer is smaller than the chunk and filled with 0xee. Finding that fill intact after
    // the error proves that no unauthenticated plaintext reached the caller.
    Bytes buffer(64 * 1024, 0xee);
    EXPECT_EQ(reader->read(buffer).error().display(), "streaming vault authentication failed");
    EXPECT_EQ(buffer, Bytes(64 * 1024, 0xee));
  }
}

// A version-3 stream (no tag after its terminator), built by hand with the writer's rules.
TEST(VaultStreamTest, ReadsVersionThree) {
  const std::array<std::uint8_t, 16> salt{5};
  std::array<std::uint8_t, 24> base_nonce{};
  base_nonce.fill(0xa5);
  auto key = derive_vault_key(kPassphrase, salt);
  ASSERT_TRUE(key);
  const Bytes plaintext = to_bytes("version three data");

  Bytes stream = to_bytes("ZARVAULT\x03");
  stream.insert(stream.end(), salt.begin(), salt.end());
  stream.insert(stream.end(), base_nonce.begin(), base_nonce.end());
  const auto length = static_cast<std::uint8_t>(plaintext.size());
  Bytes ad = to_bytes("ZARVAULT\x03");
  // The associated data is magic and version, an 8-byte chunk counter and the 4-byte length, both
  // big-endian. The text is 18 bytes long, so the length fits in the last byte.
  ad.insert(ad.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, length});  // counter 0, length
  Bytes body(plaintext.size());
  std::array<std::uint8_t, 16> tag{};
  // The base nonce is used unchanged here because this is chunk 0.
  ASSERT_TRUE(detail::xchacha_seal(*key, base_nonce, ad, plaintext, body, tag));
  stream.insert(stream.end(), {0, 0, 0, length});
  stream.insert(stream.end(), body.begin(), body.end());
  stream.insert(stream.end(), tag.begin(), tag.end());
  // In version 3 the terminator is four zero bytes and nothing more, so the stream is 49 + 38 + 4
  // = 91 bytes long.
  stream.insert(stream.end(), {0, 0, 0, 0});

  // Reads of 5 bytes split the 18-byte chunk into slices of 5, 5, 5 and 3.
  auto read = read_stream(stream, 5);
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, plaintext);
}

// An output whose write number `failing_write` (from 1) fails and writes nothing.
class FailingSink final : public io::ByteSink {
 public:
  explicit FailingSink(int failing_write) : failing_write_(failing_write) {}
  Result<void> write(ByteView bytes) override {
    // Only the chosen write fails; the count moves on, so a retry succeeds. Nothing reaches the
    // inner sink on failure, which keeps the stored bytes a valid prefix of the stream.
    if (++writes_ == failing_write_) return fail(NativeError::io("No space left on device (os error 28)"));
    return inner_.write(bytes);
  }
  Result<void> flush() override { return {}; }
  [[nodiscard]] const Bytes& bytes() const { return inner_.bytes(); }

 private:
  int failing_write_;
  int writes_ = 0;
  io::MemorySink inner_;
};

TEST(VaultStreamTest, OutputFailureKeepsTheBufferedChunk) {
  // The header is the first write and happens during creation, so a full disk shows up before
  // there is a writer.
  auto header_fails = create_vault_stream(std::make_unique<FailingSink>(1), kPassphrase);
  ASSERT_FALSE(header_fails);
  EXPECT_EQ(header_fails.error().display(), "No space left on device (os error 28)");

  // Write 1 is the header, so the failure hits the first attempt to put out the chunk.
  auto writer = create_vault_stream(std::make_unique<FailingSink>(2), kPassphrase);
  ASSERT_TRUE(writer);
  const Bytes plaintext = pattern(300);
  // 300 bytes do not fill a chunk, so they stay in memory and this call cannot yet meet the
  // failing write.
  ASSERT_TRUE(writer->write(plaintext));  // buffered, nothing sealed yet
  auto failed = write_vault_stream_chunk(*writer);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "No space left on device (os error 28)");
  ASSERT_TRUE(write_vault_stream_chunk(*writer));  // the same chunk, sealed again
  auto output = finish_vault_stream(std::move(*writer));
  ASSERT_TRUE(output);
  // Reading back proves that the retry used the same place in the sequence: a chunk lost, doubled
  // or sealed under the next counter would fail here.
  auto read = read_stream(static_cast<FailingSink&>(**output).bytes());
  ASSERT_TRUE(read) << read.error().display();
  EXPECT_EQ(*read, plaintext);
}

}  // namespace vault_stream_test
}  // namespace ruded::vault
