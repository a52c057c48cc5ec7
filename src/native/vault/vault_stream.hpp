// The streaming vault: a byte stream of any length encrypted under a passphrase in
// authenticated chunks of at most 1 MiB, for publisher backups of several gigabytes.
// Same key derivation and cipher as the vault container (vault.hpp), its own header and
// framing (format.md). Version 4 is written; versions 3 and 4 are read.
//
// A writer or reader is used by one thread at a time and shares nothing; both run
// blocking I/O on their sink or source, so they belong on a blocking worker thread.
// Each owns its sink or source and hands it back when finished or completed.
//
// Memory is bounded: a writer holds one 1 MiB chunk buffer, a reader at most one, allocated
// only after a length field has passed its check. Whole chunks written from, or read into,
// the caller's own memory skip the internal buffer. A writer seals its buffered plaintext in
// place, so none is left once a chunk is written. A reader decrypts a chunk the caller's buffer
// holds straight into it, in the same pass as the tag, and wipes it again when the tag fails.
// When the caller reads less than a chunk, the reader checks the chunk's tag over its whole
// ciphertext first, then decrypts each slice straight into the caller's buffer: it holds
// ciphertext only, never plaintext. The key lives as long as the object.
//
// Errors: the texts below are NativeError::Io (shown as they stand) unless noted; a
// sink's or source's own error passes through unchanged. A finished writer or a completed
// reader answers "vault stream is closed".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "native/crypto/secure_buffer.hpp"
#include "native/crypto/xchacha20poly1305.hpp"
#include "native/encoding/bytes.hpp"
#include "native/error/native_error.hpp"
#include "native/io/byte_stream.hpp"
#include "native/vault/vault.hpp"

namespace ruded::vault {

inline constexpr std::uint8_t kVaultStreamVersionWritten = 4;
inline constexpr std::size_t kVaultStreamChunkBytes = 1'048'576;
inline constexpr std::size_t kVaultStreamHeaderBytes = kVaultHeaderBytes;  // magic, version, salt, base nonce
inline constexpr std::size_t kVaultStreamLengthBytes = 4;

// The length of a version-4 stream carrying `plaintext_bytes`:
// 49 + P + 20 × ⌈P / 1 MiB⌉ + 20. nullopt if that overflows 64 bits.
[[nodiscard]] std::optional<std::uint64_t> vault_stream_length(std::uint64_t plaintext_bytes);

// True when the first bytes of a file are the magic and a stream version (3 or 4): how a staged
// backup is told from an older single-container one (at least 9 bytes are looked at).
[[nodiscard]] bool has_vault_stream_header(ByteView head);

class VaultStreamWriter;
class VaultStreamReader;

// The key of a stream with the given salt. The passphrase forms below use derive_vault_key;
// the keyed forms take another source, for the fuzzer of the framing, which cannot afford an
// Argon2id derivation per stream.
using VaultKeySource = std::function<Result<crypto::SecretKey32>(VaultSalt salt)>;

// Checks the passphrase ("vault passphrase must be at least 12 bytes", InvalidProtocolObject),
// draws salt and base nonce, derives the key and writes the 49-byte header. On failure the
// output is closed (destroyed).
[[nodiscard]] Result<VaultStreamWriter> create_vault_stream(std::unique_ptr<io::ByteSink> output,
                                                            std::string_view passphrase);
[[nodiscard]] Result<VaultStreamWriter> create_keyed_vault_stream(std::unique_ptr<io::ByteSink> output,
                                                                  const VaultKeySource& key);
// Seals the buffered plaintext as one data chunk; nothing when the buffer is empty.
// "vault stream encryption failed", "vault stream has too many chunks", or the output's error
// (the buffer then keeps its contents).
[[nodiscard]] Result<void> write_vault_stream_chunk(VaultStreamWriter& writer);
// Seals what is left as the last data chunk, writes the version-4 terminator, flushes the
// output and hands it back; the caller closes or syncs it.
[[nodiscard]] Result<std::unique_ptr<io::ByteSink>> finish_vault_stream(VaultStreamWriter&& writer);

// Checks the passphrase, reads the 49-byte header ("failed to fill whole buffer" when the input
// is shorter; "invalid streaming vault header", InvalidProtocolObject, for another magic or a
// version other than 3 and 4) and derives the key. On failure the input is closed.
[[nodiscard]] Result<VaultStreamReader> open_vault_stream(std::unique_ptr<io::ByteSource> input,
                                                          std::string_view passphrase);
[[nodiscard]] Result<VaultStreamReader> open_keyed_vault_stream(std::unique_ptr<io::ByteSource> input,
                                                                const VaultKeySource& key);
// Same as reader.read(out): the next decrypted bytes, at most the rest of the current chunk.
// 0 once the terminator has been read and accepted (and for an empty out). Failures:
// "invalid streaming vault chunk length", "streaming vault authentication failed",
// "trailing data after the streaming vault", "vault stream has too many chunks", the input's
// "failed to fill whole buffer" when it ends early. After any failure the reader repeats it.
[[nodiscard]] Result<std::size_t> read_vault_stream_chunk(VaultStreamReader& reader, std::span<std::uint8_t> out);
// Hands the input back once the terminator has been read; otherwise closes it and fails with
// "streaming vault was not read to completion" (InvalidProtocolObject). Note that the
// terminator is only read by the read that follows the last data byte.
[[nodiscard]] Result<std::unique_ptr<io::ByteSource>> check_vault_stream_complete(VaultStreamReader&& reader);

// The encrypting side; also a ByteSink, so producers can write through it. flush() flushes
// the output without sealing a partial chunk (every chunk but the last is exactly 1 MiB).
class VaultStreamWriter final : public io::ByteSink {
 public:
  VaultStreamWriter(VaultStreamWriter&&) noexcept = default;
  VaultStreamWriter& operator=(VaultStreamWriter&&) noexcept = default;
  VaultStreamWriter(const VaultStreamWriter&) = delete;
  VaultStreamWriter& operator=(const VaultStreamWriter&) = delete;
  ~VaultStreamWriter() override = default;

  // Appends to the plaintext buffer, sealing a chunk each time it holds exactly 1 MiB.
  [[nodiscard]] Result<void> write(ByteView bytes) override;
  [[nodiscard]] Result<void> flush() override;

 private:
  friend Result<VaultStreamWriter> create_keyed_vault_stream(std::unique_ptr<io::ByteSink>, const VaultKeySource&);
  friend Result<void> write_vault_stream_chunk(VaultStreamWriter&);
  friend Result<std::unique_ptr<io::ByteSink>> finish_vault_stream(VaultStreamWriter&&);

  VaultStreamWriter() = default;
  // Where buffered plaintext gathers: the frame after its length field.
  [[nodiscard]] std::span<std::uint8_t> plaintext_area();
  // Seals one chunk into the frame (in place when it is the buffered plaintext) and writes the
  // frame; the counter is not advanced.
  [[nodiscard]] Result<void> emit_chunk(ByteView plaintext);
  [[nodiscard]] Result<void> advance_counter();

  std::unique_ptr<io::ByteSink> output_;
  crypto::SecretKey32 key_;
  std::array<std::uint8_t, kVaultNonceBytes> base_nonce_{};
  // One chunk's frame: length field, then buffered plaintext that is sealed in place into the
  // ciphertext, then the tag. filled_ bytes of plaintext are buffered.
  crypto::SecureBuffer frame_;
  std::size_t filled_ = 0;
  std::uint64_t counter_ = 0;
};

// The decrypting side; also a ByteSource.
class VaultStreamReader final : public io::ByteSource {
 public:
  VaultStreamReader(VaultStreamReader&&) noexcept = default;
  VaultStreamReader& operator=(VaultStreamReader&&) noexcept = default;
  VaultStreamReader(const VaultStreamReader&) = delete;
  VaultStreamReader& operator=(const VaultStreamReader&) = delete;
  ~VaultStreamReader() override = default;

  [[nodiscard]] Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  friend Result<VaultStreamReader> open_keyed_vault_stream(std::unique_ptr<io::ByteSource>, const VaultKeySource&);
  friend Result<std::unique_ptr<io::ByteSource>> check_vault_stream_complete(VaultStreamReader&&);

  VaultStreamReader() = default;
  // The next slice of the authenticated chunk, decrypted into out.
  [[nodiscard]] std::size_t decrypt_out(std::span<std::uint8_t> out);
  [[nodiscard]] Result<std::size_t> read_next(std::span<std::uint8_t> out);
  [[nodiscard]] Result<void> read_terminator();

  std::unique_ptr<io::ByteSource> input_;
  crypto::SecretKey32 key_;
  std::array<std::uint8_t, kVaultNonceBytes> base_nonce_{};
  std::uint8_t version_ = 0;
  crypto::SecureBuffer chunk_;  // the current chunk's ciphertext, when the source lends none
  // A chunk read in slices: its cipher state, its authenticated ciphertext (in chunk_ or the
  // source's memory) and how much of it has been handed out.
  std::optional<crypto::PiecewiseXChaCha20Poly1305> opened_;
  ByteView pending_;
  std::size_t position_ = 0;
  std::uint64_t counter_ = 0;
  bool finished_ = false;
  std::optional<NativeError> failure_;
};

}  // namespace ruded::vault
