// Encrypting and decrypting a page blob against the raw work it consists of, in the same run:
// libsodium's XChaCha20-Poly1305 plus OpenSSL's SHA-256 over the same bytes.
//
// Two baselines per direction: the raw work into buffers allocated once ("Raw"), and the raw
// work into a fresh output vector per call ("RawFreshOutput"), which is what any function
// that returns its blob or page must also pay: on first touch every page of new memory
// faults, which for 64 MiB costs as much as a tenth of the cryptography on some machines.
// Ours both ways: into a fresh blob or page per call, and into one reused buffer
// ("ReusedBuffer", as a publication encrypts its pages), against "Raw".
// The "allocated" counter is the bytes the measured call allocates per iteration (global
// operator new is counted): the blob for encryption, the page for decryption, no copy of
// the page besides. Sizes: the largest page (64 MiB blob) and a typical 2 MiB page.
//
// BM_EncryptPaired and BM_DecryptPaired run ours into a reused buffer and the raw work in
// turn within every iteration, so that each repetition reports both and their ratio:
//
//   ruded_paid_page_bench --benchmark_filter=Paired --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <new>

#include "native/content/paid_page.hpp"
#include "native/crypto/sha256.hpp"

namespace {

std::atomic<std::size_t> g_allocated{0};

using ruded::Bytes;
namespace content = ruded::content;

constexpr std::size_t kAadSize = 244;  // the page AAD of "original" with a one-byte page index

Bytes page(std::size_t size) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

content::PaidPageHeader header() {
  content::PaidPageHeader h;
  h.variant = std::string(content::kPublishedPageVariant);
  h.publisher_id.fill(0x11);
  h.comic_id.fill(0x22);
  h.chapter_id.fill(0x33);
  h.page_index = 7;
  return h;
}

ruded::crypto::SecretKey32 chapter_key() {
  ruded::crypto::SecretKey32 key;
  key.data()[0] = 0x42;
  return key;
}

struct RawInputs {
  Bytes aad = Bytes(kAadSize, 0x5a);
  std::uint8_t key[32] = {0x42};
  std::uint8_t nonce[24] = {0x01};
};

void encrypt_raw(const RawInputs& in, const Bytes& plaintext, Bytes& blob) {
  unsigned long long length = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + content::kPaidPageHeaderSize, &length, plaintext.data(),
                                             plaintext.size(), in.aad.data(), in.aad.size(), nullptr, in.nonce, in.key);
}

bool decrypt_raw(const RawInputs& in, const Bytes& blob, Bytes& plaintext) {
  unsigned long long length = 0;
  return crypto_aead_xchacha20poly1305_ietf_decrypt(
             plaintext.data(), &length, nullptr, blob.data() + content::kPaidPageHeaderSize,
             blob.size() - content::kPaidPageHeaderSize, in.aad.data(), in.aad.size(), in.nonce, in.key) == 0;
}

std::size_t page_size(const benchmark::State& state) { return static_cast<std::size_t>(state.range(0)); }

void report(benchmark::State& state, std::size_t allocated) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page_size(state)));
  state.counters["allocated"] =
      benchmark::Counter(static_cast<double>(allocated) / static_cast<double>(state.iterations()),
                         benchmark::Counter::kDefaults, benchmark::Counter::kIs1024);
}

void BM_EncryptPaidPage(benchmark::State& state) {
  const Bytes plaintext = page(page_size(state));
  const auto h = header();
  const auto key = chapter_key();
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocated.load();
    auto encrypted = content::encrypt_paid_page(key.view(), h, plaintext);
    allocated += g_allocated.load() - before;
    if (!encrypted) state.SkipWithError("encrypt failed");
    benchmark::DoNotOptimize(encrypted->blob_id);
  }
  report(state, allocated);
}

// What a publication does: every page into the buffer of the one before.
void BM_EncryptPaidPageReusedBuffer(benchmark::State& state) {
  const Bytes plaintext = page(page_size(state));
  const auto h = header();
  const auto key = chapter_key();
  content::EncryptedPaidPage encrypted;
  if (!content::encrypt_paid_page_into(key.view(), h, plaintext, encrypted)) state.SkipWithError("encrypt failed");
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocated.load();
    if (!content::encrypt_paid_page_into(key.view(), h, plaintext, encrypted)) state.SkipWithError("encrypt failed");
    allocated += g_allocated.load() - before;
    benchmark::DoNotOptimize(encrypted.blob_id);
  }
  report(state, allocated);
}

void BM_RawEncryptAndHash(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const Bytes plaintext = page(page_size(state));
  const RawInputs in;
  Bytes blob(plaintext.size() + content::kPaidPageOverhead);
  for (auto _ : state) {
    encrypt_raw(in, plaintext, blob);
    benchmark::DoNotOptimize(ruded::crypto::sha256(blob));
  }
  report(state, 0);
}

void BM_RawEncryptAndHashFreshOutput(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const Bytes plaintext = page(page_size(state));
  const RawInputs in;
  for (auto _ : state) {
    Bytes blob(plaintext.size() + content::kPaidPageOverhead);
    encrypt_raw(in, plaintext, blob);
    benchmark::DoNotOptimize(ruded::crypto::sha256(blob));
  }
  report(state, 0);
}

void BM_DecryptPaidPage(benchmark::State& state) {
  const auto h = header();
  const auto key = chapter_key();
  auto encrypted = content::encrypt_paid_page(key.view(), h, page(page_size(state)));
  if (!encrypted) {
    state.SkipWithError("encrypt failed");
    return;
  }
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocated.load();
    auto plaintext = content::decrypt_paid_page(key.view(), h, encrypted->blob_id, encrypted->blob);
    allocated += g_allocated.load() - before;
    if (!plaintext) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plaintext->data());
  }
  report(state, allocated);
}

void BM_DecryptPaidPageReusedBuffer(benchmark::State& state) {
  const auto h = header();
  const auto key = chapter_key();
  auto encrypted = content::encrypt_paid_page(key.view(), h, page(page_size(state)));
  Bytes plaintext;
  if (!encrypted || !content::decrypt_paid_page_into(key.view(), h, encrypted->blob_id, encrypted->blob, plaintext)) {
    state.SkipWithError("encrypt failed");
    return;
  }
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocated.load();
    if (!content::decrypt_paid_page_into(key.view(), h, encrypted->blob_id, encrypted->blob, plaintext)) {
      state.SkipWithError("decrypt failed");
    }
    allocated += g_allocated.load() - before;
    benchmark::DoNotOptimize(plaintext.data());
  }
  report(state, allocated);
}

void BM_RawHashAndDecrypt(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const RawInputs in;
  Bytes plaintext = page(page_size(state));
  Bytes blob(plaintext.size() + content::kPaidPageOverhead);
  encrypt_raw(in, plaintext, blob);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ruded::crypto::sha256(blob));
    if (!decrypt_raw(in, blob, plaintext)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plaintext.data());
  }
  report(state, 0);
}

void BM_RawHashAndDecryptFreshOutput(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const RawInputs in;
  const Bytes source = page(page_size(state));
  Bytes blob(source.size() + content::kPaidPageOverhead);
  encrypt_raw(in, source, blob);
  for (auto _ : state) {
    benchmark::DoNotOptimize(ruded::crypto::sha256(blob));
    Bytes plaintext(source.size());
    if (!decrypt_raw(in, blob, plaintext)) state.SkipWithError("decrypt failed");
    benchmark::DoNotOptimize(plaintext.data());
  }
  report(state, 0);
}

// ---- paired: ours and the raw work in turn, per repetition ----------------------------------

double thread_cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Every iteration runs ours and the raw work once each, into buffers reused from the iteration
// before, in an order that turns with the iteration; each side's elapsed and processor time
// (of this one thread: the machine's load disturbs it far less) is summed apart. Counters,
// per repetition: `ours_ms`, `raw_ms`, `ours_cpu_ms`, `raw_cpu_ms` per page, and ours as a
// share of the raw work: `vs_raw` (elapsed) and `cpu_vs_raw` (processor time).
template <class Ours, class Raw>
void paired(benchmark::State& state, Ours ours, Raw raw) {
  const std::array<std::function<void()>, 2> sides{ours, raw};
  for (const auto& side : sides) side();  // warm: every buffer at its full size
  std::array<double, 2> wall{};
  std::array<double, 2> cpu{};
  std::size_t turn = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const std::size_t i = (turn + k) % sides.size();
      const double cpu_start = thread_cpu_ms();
      const double wall_start = wall_ms();
      sides[i]();
      wall[i] += wall_ms() - wall_start;
      cpu[i] += thread_cpu_ms() - cpu_start;
    }
    ++turn;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = wall[0] / n;
  state.counters["raw_ms"] = wall[1] / n;
  state.counters["ours_cpu_ms"] = cpu[0] / n;
  state.counters["raw_cpu_ms"] = cpu[1] / n;
  state.counters["vs_raw"] = wall[1] / wall[0];
  state.counters["cpu_vs_raw"] = cpu[1] / cpu[0];
  state.SetBytesProcessed(static_cast<std::int64_t>(2 * state.iterations() * page_size(state)));
}

void BM_EncryptPaired(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const Bytes plaintext = page(page_size(state));
  const auto h = header();
  const auto key = chapter_key();
  content::EncryptedPaidPage encrypted;
  const RawInputs in;
  Bytes blob(plaintext.size() + content::kPaidPageOverhead);
  paired(
      state,
      [&] {
        if (!content::encrypt_paid_page_into(key.view(), h, plaintext, encrypted)) std::abort();
        benchmark::DoNotOptimize(encrypted.blob_id);
      },
      [&] {
        encrypt_raw(in, plaintext, blob);
        benchmark::DoNotOptimize(ruded::crypto::sha256(blob));
      });
}

void BM_DecryptPaired(benchmark::State& state) {
  if (sodium_init() < 0) state.SkipWithError("sodium_init failed");
  const auto h = header();
  const auto key = chapter_key();
  const auto encrypted = content::encrypt_paid_page(key.view(), h, page(page_size(state)));
  if (!encrypted) std::abort();
  Bytes plaintext;
  const RawInputs in;
  Bytes raw_plaintext = page(page_size(state));
  Bytes raw_blob(raw_plaintext.size() + content::kPaidPageOverhead);
  encrypt_raw(in, raw_plaintext, raw_blob);
  paired(
      state,
      [&] {
        if (!content::decrypt_paid_page_into(key.view(), h, encrypted->blob_id, encrypted->blob, plaintext)) {
          std::abort();
        }
        benchmark::DoNotOptimize(plaintext.data());
      },
      [&] {
        benchmark::DoNotOptimize(ruded::crypto::sha256(raw_blob));
        if (!decrypt_raw(in, raw_blob, raw_plaintext)) std::abort();
        benchmark::DoNotOptimize(raw_plaintext.data());
      });
}

constexpr std::int64_t kLargestPage = content::kMaxPaidPagePlaintextSize;
constexpr std::int64_t kTypicalPage = 2 * 1024 * 1024;

#define PAGE_BENCHMARK(name) \
  BENCHMARK(name)->Arg(kLargestPage)->Arg(kTypicalPage)->Unit(benchmark::kMillisecond)->UseRealTime()
PAGE_BENCHMARK(BM_EncryptPaidPage);
PAGE_BENCHMARK(BM_EncryptPaidPageReusedBuffer);
PAGE_BENCHMARK(BM_RawEncryptAndHash);
PAGE_BENCHMARK(BM_RawEncryptAndHashFreshOutput);
PAGE_BENCHMARK(BM_DecryptPaidPage);
PAGE_BENCHMARK(BM_DecryptPaidPageReusedBuffer);
PAGE_BENCHMARK(BM_RawHashAndDecrypt);
PAGE_BENCHMARK(BM_RawHashAndDecryptFreshOutput);
PAGE_BENCHMARK(BM_EncryptPaired);
PAGE_BENCHMARK(BM_DecryptPaired);

}  // namespace

// Every allocation of the process is counted; the benchmarks read the difference around the
// measured call.
void* operator new(std::size_t size) {
  g_allocated.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
