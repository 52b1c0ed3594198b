// Sealing and opening one short text field, the store's commonest envelope operation.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"

namespace {

using keelstone::contracts::KeyId;
using keelstone::contracts::Timestamp;
using keelstone::crypto::EncryptedEnvelope;

// Plaintext length in bytes. It sizes the field and also feeds the bytes-processed figure of both
// benchmarks.
constexpr std::size_t kFieldSize = 100;

// Fixed bytes 0 to 31, so the sealing and opening benchmarks use one key across runs.
std::array<std::uint8_t, 32> bench_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Built once as a function-local static, so no string allocation is timed. Opening must be given
// the same context that sealing bound into the envelope.
const std::vector<std::string>& bench_context() {
  static const std::vector<std::string> context = {"case-title",
                                                   "3f1c2d4e-0000-4000-8000-000000000001"};
  return context;
}

// The key id and creation time are fixed before the loop, so each iteration times only the seal
// call.
void BM_SealField(benchmark::State& state) {
  const auto key = bench_key();
  const KeyId key_id = KeyId::new_id();
  const Timestamp created = Timestamp::now();
  const std::vector<std::uint8_t> field(kFieldSize, 'x');
  for (auto _ : state) {
    auto envelope =
        EncryptedEnvelope::seal(field, key, key_id, created, std::nullopt, bench_context());
    benchmark::DoNotOptimize(envelope);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFieldSize));
}
BENCHMARK(BM_SealField);

// One envelope is sealed before timing, and the loop only opens it. It is opened with the same
// key, the sealing timestamp and the same context.
void BM_OpenField(benchmark::State& state) {
  const auto key = bench_key();
  const Timestamp now = Timestamp::now();
  const std::vector<std::uint8_t> field(kFieldSize, 'x');
  const auto envelope =
      EncryptedEnvelope::seal(field, key, KeyId::new_id(), now, std::nullopt, bench_context())
          .value();
  for (auto _ : state) {
    auto plaintext = envelope.open(key, now, bench_context());
    benchmark::DoNotOptimize(plaintext);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFieldSize));
}
BENCHMARK(BM_OpenField);

}  // namespace
