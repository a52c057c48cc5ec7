/*
 * Encrypts, decrypts and authenticates one message in pieces, using libsodium's ChaCha20 and
 * Poly1305 primitives. The constructor derives the keys and feeds the associated data to the MAC;
 * seal, open and authenticate then feed it ciphertext and advance message_bytes, which is both the
 * position in the key stream and the length that finish puts under the tag. Pieces must therefore
 * arrive in message order, and finish or verify comes last. decrypt_at stands outside this
 * sequence: it takes its own offset and changes no state.
 */
#include "native/crypto/xchacha20poly1305.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "native/crypto/secure_buffer.hpp"

namespace ruded::crypto {

namespace {

constexpr std::size_t kBlockBytes = 64;
// Block 0 goes to the one-time key and the message starts at block 1, so xor_at allows the message
// at most kMaxBlocks - 1 blocks.
constexpr std::uint64_t kMaxBlocks = 0xffffffffULL;  // the IETF block counter is 32 bits

static_assert(crypto_core_hchacha20_KEYBYTES == kXChaChaKeyBytes);
// The constructor relies on these sizes: HChaCha20 takes 16 nonce bytes, and the other 8 are
// copied to positions 4..11 of the 12-byte ChaCha20 nonce.
static_assert(crypto_core_hchacha20_INPUTBYTES + 8 == kXChaChaNonceBytes);
static_assert(crypto_stream_chacha20_ietf_NONCEBYTES == 12);
static_assert(crypto_onetimeauth_poly1305_BYTES == kXChaChaTagBytes);

constexpr std::array<std::uint8_t, 16> kZeros{};

// Shifts give the same bytes on any host: 300 (0x012c) is stored as 2c 01 and six zero bytes.
void store_le64(std::uint8_t* out, std::uint64_t value) {
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

struct PiecewiseXChaCha20Poly1305::State {
  SecretKey32 subkey;
  std::array<std::uint8_t, crypto_stream_chacha20_ietf_NONCEBYTES> nonce{};
  crypto_onetimeauth_poly1305_state poly{};
  std::uint64_t associated_bytes = 0;
  std::uint64_t message_bytes = 0;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The Poly1305 state holds key material, so it is cleared even when finish was never called.
  ~State() { sodium_memzero(&poly, sizeof poly); }

  void mac(ByteView bytes) { crypto_onetimeauth_poly1305_update(&poly, bytes.data(), bytes.size()); }
  // Fills up to the next multiple of 16: length 20 adds 12 zero bytes, length 32 adds none,
  // because the outer % 16 turns 16 into 0.
  void pad(std::uint64_t length) { mac(ByteView(kZeros).first((16 - length % 16) % 16)); }

  // The key stream from block 1 on, XORed into `in` at byte `offset` of the message.
  void xor_at(std::uint64_t offset, ByteView in, std::span<std::uint8_t> out) const {
    // Misuse, not bad data: checked in every build, since a short output or a wrapped block
    // counter (which would reuse the Poly1305 key's block) must never reach the cipher.
    if (in.size() != out.size() || (offset + in.size() + kBlockBytes - 1) / kBlockBytes > kMaxBlocks - 1) {
      std::abort();
    }
    std::size_t done = 0;
    // For offset 100 and 200 bytes, skip is 36 and done is 28, taken from block 1 + 100 / 64 = 2.
    // The remaining 172 bytes start at offset 128, which is block 3.
    if (const std::size_t skip = offset % kBlockBytes; skip != 0 && !in.empty()) {
      // A slice that starts inside a block: that block goes through a scratch block of ours.
      std::array<std::uint8_t, kBlockBytes> block{};
      done = std::min(kBlockBytes - skip, in.size());
      std::copy_n(in.data(), done, block.data() + skip);
      crypto_stream_chacha20_ietf_xor_ic(block.data(), block.data(), kBlockBytes, nonce.data(),
                                         static_cast<std::uint32_t>(1 + offset / kBlockBytes), subkey.data());
      std::copy_n(block.data() + skip, done, out.data());
      // The scratch block holds key stream as well as message bytes, since its unused positions
      // were zero before the XOR.
      wipe(block.data(), block.size());
    }
    // Here offset + done is a multiple of 64, so the cipher can start at a block boundary.
    if (done < in.size()) {
      crypto_stream_chacha20_ietf_xor_ic(out.data() + done, in.data() + done, in.size() - done, nonce.data(),
                                         static_cast<std::uint32_t>(1 + (offset + done) / kBlockBytes), subkey.data());
    }
  }
};

PiecewiseXChaCha20Poly1305::PiecewiseXChaCha20Poly1305(std::span<const std::uint8_t, kXChaChaKeyBytes> key,
                                                       std::span<const std::uint8_t, kXChaChaNonceBytes> nonce,
                                                       ByteView associated_data)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  crypto_core_hchacha20(s.subkey.data(), nonce.data(), key.data(), nullptr);
  std::copy_n(nonce.data() + crypto_core_hchacha20_INPUTBYTES, 8, s.nonce.data() + 4);
  std::array<std::uint8_t, crypto_onetimeauth_poly1305_KEYBYTES> one_time_key{};
  // The stream starts at block counter 0, so these 32 bytes come from the block that xor_at skips.
  crypto_stream_chacha20_ietf(one_time_key.data(), one_time_key.size(), s.nonce.data(), s.subkey.data());
  crypto_onetimeauth_poly1305_init(&s.poly, one_time_key.data());
  wipe(one_time_key.data(), one_time_key.size());
  s.mac(associated_data);
  s.pad(associated_data.size());
  s.associated_bytes = associated_data.size();
}

PiecewiseXChaCha20Poly1305::~PiecewiseXChaCha20Poly1305() = default;
PiecewiseXChaCha20Poly1305::PiecewiseXChaCha20Poly1305(PiecewiseXChaCha20Poly1305&&) noexcept = default;
PiecewiseXChaCha20Poly1305& PiecewiseXChaCha20Poly1305::operator=(PiecewiseXChaCha20Poly1305&&) noexcept = default;

void PiecewiseXChaCha20Poly1305::seal(ByteView plaintext, std::span<std::uint8_t> ciphertext) {
  state_->xor_at(state_->message_bytes, plaintext, ciphertext);
  // The MAC covers ciphertext, so it must run after the encryption. xor_at has already enforced
  // equal lengths, which keeps first() in range.
  state_->mac(ciphertext.first(plaintext.size()));
  state_->message_bytes += plaintext.size();
}

void PiecewiseXChaCha20Poly1305::open(ByteView ciphertext, std::span<std::uint8_t> plaintext) {
  // Authentication comes first because decrypting in place overwrites the ciphertext.
  state_->mac(ciphertext);
  state_->xor_at(state_->message_bytes, ciphertext, plaintext);
  state_->message_bytes += ciphertext.size();
}

void PiecewiseXChaCha20Poly1305::authenticate(ByteView ciphertext) {
  state_->mac(ciphertext);
  state_->message_bytes += ciphertext.size();
}

XChaChaTag PiecewiseXChaCha20Poly1305::finish() {
  State& s = *state_;
  // Padding depends on the total length, not on each piece, so the way a message was cut does not
  // change the tag.
  s.pad(s.message_bytes);
  std::array<std::uint8_t, 16> lengths{};
  store_le64(lengths.data(), s.associated_bytes);
  store_le64(lengths.data() + 8, s.message_bytes);
  s.mac(lengths);
  XChaChaTag tag{};
  crypto_onetimeauth_poly1305_final(&s.poly, tag.data());
  return tag;
}

// Calls finish, which finalises the MAC state, so an object gets either one finish or one verify.
bool PiecewiseXChaCha20Poly1305::verify(std::span<const std::uint8_t, kXChaChaTagBytes> tag) {
  const XChaChaTag computed = finish();
  return crypto_verify_16(computed.data(), tag.data()) == 0;
}

void PiecewiseXChaCha20Poly1305::decrypt_at(std::uint64_t offset, ByteView ciphertext,
                                            std::span<std::uint8_t> plaintext) const {
  state_->xor_at(offset, ciphertext, plaintext);
}

}  // namespace ruded::crypto
