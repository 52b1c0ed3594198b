// The JSON record layer on workspace-sized input: reading and pretty-writing about 50 MB of
// envelope-shaped records, and the canonical bytes of an audit-event-sized record.
//
// Set CASEWARDEN_BENCH_JSON_OUT=<path> to also write the generated document there, for the
// comparison with Python's json module in bench/compare-python-json.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "keelstone/audit/event.hpp"
#include "keelstone/crypto/canonical.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/json/json.hpp"

namespace {

using keelstone::crypto::EncryptedEnvelope;
namespace json = keelstone::json;
namespace contracts = keelstone::contracts;

// A record with a single required "envelopes" array. `json_fields` pairs that key with the member,
// and `kJsonName` names the type for the JSON layer.
struct EnvelopeFile {
  std::vector<EncryptedEnvelope> envelopes;
  static constexpr std::string_view kJsonName = "EnvelopeFile";
  static constexpr auto json_fields() {
    return std::tuple{json::required("envelopes", &EnvelopeFile::envelopes)};
  }
};

// Seals the same title over and over, with a fresh key id each time. Each envelope adds 400 + 11 ×
// (nonce bytes + ciphertext bytes) to a running estimate, and the loop stops once the estimate
// reaches `target_bytes`. The real text length therefore only approximates the target.
EnvelopeFile make_file(std::size_t target_bytes) {
  std::array<std::uint8_t, 32> key{};
  key.fill(7);
  const auto now = contracts::Timestamp::from_unix_seconds(1714555800);
  EnvelopeFile file;
  std::size_t approx = 0;
  std::string title = "Field report from the northern district, second visit";
  while (approx < target_bytes) {
    auto env = EncryptedEnvelope::seal(
        std::span(reinterpret_cast<const std::uint8_t*>(title.data()), title.size()), key,
        contracts::KeyId::new_id(), now, std::nullopt,
        {"casewarden", "case-title", "00112233445566778899aabbccddeeff"});
    approx += 400 + 11 * (env->nonce.size() + env->ciphertext.size());
    file.envelopes.push_back(std::move(*env));
  }
  return file;
}

// Built once, on first use, as a function-local static. Generating and pretty-writing the roughly
// 50 MiB target (50 << 20 bytes) is paid once for both benchmarks.
const std::string& pretty_text() {
  static const std::string text = [] {
    std::string t = json::to_json(make_file(50u << 20), json::Style::kPretty);
    if (const char* out = std::getenv("CASEWARDEN_BENCH_JSON_OUT")) {
      // Binary mode writes the text byte for byte, with no newline translation.
      std::ofstream(out, std::ios::binary) << t;
    }
    return t;
  }();
  return text;
}

// Times parsing only. Bytes per second is computed over the text length, and `file_MB` reports
// that length in millions of bytes.
void BM_ReadEnvelopeFile(benchmark::State& state) {
  const std::string& text = pretty_text();
  for (auto _ : state) {
    auto file = json::from_json<EnvelopeFile>(text);
    if (!file) state.SkipWithError(file.error().message.c_str());
    benchmark::DoNotOptimize(file);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["file_MB"] = static_cast<double>(text.size()) / 1e6;
}
BENCHMARK(BM_ReadEnvelopeFile)->Unit(benchmark::kMillisecond);

// The document is parsed once, before timing. `size` keeps the last output length, so throughput
// is measured in bytes written.
void BM_WriteEnvelopeFilePretty(benchmark::State& state) {
  const auto file = json::from_json<EnvelopeFile>(pretty_text()).value();
  std::size_t size = 0;
  for (auto _ : state) {
    std::string out = json::to_json(file, json::Style::kPretty, 128);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteEnvelopeFilePretty)->Unit(benchmark::kMillisecond);

// Every field is fixed except the ids, and `previous_event_hash` is filled, so the optional link
// is present in the canonical form.
keelstone::audit::AuditEvent custody_event() {
  using namespace keelstone::audit;
  return AuditEvent{
      .event_id = contracts::AuditEventId::new_id(),
      .tenant_id = contracts::TenantId::new_id(),
      .workspace_id = contracts::WorkspaceId::new_id(),
      .product_id = contracts::Slug::try_from("casewarden").value(),
      .source_node_id = std::nullopt,
      .actor = Actor{.actor_type = ActorType::kUser,
                     .actor_id = "5e8c1a2b\u2026",
                     .display_name_encrypted = std::nullopt},
      .target =
          Target{.target_type = "evidence", .target_id = contracts::ObjectId::new_id().to_string()},
      .action = "evidence.hash_verified",
      .result = AuditResult::kSuccess,
      .severity = Severity::kInfo,
      .category = AuditCategory::kDataAccess,
      .occurred_at = contracts::Timestamp::from_unix_seconds(1714555800),
      .received_at = std::nullopt,
      .correlation_id = std::nullopt,
      .metadata_encrypted = std::nullopt,
      .retention_class = keelstone::retention::RetentionClass::kOperational,
      .redaction_markers = {},
      .previous_event_hash = keelstone::crypto::blake3_hash(std::span<const std::uint8_t>()),
  };
}

// Times only the canonical encoding of one prebuilt event, reported as one item per iteration.
void BM_CanonicalBytesOfAuditEvent(benchmark::State& state) {
  const auto event = custody_event();
  for (auto _ : state) {
    auto bytes = keelstone::crypto::to_canonical_bytes(event);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CanonicalBytesOfAuditEvent);

}  // namespace
