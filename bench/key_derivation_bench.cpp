// Deriving one 32-byte key from the root key, as the store does for every sealed field (a
// short purpose and a 16-byte salt) and for its fixed subkeys (no salt). The long-info case shows
// how the cost grows with the purpose's length.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>

#include "casewarden/engine/crypto.hpp"

namespace {

using casewarden::engine::derive_content_key;
using casewarden::engine::derive_stable_subkey;

std::array<std::uint8_t, 32> bench_root() {
  std::array<std::uint8_t, 32> root{};
  for (std::size_t i = 0; i < root.size(); ++i) root[i] = static_cast<std::uint8_t>(i);
  return root;
}

void BM_DeriveContentKey(benchmark::State& state) {
  const auto root = bench_root();
  const std::array<std::uint8_t, 16> salt{};
  const std::string info(static_cast<std::size_t>(state.range(0)), 'i');
  for (auto _ : state) {
    auto key = derive_content_key(root, salt, info);
    benchmark::DoNotOptimize(key);
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DeriveContentKey)->Arg(16)->Arg(16 << 10)->Arg(100 << 10);

void BM_DeriveStableSubkey(benchmark::State& state) {
  const auto root = bench_root();
  for (auto _ : state) {
    auto key = derive_stable_subkey(root, "casewarden/signing-key-wrap/v1");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveStableSubkey);

}  // namespace
