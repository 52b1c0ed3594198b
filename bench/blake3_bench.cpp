// BLAKE3 throughput of blake3_hash: evidence files (256 MiB held in memory) and record-sized
// inputs (the canonical bytes of an audit event or a manifest are around a kilobyte).

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "keelstone/crypto/hash.hpp"

namespace {

// The same bytes as bench/compare-b3sum writes to its file: i % 251.
const std::vector<std::uint8_t>& input_of(std::size_t size) {
  static std::vector<std::uint8_t> data;
  if (data.size() < size) {
    data.resize(size);
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i % 251);
  }
  return data;
}

void BM_Blake3Hash(benchmark::State& state) {
  const auto size = static_cast<std::size_t>(state.range(0));
  const std::span<const std::uint8_t> bytes(input_of(size).data(), size);
  for (auto _ : state) {
    auto hash = keelstone::crypto::blake3_hash(bytes);
    benchmark::DoNotOptimize(hash);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
}
BENCHMARK(BM_Blake3Hash)->Arg(1 << 10)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Blake3Hash)->Arg(256 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
