// Appending to and verifying a custody log of 1,000 events: each append signs and hashes one
// event; verifying re-derives every event's canonical bytes, checks its signature and its link.

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "keelstone/audit/chain.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace {

using keelstone::audit::Actor;
using keelstone::audit::ActorType;
using keelstone::audit::AuditCategory;
using keelstone::audit::AuditChain;
using keelstone::audit::AuditEvent;
using keelstone::audit::AuditResult;
using keelstone::audit::Severity;
using keelstone::audit::SignedAuditEvent;
using keelstone::audit::Target;

// Number of events in each chain; both benchmarks multiply their iteration count by it, so the
// items-per-second figure is per event.
constexpr std::size_t kChainLength = 1000;

// The secret is the fixed bytes 0, 1, ..., 31, so every run and both benchmarks sign with the same
// key.
keelstone::crypto::SigningKey bench_key() {
  std::array<std::uint8_t, 32> secret{};
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i);
  return keelstone::crypto::SigningKey::from_bytes(secret);
}

// A custody event as the engine records an evidence import.
AuditEvent custody_event(std::int64_t second) {
  // The owner id reaches the event only through its redacted form, as the actor id.
  const auto owner = keelstone::contracts::IdentityId::new_id();
  return AuditEvent{
      .event_id = keelstone::contracts::AuditEventId::new_id(),
      .tenant_id = std::nullopt,
      .workspace_id = std::nullopt,
      .product_id = keelstone::contracts::Slug::try_from("casewarden").value(),
      .source_node_id = std::nullopt,
      .actor = Actor{.actor_type = ActorType::kUser,
                     .actor_id = owner.redacted(),
                     .display_name_encrypted = std::nullopt},
      .target = Target{.target_type = "evidence",
                       .target_id = keelstone::contracts::ObjectId::new_id().to_string()},
      .action = "evidence.hash_verified",
      .result = AuditResult::kSuccess,
      .severity = Severity::kInfo,
      .category = AuditCategory::kSecurity,
      .occurred_at = keelstone::contracts::Timestamp::from_unix_seconds(1714555800 + second),
      .received_at = std::nullopt,
      .correlation_id = std::nullopt,
      .metadata_encrypted = std::nullopt,
      .retention_class = keelstone::retention::RetentionClass::kSecurity,
      .redaction_markers = {},
      .previous_event_hash = std::nullopt,
  };
}

// Builds the `kChainLength` events with seconds 0 to 999. Callers run it before their timed loops,
// so building events is never part of a timing.
std::vector<AuditEvent> custody_events() {
  std::vector<AuditEvent> events;
  events.reserve(kChainLength);
  for (std::size_t i = 0; i < kChainLength; ++i) {
    events.push_back(custody_event(static_cast<std::int64_t>(i)));
  }
  return events;
}

// The events are built once, outside the loop. Each iteration starts from an empty `AuditChain`
// and an empty log, so every iteration appends all 1,000 events from the first link onward.
void BM_AppendChain1000(benchmark::State& state) {
  const auto key = bench_key();
  const std::vector<AuditEvent> events = custody_events();
  for (auto _ : state) {
    AuditChain chain;
    std::vector<SignedAuditEvent> log;
    // Reserving up front keeps vector growth out of the timing.
    log.reserve(kChainLength);
    for (const AuditEvent& event : events) {
      auto entry = chain.append(event, key);  // the copy stands for the event the caller builds
      if (!entry) state.SkipWithError("append failed");
      log.push_back(std::move(*entry));
    }
    // Both calls stop the compiler from discarding the appended entries as unused, which would
    // empty the timed loop.
    benchmark::DoNotOptimize(log.data());
    benchmark::ClobberMemory();
  }
  // For example, 5 iterations report 5,000 events processed.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChainLength));
}
BENCHMARK(BM_AppendChain1000)->Unit(benchmark::kMillisecond);

// The signed log is built once, before timing, from a single chain. Only `verify_chain` runs in
// the loop, with the verifying key taken from the same signing key.
void BM_VerifyChain1000(benchmark::State& state) {
  const auto key = bench_key();
  const auto verifying_key = key.verifying_key();
  AuditChain chain;
  std::vector<SignedAuditEvent> log;
  // The vector returned by `custody_events()` lives for the whole loop, so each event can be moved
  // into `append` rather than copied.
  for (AuditEvent& event : custody_events())
    log.push_back(chain.append(std::move(event), key).value());
  for (auto _ : state) {
    auto result = keelstone::audit::verify_chain(log, verifying_key);
    if (!result) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kChainLength));
}
BENCHMARK(BM_VerifyChain1000)->Unit(benchmark::kMillisecond);

}  // namespace
