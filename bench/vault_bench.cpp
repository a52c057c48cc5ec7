// The streaming vault against raw libsodium XChaCha20-Poly1305 on the same 1 GiB (in 1 MiB
// chunks, the one key derivation outside the timing), and the vault key derivation against
// Debian's argon2 tool with the same parameters. Each streaming case reports the process's peak
// resident memory (peak_rss_mib; the in-memory reading cases hold their 1 GiB input) and how far
// the measured work raised it (work_rss_mib); run the writing and the file-reading cases alone
// to read off their own peak.
//
//   ruded_vault_bench --benchmark_filter='Raw|Stream' --benchmark_report_aggregates_only
//   ruded_vault_bench --benchmark_filter=StreamWrite    (peak RSS of writing)
//   ruded_vault_bench --benchmark_filter=ReadFile       (peak RSS of reading)
//   ruded_vault_bench --benchmark_filter='Derive|Argon2Tool' 
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench_smoke.hpp"
#include "process_memory.hpp"
#include "native/crypto/sodium_init.hpp"
#include "native/io/byte_stream.hpp"
#include "native/vault/vault.hpp"
#include "native/vault/vault_stream.hpp"

namespace {

using ruded::Bytes;
using ruded::ByteView;
namespace vault = ruded::vault;

constexpr std::size_t kChunk = vault::kVaultStreamChunkBytes;
const std::size_t kTotal = ruded::bench::measured(std::size_t{1} << 30, 4 * kChunk);  // 1 GiB measured
constexpr std::string_view kPassphrase = "benchmark passphrase";

// The machine is shared, so cases repeat and the fastest run (least disturbed) is reported as
// "_min" beside the mean and median.
double fastest(const std::vector<double>& runs) { return *std::min_element(runs.begin(), runs.end()); }

Bytes plaintext_chunk() {
  Bytes bytes(kChunk);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

using ruded::bench::status_mib;

// Tracks how far the resident memory rose above its level at mark(): the memory the measured
// work itself used, apart from inputs made before (and the key derivation's 64 MiB, which is
// released before the mark).
class PeakMemory {
 public:
  void mark() {
    std::ofstream("/proc/self/clear_refs") << "5";  // resets VmHWM to the current RSS
    base_ = status_mib("VmRSS:");
  }
  void sample() { rise_ = std::max(rise_, status_mib("VmHWM:") - base_); }
  void report(benchmark::State& state) const {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTotal));
    state.counters["peak_rss_mib"] = status_mib("VmHWM:");
    state.counters["work_rss_mib"] = rise_;
  }

 private:
  double base_ = 0;
  double rise_ = 0;
};

// Raw libsodium: each 1 MiB chunk sealed into a reused ciphertext buffer, nothing else.
void BM_RawXChaChaSeal(benchmark::State& state) {
  (void)ruded::crypto::sodium_ready();
  const Bytes plaintext = plaintext_chunk();
  Bytes ciphertext(kChunk);
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 24> nonce{};
  std::array<std::uint8_t, 16> tag{};
  const std::array<std::uint8_t, 21> ad{};
  PeakMemory memory;
  memory.mark();
  for (auto _ : state) {
    for (std::size_t done = 0; done < kTotal; done += kChunk) {
      ++nonce[23];
      crypto_aead_xchacha20poly1305_ietf_encrypt_detached(ciphertext.data(), tag.data(), nullptr, plaintext.data(),
                                                          kChunk, ad.data(), ad.size(), nullptr, nonce.data(),
                                                          key.data());
      benchmark::DoNotOptimize(ciphertext.data());
    }
    memory.sample();
  }
  memory.report(state);
}
BENCHMARK(BM_RawXChaChaSeal)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ruded::bench::measured(2))
    ->Repetitions(ruded::bench::measured(5))
    ->ComputeStatistics("min", fastest)
    ->UseRealTime();

// The stream writer into a discarding sink, written in pieces of state.range(0) bytes.
void BM_VaultStreamWrite(benchmark::State& state) {
  const Bytes plaintext = plaintext_chunk();
  const auto piece = static_cast<std::size_t>(state.range(0));
  PeakMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    auto writer = vault::create_vault_stream(std::make_unique<ruded::io::DiscardSink>(), kPassphrase);
    memory.mark();  // after the derivation; the writer's buffers are already counted below
    state.ResumeTiming();
    for (std::size_t done = 0; done < kTotal; done += kChunk) {
      for (std::size_t at = 0; at < kChunk; at += piece) {
        if (!writer->write(ByteView(plaintext).subspan(at, piece))) state.SkipWithError("write failed");
      }
    }
    auto output = vault::finish_vault_stream(std::move(*writer));
    benchmark::DoNotOptimize(output);
    memory.sample();
  }
  memory.report(state);
}
BENCHMARK(BM_VaultStreamWrite)
    ->Arg(kChunk)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ruded::bench::measured(2))
    ->Repetitions(ruded::bench::measured(5))
    ->ComputeStatistics("min", fastest)
    ->UseRealTime();

// A 1 GiB stream, made once, held in memory as the ciphertext to read (1 GiB of the peak RSS
// of the reading cases is this input, not the reader).
const Bytes& encrypted_stream() {
  static const Bytes stream = [] {
    const Bytes plaintext = plaintext_chunk();
    auto writer = vault::create_vault_stream(std::make_unique<ruded::io::MemorySink>(), kPassphrase);
    for (std::size_t done = 0; done < kTotal; done += kChunk) (void)writer->write(plaintext);
    auto output = vault::finish_vault_stream(std::move(*writer));
    return static_cast<ruded::io::MemorySink&>(**output).take();
  }();
  return stream;
}

// Raw libsodium on the same frames: each chunk's ciphertext and tag opened into a reused buffer.
void BM_RawXChaChaOpen(benchmark::State& state) {
  const Bytes& stream = encrypted_stream();
  Bytes plaintext(kChunk);
  // The stream's key, derived once (a raw reader would have it too).
  auto key = vault::derive_vault_key(kPassphrase, std::span<const std::uint8_t, 16>(stream.data() + 9, 16));
  std::array<std::uint8_t, 24> nonce{};
  std::copy_n(stream.data() + 25, 24, nonce.begin());
  PeakMemory memory;
  memory.mark();
  for (auto _ : state) {
    std::size_t at = vault::kVaultStreamHeaderBytes;
    for (std::uint64_t counter = 0; counter < kTotal / kChunk; ++counter) {
      std::array<std::uint8_t, 24> chunk_nonce = nonce;
      for (int i = 0; i < 8; ++i) chunk_nonce[16 + i] ^= static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
      std::array<std::uint8_t, 21> ad{'Z', 'A', 'R', 'V', 'A', 'U', 'L', 'T', 4};
      for (int i = 0; i < 8; ++i) ad[9 + i] = static_cast<std::uint8_t>(counter >> (8 * (7 - i)));
      ad[18] = 0x10;  // length 1 MiB
      const std::uint8_t* frame = stream.data() + at + 4;
      if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plaintext.data(), nullptr, frame, kChunk, frame + kChunk,
                                                              ad.data(), ad.size(), chunk_nonce.data(),
                                                              key->data()) != 0) {
        state.SkipWithError("raw open failed");
      }
      benchmark::DoNotOptimize(plaintext.data());
      at += 4 + kChunk + 16;
    }
    memory.sample();
  }
  memory.report(state);
}
BENCHMARK(BM_RawXChaChaOpen)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ruded::bench::measured(2))
    ->Repetitions(ruded::bench::measured(10))
    ->ComputeStatistics("min", fastest)
    ->UseRealTime();

// The stream reader from the in-memory stream, read in pieces of state.range(0) bytes: whole
// chunks, and the slices of a chunk that smaller reads get (128 KiB, 64 KiB).
void BM_VaultStreamRead(benchmark::State& state) {
  const Bytes& stream = encrypted_stream();
  Bytes buffer(static_cast<std::size_t>(state.range(0)));
  PeakMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = vault::open_vault_stream(std::make_unique<ruded::io::MemorySource>(stream), kPassphrase);
    memory.mark();
    state.ResumeTiming();
    std::uint64_t total = 0;
    for (;;) {
      auto got = reader->read(buffer);
      if (!got) {
        state.SkipWithError("read failed");
        break;
      }
      if (*got == 0) break;
      total += *got;
      benchmark::DoNotOptimize(buffer.data());
    }
    if (total != kTotal) state.SkipWithError("short read");
    memory.sample();
  }
  memory.report(state);
}
BENCHMARK(BM_VaultStreamRead)
    ->Arg(kChunk)
    ->Arg(128 * 1024)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ruded::bench::measured(2))
    ->Repetitions(ruded::bench::measured(10))
    ->ComputeStatistics("min", fastest)
    ->UseRealTime();

// A plain file reader (read(2), no borrowing), as the backup import reads its staged file.
class FileSource final : public ruded::io::ByteSource {
 public:
  explicit FileSource(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileSource() override { ::close(fd_); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  ruded::Result<std::size_t> read(std::span<std::uint8_t> out) override {
    const ssize_t n = ::read(fd_, out.data(), out.size());
    if (n < 0) return ruded::fail(ruded::NativeError::from_errno(errno));
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
};

class FileSink final : public ruded::io::ByteSink {
 public:
  explicit FileSink(std::ofstream& file) : file_(file) {}
  ruded::Result<void> write(ByteView bytes) override {
    file_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return {};
  }
  ruded::Result<void> flush() override {
    file_.flush();
    return {};
  }

 private:
  std::ofstream& file_;
};

// The same 1 GiB stream read from a file (page cache): the reader's own memory shows in the
// peak RSS, as no input is held in memory. Run alone: --benchmark_filter=File
void BM_VaultStreamReadFile(benchmark::State& state) {
  const std::string path = (std::filesystem::temp_directory_path() / "ruded-vault-bench.stream").string();
  {
    // Written chunk by chunk, so the stream is never whole in memory.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    const Bytes plaintext = plaintext_chunk();
    auto writer = vault::create_vault_stream(std::make_unique<FileSink>(file), kPassphrase);
    for (std::size_t done = 0; done < kTotal; done += kChunk) (void)writer->write(plaintext);
    (void)vault::finish_vault_stream(std::move(*writer));
  }
  Bytes buffer(static_cast<std::size_t>(state.range(0)));
  PeakMemory memory;
  for (auto _ : state) {
    state.PauseTiming();
    auto reader = vault::open_vault_stream(std::make_unique<FileSource>(path), kPassphrase);
    memory.mark();
    state.ResumeTiming();
    std::uint64_t total = 0;
    for (;;) {
      auto got = reader->read(buffer);
      if (!got || *got == 0) break;
      total += *got;
    }
    if (total != kTotal) state.SkipWithError("short read");
    memory.sample();
  }
  memory.report(state);
  std::filesystem::remove(path);
}
BENCHMARK(BM_VaultStreamReadFile)
    ->Arg(kChunk)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(ruded::bench::measured(2))
    ->UseRealTime();

// One key derivation (64 MiB, 3 passes, 1 lane) here and in the argon2 tool.
void BM_DeriveVaultKey(benchmark::State& state) {
  const std::array<std::uint8_t, 16> salt{'s', 'o', 'm', 'e', 's', 'a', 'l', 't', '0', '1', '2', '3', '4', '5', '6', '7'};
  for (auto _ : state) benchmark::DoNotOptimize(vault::derive_vault_key("password", salt));
}
BENCHMARK(BM_DeriveVaultKey)->Unit(benchmark::kMillisecond)->Iterations(ruded::bench::measured(10))->UseRealTime();

void BM_Argon2Tool(benchmark::State& state) {
  for (auto _ : state) {
    if (std::system("printf password | argon2 somesalt01234567 -id -t 3 -m 16 -p 1 -l 32 -r >/dev/null") != 0) {
      state.SkipWithError("argon2 tool failed");
    }
  }
}
BENCHMARK(BM_Argon2Tool)->Unit(benchmark::kMillisecond)->Iterations(ruded::bench::measured(10))->UseRealTime();

}  // namespace
