// Building and verifying an export manifest of 10,000 evidence items: both put the whole body
// through the canonical form and BLAKE3. Every hundredth item carries a redaction marker.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/export.hpp"
#include "casewarden/engine/export.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/policy/decision.hpp"
#include "keelstone/redaction/marker.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace {

using casewarden::contracts::Case;
using casewarden::contracts::EvidenceId;
using casewarden::contracts::ExportManifest;
using casewarden::contracts::RedactionManifest;
using casewarden::contracts::SourceLabel;
using keelstone::contracts::IdentityId;
using keelstone::contracts::Timestamp;
using keelstone::policy::Decision;
using keelstone::policy::PolicyDecision;

// Evidence items per manifest. Every benchmark here reports its throughput in these items.
constexpr std::size_t kEvidenceCount = 10'000;
// One timestamp shared by the case, the policy decision, the markers and the manifests, so every
// build receives identical times.
const Timestamp kNow = Timestamp::from_unix_seconds(1714555800);

// Everything `build_export_manifest` takes, gathered so it can be made once per benchmark and kept
// out of the timed loops.
struct Inputs {
  Case case_record;
  std::vector<EvidenceId> evidence_ids;
  std::vector<SourceLabel> sources;
  RedactionManifest redactions;
  PolicyDecision decision;
  IdentityId creator;
};

// The case title envelope is assembled directly from constant nonce and ciphertext vectors, with
// no sealing. The policy decision is an allow with one matched rule.
Inputs make_inputs() {
  keelstone::crypto::EncryptedEnvelope title{
      .format_version = 1,
      .envelope_id = keelstone::contracts::EnvelopeId::new_id(),
      .algorithm = keelstone::crypto::AeadAlgorithm::kXChaCha20Poly1305,
      .key_id = keelstone::contracts::KeyId::new_id(),
      .created_at = kNow,
      .expires_at = std::nullopt,
      .associated_data = {"case-title"},
      .nonce = std::vector<std::uint8_t>(24, 1),
      .ciphertext = std::vector<std::uint8_t>(40, 2)};
  Inputs in{
      .case_record = Case::create(
          keelstone::contracts::TenantId::new_id(), keelstone::contracts::WorkspaceId::new_id(),
          std::move(title), casewarden::contracts::Sensitivity::kSourceSensitive,
          IdentityId::new_id(), keelstone::retention::RetentionClass::kOperational, kNow),
      .evidence_ids = {},
      .sources = {},
      .redactions = {},
      .decision =
          PolicyDecision{
              .decision_id = keelstone::contracts::DecisionId::new_id(),
              .policy_id = keelstone::contracts::PolicyId::new_id(),
              .policy_version = 1,
              .decision = Decision::kAllow,
              .severity = keelstone::policy::PolicySeverity::kInfo,
              .matched_rules = {{"allow-exports", std::nullopt, Decision::kAllow}},
              .explanation = "matched rule \"allow-exports\" (unnamed)",
              .input_hash = keelstone::crypto::blake3_hash({}),
              .evaluated_at = kNow,
              .expires_at = std::nullopt,
              .metadata_encrypted = std::nullopt,
          },
      .creator = IdentityId::new_id(),
  };
  in.evidence_ids.reserve(kEvidenceCount);
  // Items 0, 100, 200, ..., 9,900 get a marker, which is 100 marked items out of 10,000.
  for (std::size_t i = 0; i < kEvidenceCount; ++i) {
    in.evidence_ids.push_back(EvidenceId::new_id());
    if (i % 100 == 0) {
      keelstone::redaction::RedactionMarkers markers;
      markers.push({"body.name", keelstone::redaction::RedactionReason::kPersonalData, std::nullopt,
                    kNow, in.creator});
      // Keyed by the id just pushed, so each marker set belongs to its own evidence item.
      in.redactions.emplace(in.evidence_ids.back(), std::move(markers));
    }
  }
  // Ten labels, "Source 0" through "Source 9". `value()` assumes each one passes `try_from`.
  for (int i = 0; i < 10; ++i) {
    in.sources.push_back(SourceLabel::try_from("Source " + std::to_string(i)).value());
  }
  return in;
}

// Unwraps the result with `value()`. It serves the benchmarks that need a finished manifest rather
// than a timed build.
ExportManifest build(const Inputs& in) {
  auto m =
      casewarden::engine::build_export_manifest(in.case_record, in.evidence_ids, in.sources,
                                                in.redactions, in.decision, true, in.creator, kNow);
  return std::move(m).value();
}

void BM_BuildExportManifest10k(benchmark::State& state) {
  const Inputs in = make_inputs();
  for (auto _ : state) {
    // The copies of the inputs handed over are part of what a caller pays.
    auto m = casewarden::engine::build_export_manifest(in.case_record, in.evidence_ids, in.sources,
                                                       in.redactions, in.decision, true, in.creator,
                                                       kNow);
    // A failed build marks the run as errored instead of reporting a timing for it.
    if (!m) state.SkipWithError("build failed");
    benchmark::DoNotOptimize(m);
  }
  // Per iteration one manifest of 10,000 items, so 3 iterations report 30,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvidenceCount));
}
BENCHMARK(BM_BuildExportManifest10k)->Unit(benchmark::kMillisecond);

// The manifest is built once before timing, and only `verify_manifest` runs in the loop.
void BM_VerifyManifest10k(benchmark::State& state) {
  const ExportManifest m = build(make_inputs());
  for (auto _ : state) {
    auto verdict = casewarden::engine::verify_manifest(m);
    if (!verdict) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvidenceCount));
}
BENCHMARK(BM_VerifyManifest10k)->Unit(benchmark::kMillisecond);

// Times a build and a verify together in each iteration. Its figure can be set against the sum of
// the two benchmarks above.
void BM_BuildThenVerifyManifest10k(benchmark::State& state) {
  const Inputs in = make_inputs();
  for (auto _ : state) {
    const ExportManifest m = build(in);
    auto verdict = casewarden::engine::verify_manifest(m);
    if (!verdict) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(verdict);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kEvidenceCount));
}
BENCHMARK(BM_BuildThenVerifyManifest10k)->Unit(benchmark::kMillisecond);

}  // namespace
