// A listing of 64 sealed fields (one Argon2id run each) opened by display_texts on 1 to 8
// threads. The runs are bound by memory bandwidth, so the curve flattens after a few threads;
// the listing's thread count, kListingThreads, is the knee of this curve.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fields.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"

namespace {

namespace store = casewardenctl::store;
using keelstone::crypto::EncryptedEnvelope;

// Used both to seal the fields and to open them, so every field opens.
constexpr std::string_view kPassphrase = "listing bench passphrase";
// The fields are titled "case title 0" to "case title 63". The check in the loop looks for the
// last of them.
constexpr int kFields = 64;

// `pointers` holds addresses into `fields`. They are taken only after every field has been pushed,
// so no later reallocation can invalidate them.
struct Listing {
  store::PersistedState state;
  std::vector<EncryptedEnvelope> fields;
  std::vector<const EncryptedEnvelope*> pointers;
};

// Built once, on first use; the 64 seals are costly, so they stay out of every timing. Returning
// `l` moves the vectors, and a moved `std::vector` keeps its element storage, so the pointers
// remain valid in `made`.
const Listing& listing() {
  static const Listing made = [] {
    const std::array<std::uint8_t, 32> zero{};
    Listing l{store::PersistedState{
                  keelstone::contracts::TenantId::new_id(),
                  keelstone::contracts::WorkspaceId::new_id(),
                  keelstone::contracts::IdentityId::new_id(),
                  store::HexBytes{std::vector<std::uint8_t>(16, 3)},
                  EncryptedEnvelope::seal(zero, zero, keelstone::contracts::KeyId::new_id(),
                                          keelstone::contracts::Timestamp::now(), std::nullopt, {})
                      .value(),
                  {},
                  {},
                  {},
                  {},
                  {},
                  {},
                  {},
                  std::nullopt},
              {},
              {}};
    // Each field is sealed with `seal_field` from the passphrase and the state, the same way the
    // store seals a case title.
    for (int i = 0; i < kFields; ++i) {
      l.fields.push_back(store::seal_field(l.state, kPassphrase, store::kPurposeCaseTitle,
                                           "case title " + std::to_string(i))
                             .value());
    }
    for (const EncryptedEnvelope& e : l.fields) l.pointers.push_back(&e);
    return l;
  }();
  return made;
}

// The argument is the thread count given to `display_texts`.
void BM_ListSixtyFourFields(benchmark::State& state) {
  const Listing& l = listing();
  const auto threads = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto texts = casewardenctl::cli::display_texts(l.state, kPassphrase, store::kPurposeCaseTitle,
                                                   l.pointers, threads);
    // Only the last text is checked, since a failure to open any field is expected to show there.
    if (texts.back() != "case title 63") state.SkipWithError("a field did not open");
    benchmark::DoNotOptimize(texts);
  }
}
// `DenseRange` runs 1 to 8 threads. `Iterations(3)` caps each run because every iteration is slow.
// `UseRealTime` reports wall time, which is what shows the gain from added threads.
BENCHMARK(BM_ListSixtyFourFields)
    ->DenseRange(1, 8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
