/*
 * Encrypts and decrypts a stream of any length as a 49-byte header followed by frames, each made
 * of a length, ciphertext and a tag, and closed by a frame of length 0. Writer and reader each
 * count chunks from 0, and the counter goes into both the nonce and the associated data, so the
 * two sides must advance it at the same points. The writer gathers plaintext in its frame buffer
 * and seals it there. The reader either decrypts a whole chunk into the caller's buffer or
 * authenticates it once and hands it out in slices. Finishing or completing moves the sink or
 * source out, and the null pointer left behind marks the object as closed.
 */
#include "native/vault/vault_stream.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include "native/crypto/random.hpp"
#include "native/crypto/xchacha20poly1305.hpp"
#include "native/vault/detail/vault_cipher.hpp"

namespace ruded::vault {

namespace {

constexpr std::size_t kVersionOffset = kVaultMagicBytes;
constexpr std::size_t kSaltOffset = kVersionOffset + 1;
constexpr std::size_t kNonceOffset = kSaltOffset + kVaultSaltBytes;
// Magic, version, counter and length: 8 + 1 + 8 + 4 = 21 bytes.
constexpr std::size_t kAssociatedDataBytes = kVaultMagicBytes + 1 + 8 + 4;
// What each frame adds to its plaintext: 4 length bytes and 16 tag bytes. The terminator consists
// of these 20 bytes alone.
constexpr std::size_t kFrameOverheadBytes = kVaultStreamLengthBytes + kVaultTagBytes;
constexpr std::uint64_t kLastCounter = std::numeric_limits<std::uint64_t>::max();
// A chunk read whole is authenticated and decrypted in pieces of this size, each while in cache.
constexpr std::size_t kOpenPieceBytes = 256 * 1024;

using Nonce = std::array<std::uint8_t, kVaultNonceBytes>;
using AssociatedData = std::array<std::uint8_t, kAssociatedDataBytes>;

// Writes the low bytes of value, most significant first: 1,048,576 in 4 bytes becomes 00 10 00 00.
// At most 8 bytes may be asked for, since a larger count would shift by 64 or more.
void store_be(std::uint8_t* out, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * (bytes - 1 - i)));
}

std::uint32_t load_be32(const std::uint8_t* in) {
  // The bytes are widened to unsigned before shifting; as a plain int, a first byte of 0x80 or
  // more would shift into the sign bit.
  return (std::uint32_t{in[0]} << 24) | (std::uint32_t{in[1]} << 16) | (std::uint32_t{in[2]} << 8) | in[3];
}

// The base nonce with its last 8 bytes XORed with the counter, big-endian.
Nonce chunk_nonce(const Nonce& base, std::uint64_t counter) {
  // Counter 0 leaves the base nonce as it is, and counter 1 flips only the lowest bit of byte 23.
  // The first 16 bytes stay the same for the whole stream, and distinct counters give distinct
  // nonces.
  Nonce nonce = base;
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kVaultNonceBytes - 8 + i] ^= static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
  }
  return nonce;
}

// magic ‖ version ‖ counter (64-bit BE) ‖ plaintext length (32-bit BE)
AssociatedData chunk_associated_data(std::uint8_t version, std::uint64_t counter, std::uint32_t length) {
  // The version sits at byte 8, the counter at 9 to 16 and the length at 17 to 20. None of this is
  // secret; it makes the tag fail when a frame is moved to another position or its length field is
  // altered.
  AssociatedData ad{};
  std::copy(kVaultMagic.begin(), kVaultMagic.end(), ad.begin());
  ad[kVaultMagicBytes] = version;
  store_be(ad.data() + kVaultMagicBytes + 1, counter, 8);
  store_be(ad.data() + kVaultMagicBytes + 9, length, 4);
  return ad;
}

NativeError encryption_failed() { return NativeError::io("vault stream encryption failed"); }
NativeError too_many_chunks() { return NativeError::io("vault stream has too many chunks"); }
NativeError authentication_failed() { return NativeError::io("streaming vault authentication failed"); }
// A writer after finish_vault_stream, a reader after check_vault_stream_complete, or a moved-from one.
NativeError stream_closed() { return NativeError::io("vault stream is closed"); }

}  // namespace

// Shares magic and version offset with has_vault_container_header but accepts other versions, so
// no input passes both tests.
bool has_vault_stream_header(ByteView head) {
  return head.size() > kVersionOffset && std::equal(kVaultMagic.begin(), kVaultMagic.end(), head.begin()) &&
         (head[kVersionOffset] == 3 || head[kVersionOffset] == 4);
}

std::optional<std::uint64_t> vault_stream_length(std::uint64_t plaintext_bytes) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Rounds up without adding first, which could overflow near the top of the range. For 1,048,577
  // bytes this gives 2 chunks and a stream of 1,048,577 + 69 + 40 = 1,048,686 bytes; for 0 it
  // gives no chunks and 69 bytes.
  const std::uint64_t chunks = plaintext_bytes / kVaultStreamChunkBytes + (plaintext_bytes % kVaultStreamChunkBytes != 0);
  const std::uint64_t fixed = kVaultStreamHeaderBytes + kFrameOverheadBytes;  // header and terminator
  // Each limit is tested by division or subtraction before the multiplication or addition it
  // guards, so no intermediate value wraps.
  if (chunks > (kMax - fixed) / kFrameOverheadBytes) return std::nullopt;
  const std::uint64_t overhead = fixed + chunks * kFrameOverheadBytes;
  if (plaintext_bytes > kMax - overhead) return std::nullopt;
  return plaintext_bytes + overhead;
}

// ---- writing ----

Result<VaultStreamWriter> create_vault_stream(std::unique_ptr<io::ByteSink> output, std::string_view passphrase) {
  if (auto ok = check_passphrase(passphrase); !ok) return fail(ok.error());
  // The lambda holds only a view of the passphrase. That suffices because the key source is called
  // before create_keyed_vault_stream returns and is not kept.
  return create_keyed_vault_stream(std::move(output),
                                   [passphrase](VaultSalt salt) { return derive_vault_key(passphrase, salt); });
}

// The output must not be null. It stays in the parameter until the header is written, so an early
// return destroys it, and nothing has been written if the random generator or the key source
// fails.
Result<VaultStreamWriter> create_keyed_vault_stream(std::unique_ptr<io::ByteSink> output,
                                                    const VaultKeySource& key_of) {
  std::array<std::uint8_t, kVaultSaltBytes> salt{};
  VaultStreamWriter writer;
  if (auto ok = crypto::random_bytes(salt); !ok) return fail(ok.error());
  if (auto ok = crypto::random_bytes(writer.base_nonce_); !ok) return fail(ok.error());
  auto key = key_of(salt);
  if (!key) return fail(key.error());
  writer.key_ = std::move(*key);

  std::array<std::uint8_t, kVaultStreamHeaderBytes> header{};
  std::copy(kVaultMagic.begin(), kVaultMagic.end(), header.begin());
  header[kVersionOffset] = kVaultStreamVersionWritten;
  std::copy(salt.begin(), salt.end(), header.begin() + kSaltOffset);
  std::copy(writer.base_nonce_.begin(), writer.base_nonce_.end(), header.begin() + kNonceOffset);
  if (auto ok = output->write(header); !ok) return fail(ok.error());

  writer.output_ = std::move(output);
  // Allocated once and reused for each chunk: 4 + 1,048,576 + 16 bytes.
  writer.frame_ = crypto::SecureBuffer(kFrameOverheadBytes + kVaultStreamChunkBytes);
  return writer;
}

std::span<std::uint8_t> VaultStreamWriter::plaintext_area() {
  return frame_.span().subspan(kVaultStreamLengthBytes, kVaultStreamChunkBytes);
}

// The plaintext must be at most 1 MiB and either start at plaintext_area() or lie outside the
// frame. A 10-byte chunk fills the frame with its length at 0 to 3, ciphertext at 4 to 13 and tag
// at 14 to 29, and 30 bytes are written.
Result<void> VaultStreamWriter::emit_chunk(ByteView plaintext) {
  const auto length = static_cast<std::uint32_t>(plaintext.size());
  const auto nonce = chunk_nonce(base_nonce_, counter_);
  const auto ad = chunk_associated_data(kVaultStreamVersionWritten, counter_, length);
  store_be(frame_.data(), length, kVaultStreamLengthBytes);
  const std::span<std::uint8_t> ciphertext = plaintext_area().first(length);
  const std::span<std::uint8_t, kVaultTagBytes> tag(ciphertext.data() + length, kVaultTagBytes);
  if (!detail::xchacha_seal(key_, nonce, ad, plaintext, ciphertext, tag)) return fail(encryption_failed());
  auto written = output_->write(frame_.view().first(kFrameOverheadBytes + length));
  // Equal addresses mean the plaintext was the buffered one and has just been overwritten by its
  // ciphertext. A chunk sealed from the caller's memory is still intact there and needs no
  // restoring.
  if (!written && plaintext.data() == ciphertext.data()) {
    // Sealed in place: decrypt again, so the buffered plaintext survives the failed write.
    if (!detail::xchacha_open(key_, nonce, ad, ciphertext, tag, ciphertext)) std::abort();
  }
  return written;
}

Result<void> VaultStreamWriter::advance_counter() {
  // Wrapping to 0 would repeat the first chunk's nonce. The terminator also needs a counter of its
  // own, so a stream whose data reaches the last value cannot be finished.
  if (counter_ == kLastCounter) return fail(too_many_chunks());
  ++counter_;
  return {};
}

// With 0.25 MiB buffered, a write of 1.5 MiB first tops up the buffer with 0.75 MiB and seals it,
// then buffers the other 0.75 MiB. With an empty buffer, 2.5 MiB goes out as two direct chunks and
// 0.5 MiB is buffered.
Result<void> VaultStreamWriter::write(ByteView bytes) {
  if (!output_) return fail(stream_closed());
  while (!bytes.empty()) {
    // The shortcut needs an empty buffer: buffered bytes come earlier in the stream, and the frame
    // they occupy is where the ciphertext goes.
    if (filled_ == 0 && bytes.size() >= kVaultStreamChunkBytes) {
      // A whole chunk of the caller's bytes is sealed from where it lies: no copy of ours.
      if (auto ok = emit_chunk(bytes.first(kVaultStreamChunkBytes)); !ok) return ok;
      if (auto ok = advance_counter(); !ok) return ok;
      bytes = bytes.subspan(kVaultStreamChunkBytes);
      continue;
    }
    // The count is 0 when an earlier attempt to write a full buffer failed. The pass then copies
    // nothing and tries that chunk again before taking new bytes.
    const std::size_t count = std::min(kVaultStreamChunkBytes - filled_, bytes.size());
    std::memcpy(plaintext_area().data() + filled_, bytes.data(), count);
    filled_ += count;
    bytes = bytes.subspan(count);
    if (filled_ == kVaultStreamChunkBytes) {
      if (auto ok = write_vault_stream_chunk(*this); !ok) return ok;
    }
  }
  return {};
}

Result<void> VaultStreamWriter::flush() {
  if (!output_) return fail(stream_closed());
  return output_->flush();
}

// Called midway with a partly filled buffer, this writes a short chunk. The reader accepts it, but
// the extra frame can make the stream longer than vault_stream_length predicts.
Result<void> write_vault_stream_chunk(VaultStreamWriter& writer) {
  if (!writer.output_) return fail(stream_closed());
  // An empty chunk must not be written, because the reader takes length 0 for the terminator.
  if (writer.filled_ == 0) return {};
  // Sealed in place: once written, the buffer holds ciphertext only, no plaintext to wipe.
  const std::span<std::uint8_t> buffered = writer.plaintext_area().first(writer.filled_);
  if (auto ok = writer.emit_chunk(buffered); !ok) return ok;
  // Reset only after the write succeeded; a failed one leaves the count matching the restored
  // plaintext.
  writer.filled_ = 0;
  return writer.advance_counter();
}

Result<std::unique_ptr<io::ByteSink>> finish_vault_stream(VaultStreamWriter&& writer) {
  // Also rejects a closed writer, so output_ is known to be set below. After this call the counter
  // equals the number of data chunks, and the terminator's tag therefore covers that number.
  if (auto ok = write_vault_stream_chunk(writer); !ok) return fail(ok.error());
  // The terminator: length 0 and the tag of an empty plaintext under the next counter.
  const auto nonce = chunk_nonce(writer.base_nonce_, writer.counter_);
  const auto ad = chunk_associated_data(kVaultStreamVersionWritten, writer.counter_, 0);
  std::array<std::uint8_t, kFrameOverheadBytes> terminator{};
  const std::span<std::uint8_t, kVaultTagBytes> tag(terminator.data() + kVaultStreamLengthBytes, kVaultTagBytes);
  if (!detail::xchacha_seal(writer.key_, nonce, ad, {}, {}, tag)) return fail(encryption_failed());
  if (auto ok = writer.output_->write(terminator); !ok) return fail(ok.error());
  if (auto ok = writer.output_->flush(); !ok) return fail(ok.error());
  writer.frame_.clear();
  return std::move(writer.output_);
}

// ---- reading ----

Result<VaultStreamReader> open_vault_stream(std::unique_ptr<io::ByteSource> input, std::string_view passphrase) {
  // Unlike open_vault_container, this turns a short passphrase away, before a byte of input is
  // read.
  if (auto ok = check_passphrase(passphrase); !ok) return fail(ok.error());
  return open_keyed_vault_stream(std::move(input),
                                 [passphrase](VaultSalt salt) { return derive_vault_key(passphrase, salt); });
}

Result<VaultStreamReader> open_keyed_vault_stream(std::unique_ptr<io::ByteSource> input, const VaultKeySource& key_of) {
  std::array<std::uint8_t, kVaultStreamHeaderBytes> header{};
  if (auto ok = io::read_exact(*input, header); !ok) return fail(ok.error());
  const std::uint8_t version = header[kVersionOffset];
  // Checked before the key is asked for, so input that is no streaming vault costs no derivation.
  if (!std::equal(kVaultMagic.begin(), kVaultMagic.end(), header.begin()) || (version != 3 && version != 4)) {
    return fail_protocol("invalid streaming vault header");
  }
  auto key = key_of(VaultSalt(header.data() + kSaltOffset, kVaultSaltBytes));
  if (!key) return fail(key.error());
  VaultStreamReader reader;
  reader.input_ = std::move(input);
  reader.key_ = std::move(*key);
  std::copy_n(header.begin() + kNonceOffset, kVaultNonceBytes, reader.base_nonce_.begin());
  // Kept because the version is part of each chunk's associated data and decides the form of the
  // terminator.
  reader.version_ = version;
  return reader;
}

// Needs an open chunk. A 100-byte chunk read through a 40-byte buffer comes out as 40, 40 and 20
// bytes; the last call drops the cipher state, which sends the next read on to a new length field.
std::size_t VaultStreamReader::decrypt_out(std::span<std::uint8_t> out) {
  const std::size_t count = std::min(out.size(), pending_.size() - position_);
  opened_->decrypt_at(position_, pending_.subspan(position_, count), out.first(count));
  position_ += count;
  if (position_ == pending_.size()) {
    opened_.reset();
    // The view may point into the source's memory, which the next call on the source can
    // invalidate.
    pending_ = {};
    position_ = 0;
  }
  return count;
}

Result<std::size_t> VaultStreamReader::read(std::span<std::uint8_t> out) {
  // A failure can leave the input in the middle of a frame, where a further read would take
  // ciphertext for a length field, so the first error is final.
  if (failure_) return fail(*failure_);
  if (!input_) return fail(stream_closed());
  if (out.empty() || finished_) return 0;
  if (opened_) return decrypt_out(out);
  auto got = read_next(out);
  if (!got) failure_ = got.error();
  return got;
}

// Called only between chunks and with a non-empty buffer. It returns bytes of one chunk at most,
// even when the caller has room for more.
Result<std::size_t> VaultStreamReader::read_next(std::span<std::uint8_t> out) {
  std::array<std::uint8_t, kVaultStreamLengthBytes> length_field{};
  if (auto ok = io::read_exact(*input_, length_field); !ok) return fail(ok.error());
  const std::uint32_t length = load_be32(length_field.data());
  if (length == 0) {
    if (auto ok = read_terminator(); !ok) return fail(ok.error());
    return 0;
  }
  // Tested before the length sizes a read or a buffer: 00 10 00 00 is the largest accepted field,
  // 00 10 00 01 is refused.
  if (length > kVaultStreamChunkBytes) return fail(NativeError::io("invalid streaming vault chunk length"));

  // The counter is the reader's own count, not a value from the stream, so a dropped, repeated or
  // swapped chunk fails its tag.
  const auto nonce = chunk_nonce(base_nonce_, counter_);
  const auto ad = chunk_associated_data(version_, counter_, length);
  const bool direct = out.size() >= length;
  if (!direct && chunk_.empty()) chunk_ = crypto::SecureBuffer(kVaultStreamChunkBytes + kVaultTagBytes);
  // The whole chunk fits the caller's buffer: it is decrypted there, with no copy of ours.
  const std::span<std::uint8_t> target = direct ? out.first(length) : chunk_.span().first(length);
  std::array<std::uint8_t, kVaultTagBytes> tag{};
  ByteView ciphertext = target;
  if (const auto borrowed = input_->read_borrowed(length + kVaultTagBytes)) {
    // Decrypted straight out of the source's memory, which stays valid until the next call on
    // the source: none comes before this chunk is used up.
    ciphertext = borrowed->first(length);
    std::copy_n(borrowed->begin() + length, kVaultTagBytes, tag.begin());
  } else {
    // Without lent memory the ciphertext is read into the target itself. A direct chunk is then
    // decrypted in place, while a sliced one stays there as ciphertext.
    if (auto ok = io::read_exact(*input_, target); !ok) return fail(ok.error());
    if (auto ok = io::read_exact(*input_, tag); !ok) return fail(ok.error());
  }
  if (direct) {
    // Tag and decryption in one pass of cache-sized pieces; the caller's buffer is wiped again
    // when the tag fails, so no unauthenticated byte is handed out.
    crypto::PiecewiseXChaCha20Poly1305 opened(key_.view(), nonce, ad);
    // A chunk of 300,000 bytes is handled as 262,144 and then 37,856.
    for (std::size_t at = 0; at < length; at += kOpenPieceBytes) {
      const std::size_t count = std::min<std::size_t>(kOpenPieceBytes, length - at);
      opened.open(ciphertext.subspan(at, count), target.subspan(at, count));
    }
    if (!opened.verify(tag)) {
      crypto::wipe(target);
      return fail(authentication_failed());
    }
  } else {
    // A chunk larger than the caller's buffer: its tag is checked over the whole ciphertext
    // now, and each read then decrypts its slice straight into the caller's buffer. No
    // plaintext of ours is held, so none waits to be wiped.
    crypto::PiecewiseXChaCha20Poly1305 opened(key_.view(), nonce, ad);
    opened.authenticate(ciphertext);
    if (!opened.verify(tag)) return fail(authentication_failed());
    // The cipher state is kept only once the tag has passed, so decrypt_out works on authenticated
    // ciphertext.
    opened_.emplace(std::move(opened));
    pending_ = ciphertext;
    position_ = 0;
  }
  if (counter_ == kLastCounter) return fail(too_many_chunks());
  ++counter_;
  return direct ? std::size_t{length} : decrypt_out(out);
}

Result<void> VaultStreamReader::read_terminator() {
  // Version 4 authenticates the end under the current counter, so a zero length placed after fewer
  // chunks is rejected. Version 3 ends with the bare zero length and has no tag to read.
  if (version_ == 4) {
    std::array<std::uint8_t, kVaultTagBytes> tag{};
    if (auto ok = io::read_exact(*input_, tag); !ok) return ok;
    const auto nonce = chunk_nonce(base_nonce_, counter_);
    const auto ad = chunk_associated_data(kVaultStreamVersionWritten, counter_, 0);
    if (!detail::xchacha_open(key_, nonce, ad, {}, tag, {})) return fail(authentication_failed());
  }
  // Reading one more byte tells the end of input, where the source returns 0, from leftover data.
  std::array<std::uint8_t, 1> probe{};
  auto extra = input_->read(probe);
  if (!extra) return fail(extra.error());
  if (*extra != 0) return fail(NativeError::io("trailing data after the streaming vault"));
  finished_ = true;
  chunk_.clear();
  return {};
}

Result<std::size_t> read_vault_stream_chunk(VaultStreamReader& reader, std::span<std::uint8_t> out) {
  return reader.read(out);
}

Result<std::unique_ptr<io::ByteSource>> check_vault_stream_complete(VaultStreamReader&& reader) {
  // Taking the reader over empties the caller's object and lets every failure below close the
  // input on return.
  VaultStreamReader consumed = std::move(reader);
  consumed.opened_.reset();
  consumed.chunk_.clear();
  // The finished flag survives a move but the input pointer does not, so completing the same
  // reader twice fails here.
  if (!consumed.finished_ || !consumed.input_) return fail_protocol("streaming vault was not read to completion");
  return std::move(consumed.input_);
}

}  // namespace ruded::vault
