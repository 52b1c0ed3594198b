// One passphrase root-key derivation (Argon2id, 19 MiB, 2 passes, 1 lane) through each of the
// two libraries the store uses: libsodium for the 16-byte salt of every new workspace, the
// reference libargon2 for any other salt length. bench/compare-argon2 sets these figures
// beside the `argon2` command-line tool.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "casewardenctl/store/passphrase.hpp"

namespace {

using casewardenctl::store::derive_passphrase_key;
using casewardenctl::store::detail::Argon2Backend;
using casewardenctl::store::detail::derive_passphrase_key_with;

constexpr std::string_view kPassphrase = "pass";
// The salts compare-argon2 hands to the command-line tool.
constexpr std::string_view kSalt16 = "somesalt16bytes!";
constexpr std::string_view kSalt20 = "twenty-byte-salt-xyz";

std::vector<std::uint8_t> salt_of_size(std::int64_t size) {
  const std::string_view text = size == 16 ? kSalt16 : kSalt20;
  return {text.begin(), text.end()};
}

// derive_passphrase_key as the store calls it; the salt length picks the library.
void BM_DerivePassphraseKey(benchmark::State& state) {
  const auto salt = salt_of_size(state.range(0));
  for (auto _ : state) {
    auto key = derive_passphrase_key(kPassphrase, salt);
    if (!key) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key);
  }
  state.SetLabel(salt.size() == 16 ? "libsodium" : "libargon2");
}
BENCHMARK(BM_DerivePassphraseKey)->Arg(16)->Arg(20)->Unit(benchmark::kMillisecond);

// The reference library on the 16-byte salt too, to set the two libraries side by side on the
// same input.
void BM_DeriveWithReferenceLibrary(benchmark::State& state) {
  const auto salt = salt_of_size(state.range(0));
  for (auto _ : state) {
    auto key = derive_passphrase_key_with(Argon2Backend::kReference, kPassphrase, salt);
    if (!key) state.SkipWithError("derivation failed");
    benchmark::DoNotOptimize(key);
  }
}
BENCHMARK(BM_DeriveWithReferenceLibrary)->Arg(16)->Unit(benchmark::kMillisecond);

}  // namespace
