// The publisher vault payload at its 14 MiB ceiling (14680064 bytes encoded, the replay
// history of answered requests dominating: issued key envelopes, used request hashes and
// payment ids), against libcbor 0.8 on the same tree in the same run. The author service
// encodes a copy before every answered request, so the encoder must keep up with a plain C
// codec that neither sorts nor wipes.
//
//   EncodeVaultPayload:  encode_publisher_vault_payload (canonical, into a wiping buffer)
//   LibcborSerialize:    cbor_serialize_alloc of the same tree (declaration order)
//   DecodeVaultPayload:  decode_publisher_vault_payload of the canonical bytes
//   LibcborLoad:         cbor_load of the same bytes
//
// Goal: Encode no slower than LibcborSerialize, Decode no slower than LibcborLoad.
#include <benchmark/benchmark.h>
#include <cbor.h>

#include <cstdlib>
#include <random>
#include <string>

#include "libcbor_tree.hpp"
#include "native/records/vault_payload.hpp"

namespace {

using namespace ruded;
using namespace ruded::records;

constexpr std::size_t kCeiling = 14680064;

struct Corpus {
  PublisherVaultPayload payload;
  Bytes bytes;
};

// A payload as the author service grows it: per answered request an issued envelope (a
// signed key envelope with its payment id), the request hash and the payment id.
const Corpus& corpus() {
  static const Corpus c = [] {
    std::mt19937_64 rng(14);
    const auto key = [&] {
      Bytes32 k;
      for (auto& b : k) b = static_cast<std::uint8_t>(rng());
      return k;
    };
    const auto bytes = [&](std::size_t n) {
      Bytes b(n);
      for (auto& x : b) x = static_cast<std::uint8_t>(rng());
      return b;
    };
    Corpus k;
    k.payload.root_secret = crypto::SecretKey32(key());
    for (int i = 0; i < 200; ++i) k.payload.chapter_keys.emplace(key(), crypto::SecretKey32(key()));
    k.payload.payment_wallet = wallet::PaymentWalletSecret::from_bytes(key());
    // Answered requests until the next batch would pass the ceiling.
    const auto answer = [&] {
      const Bytes32 request = key();
      const std::string payment = "0x" + std::to_string(rng()) + std::to_string(rng());
      v1::SignedObject<AccessGrant> envelope;
      envelope.kind = "key-envelope";
      envelope.signer_public_key = key();
      envelope.payload = {1, key(), key(), key(), request, key(), bytes(32), bytes(48), 1700000000 + rng() % 100000};
      envelope.signature = bytes(64);
      k.payload.issued_envelopes[request] = {payment, std::move(envelope)};
      k.payload.used_requests.insert(request);
      k.payload.used_payments.insert(payment);
    };
    constexpr int kBatch = 256;
    std::size_t size = 0, per_batch = 0;
    while (size + per_batch < kCeiling) {
      for (int i = 0; i < kBatch; ++i) answer();
      const std::size_t now = encode_publisher_vault_payload(k.payload).value().size();
      per_batch = now - size;
      size = now;
      if (per_batch > 0 && size + 8 * per_batch < kCeiling) {  // skip ahead in larger steps
        for (int i = 0; i < 7 * kBatch; ++i) answer();
        size = encode_publisher_vault_payload(k.payload).value().size();
      }
    }
    auto encoded = encode_publisher_vault_payload(k.payload);
    if (!encoded) std::abort();
    k.bytes.assign(encoded->view().begin(), encoded->view().end());
    return k;
  }();
  return c;
}

void BM_EncodeVaultPayload(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto bytes = encode_publisher_vault_payload(c.payload);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
  state.counters["encoded_bytes"] = static_cast<double>(c.bytes.size());
}
BENCHMARK(BM_EncodeVaultPayload)->Unit(benchmark::kMillisecond);

void BM_LibcborSerialize(benchmark::State& state) {
  const Corpus& c = corpus();
  auto tree = to_cbor_value(c.payload);
  if (!tree) std::abort();
  cbor_item_t* item = to_libcbor(*tree);
  for (auto _ : state) {
    unsigned char* buffer = nullptr;
    std::size_t size = 0;
    benchmark::DoNotOptimize(cbor_serialize_alloc(item, &buffer, &size));
    std::free(buffer);
  }
  cbor_decref(&item);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_LibcborSerialize)->Unit(benchmark::kMillisecond);

void BM_DecodeVaultPayload(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    auto payload = decode_publisher_vault_payload(c.bytes);
    if (!payload) state.SkipWithError("the payload did not decode");
    benchmark::DoNotOptimize(payload);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_DecodeVaultPayload)->Unit(benchmark::kMillisecond);

void BM_LibcborLoad(benchmark::State& state) {
  const Corpus& c = corpus();
  for (auto _ : state) {
    cbor_load_result result;
    cbor_item_t* item = cbor_load(c.bytes.data(), c.bytes.size(), &result);
    if (item == nullptr) state.SkipWithError("libcbor could not load the payload");
    benchmark::DoNotOptimize(item);
    if (item) cbor_decref(&item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * c.bytes.size()));
}
BENCHMARK(BM_LibcborLoad)->Unit(benchmark::kMillisecond);

}  // namespace
