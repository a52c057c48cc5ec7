// The streaming vault's framing, read as a backup import reads it, with a key derived
// cheaply from each stream's salt in place of Argon2id (so a salt that changes still changes
// the key). Two kinds of input, by the low bit of the first byte:
//
//   raw    the rest is a stream: header, length fields, chunks, terminator as they come;
//   built  the rest is plaintext, written through the writer in pieces of the input's choosing
//          (optionally grown past a chunk boundary), then the stream is left alone, has one
//          bit flipped, is cut short or has a byte appended, and is read back in slices of the
//          input's choosing, from a source that lends its bytes or one that copies them.
//
// No crash, no undefined behaviour; what the reader hands out is always a prefix of the
// plaintext written, all of it exactly when the stream was left alone; a changed stream
// never completes with the whole plaintext.
//
// RUDED_FUZZ_WRITE_SEEDS=<dir> writes inputs of both kinds (raw ones made by the writer) into
// <dir> and exits: how fuzz/corpus/vault_stream_fuzz was made.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <span>
#include <string>

#include "native/crypto/sha256.hpp"
#include "native/io/byte_stream.hpp"
#include "native/vault/vault_stream.hpp"

using namespace ruded;
using namespace ruded::vault;

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

Result<crypto::SecretKey32> key_of_salt(VaultSalt salt) { return crypto::SecretKey32(crypto::sha256(salt)); }

// A source that never lends its bytes, so the reader copies every chunk.
class CopyingSource final : public io::ByteSource {
 public:
  explicit CopyingSource(ByteView bytes) : inner_(bytes) {}
  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out) override { return inner_.read(out); }

 private:
  io::MemorySource inner_;
};

constexpr std::array<std::size_t, 8> kSlices{
    1, 3, 16, 4'096, 65'536, kVaultStreamChunkBytes - 1, kVaultStreamChunkBytes, kVaultStreamChunkBytes + 1};

// Reads the stream to its end or first failure; true when it completed.
bool read_back(ByteView stream, bool lend, std::uint8_t slices, Bytes& out) {
  std::unique_ptr<io::ByteSource> source;
  if (lend) {
    source = std::make_unique<io::MemorySource>(stream);
  } else {
    source = std::make_unique<CopyingSource>(stream);
  }
  auto reader = open_keyed_vault_stream(std::move(source), key_of_salt);
  if (!reader) return false;
  // A slice longer than the stream is as good as one of a whole chunk: the reader then
  // decrypts into it in one pass. So no buffer need be longer than the stream.
  Bytes buffer(std::min(kVaultStreamChunkBytes, stream.size()) + 1);
  for (std::size_t turn = 0;; ++turn) {
    // Every slice size comes round within eight reads, so a chunk takes few of them.
    const std::size_t step = 1 + (slices >> 3) % (kSlices.size() - 1);
    const std::size_t want = std::min(kSlices[(slices + turn * step) % kSlices.size()], buffer.size());
    auto got = read_vault_stream_chunk(*reader, std::span(buffer).first(want));
    if (!got) {
      // A failed reader repeats its failure.
      check(!read_vault_stream_chunk(*reader, std::span(buffer).first(1)));
      return false;
    }
    check(*got <= want);
    if (*got == 0) break;
    out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
    check(out.size() <= stream.size());
  }
  return check_vault_stream_complete(std::move(*reader)).has_value();
}

Bytes stream_of(std::string_view plaintext) {
  auto writer = create_keyed_vault_stream(std::make_unique<io::MemorySink>(), key_of_salt);
  check(writer.has_value() && writer->write(as_bytes(plaintext)).has_value());
  auto finished = finish_vault_stream(std::move(*writer));
  check(finished.has_value());
  return static_cast<io::MemorySink&>(**finished).take();
}

void write_seed(const std::string& dir, const std::string& name, Bytes bytes) {
  std::ofstream(dir + "/" + name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes with_head(std::initializer_list<std::uint8_t> head, ByteView rest) {
  Bytes input(head);
  input.insert(input.end(), rest.begin(), rest.end());
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* seeds = std::getenv("RUDED_FUZZ_WRITE_SEEDS");
  if (seeds == nullptr) return 0;
  const std::string_view text = "a publisher backup's plaintext";
  write_seed(seeds, "raw-stream", with_head({0x00, 0, 0, 0}, stream_of(text)));
  write_seed(seeds, "raw-stream-lent", with_head({0x02, 0, 0, 5}, stream_of(text)));
  write_seed(seeds, "raw-empty-stream", with_head({0x00, 0, 0, 1}, stream_of("")));
  write_seed(seeds, "built", with_head({0x01, 0, 0, 0}, as_bytes(text)));
  write_seed(seeds, "built-past-a-chunk-lent", with_head({0x33, 0, 9, 6}, as_bytes(text)));
  write_seed(seeds, "built-bit-flipped", with_head({0x05, 0, 60, 3}, as_bytes(text)));
  write_seed(seeds, "built-cut-short", with_head({0x09, 0, 70, 2}, as_bytes(text)));
  write_seed(seeds, "built-byte-appended", with_head({0x0f, 0, 0, 7}, as_bytes(text)));
  std::exit(0);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t position = static_cast<std::size_t>(data[1]) << 8 | data[2];
  const std::uint8_t slices = data[3];
  const ByteView rest(data + 4, size - 4);
  if ((flags & 1) == 0) {
    Bytes out;
    (void)read_back(rest, (flags & 2) != 0, slices, out);
    return 0;
  }

  Bytes plaintext(rest.begin(), rest.end());
  if ((flags & 0x10) != 0) plaintext.resize(plaintext.size() + kVaultStreamChunkBytes - 8 + position % 16, 0x5a);
  auto sink = std::make_unique<io::MemorySink>();
  auto writer = create_keyed_vault_stream(std::move(sink), key_of_salt);
  check(writer.has_value());
  for (std::size_t at = 0, turn = 0; at < plaintext.size(); ++turn) {
    const std::size_t piece = std::min(plaintext.size() - at, kSlices[(slices / 3 + turn) % kSlices.size()] + turn % 5);
    check(writer->write(ByteView(plaintext).subspan(at, piece)).has_value());
    if ((flags & 0x20) != 0 && turn % 3 == 0) check(writer->flush().has_value());
    at += piece;
  }
  auto finished = finish_vault_stream(std::move(*writer));
  check(finished.has_value());
  Bytes stream = static_cast<io::MemorySink&>(**finished).take();
  check(stream.size() == vault_stream_length(plaintext.size()));

  const int change = (flags >> 2) & 3;
  if (change == 1) stream[position % stream.size()] ^= static_cast<std::uint8_t>(1U << (slices % 8));
  if (change == 2) stream.resize(position % stream.size());
  if (change == 3) stream.push_back(flags);

  Bytes out;
  const bool complete = read_back(stream, (flags & 2) != 0, slices, out);
  check(out.size() <= plaintext.size() && std::equal(out.begin(), out.end(), plaintext.begin()));
  if (change == 0) {
    check(complete);
    check(out == plaintext);
  } else {
    check(!complete || out != plaintext);
  }
  return 0;
}
