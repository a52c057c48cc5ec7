// Base64 of one 512 KiB transfer chunk, the unit every chunked command moves.
#include <benchmark/benchmark.h>

#include "native/encoding/base64.hpp"

namespace {

// The multiplier 131 is odd, so each run of 256 bytes holds every byte value once.
ruded::Bytes chunk() {
  ruded::Bytes bytes(512 * 1024);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
  return bytes;
}

void BM_Base64Encode(benchmark::State& state) {
  const auto bytes = chunk();
  for (auto _ : state) benchmark::DoNotOptimize(ruded::encoding::base64_encode(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Base64Encode);

void BM_Base64DecodeStrict(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  const auto text = ruded::encoding::base64_encode(chunk());
  for (auto _ : state) benchmark::DoNotOptimize(ruded::encoding::base64_decode(text));
  // Counts characters read, not bytes produced: four for each three bytes, so this rate is not on
  // the same scale as the encoder's.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64DecodeStrict);

}  // namespace
