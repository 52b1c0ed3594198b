/*
 * Builds complete sample workspace states for tests, making each record through the same engine
 * calls the commands use and then linking the records together. Every call makes fresh ids and one
 * fresh signing key, which signs both the evidence custody logs and the ruleset, while every time
 * is one fixed timestamp; two calls therefore give states with different ids. SampleSize sets how
 * many records of each kind to make. Records are tied to cases, evidence and sources by index
 * modulo those counts.
 */
#pragma once

// Workspace states holding every kind of record, built through the engine the way the commands
// build them, for the store's tests and benchmarks.

#include <array>
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/claim.hpp"
#include "casewarden/contracts/evidence.hpp"
#include "casewarden/contracts/export.hpp"
#include "casewarden/contracts/policy.hpp"
#include "casewarden/contracts/source.hpp"
#include "casewarden/engine/claim.hpp"
#include "casewarden/engine/evidence.hpp"
#include "casewarden/engine/source.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/crypto/signed_envelope.hpp"
#include "keelstone/policy/decision.hpp"
#include "keelstone/redaction/marker.hpp"

namespace casewardenctl::store::testing {

// Counts of each kind of record, in the order tests pass them positionally. The defaults give one
// or two of each kind plus a signed ruleset.
struct SampleSize {
  std::size_t cases = 1;
  std::size_t sources = 2;
  std::size_t evidence = 2;
  std::size_t events_per_log = 3;  // at least 1: the import event
  std::size_t claims = 2;
  std::size_t exports = 1;
  std::size_t overlays = 1;  // evidence items with redaction markers
  // Whether to sign and store a policy ruleset; false leaves policy_ruleset empty.
  bool ruleset = true;
};

namespace sample_detail {

namespace kc = keelstone::contracts;
namespace kcr = keelstone::crypto;
namespace cc = casewarden::contracts;
namespace ce = casewarden::engine;

// Seals text under a constant key that is zero except for its first byte, with a new key id each
// call and the same associated data for every text.
inline kcr::EncryptedEnvelope seal_text(std::string_view text, const kc::Timestamp& at) {
  std::array<std::uint8_t, kcr::kEnvelopeKeySize> key{};
  key[0] = 7;
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto sealed = kcr::EncryptedEnvelope::seal(bytes, key, kc::KeyId::new_id(), at, std::nullopt,
                                             {"product:casewarden", "purpose:case-title"});
  return std::move(*sealed);
}

// Unwraps a result and aborts the process if it holds an error, so a sample that cannot be built
// stops at once instead of yielding a partial state.
template <class T>
T take(auto result) {
  if (!result) std::abort();
  return std::move(*result);
}

}  // namespace sample_detail

// A state with `size` records of every kind. Texts include characters that JSON must escape
// and non-ASCII ones; one custody log has as many events as `events_per_log` says.
inline PersistedState make_sample_state(const SampleSize& size = {}) {
  using namespace sample_detail;
  // Fresh ids on every call. The timestamp is fixed, so every record carries the same time.
  const auto owner = kc::IdentityId::new_id();
  const auto tenant = kc::TenantId::new_id();
  const auto workspace = kc::WorkspaceId::new_id();
  const auto t0 = kc::Timestamp::from_unix_seconds(1'700'000'000);
  // One signing key for all custody events and for the ruleset signature.
  const auto key = kcr::SigningKey::generate();

  // Members in order are tenant, workspace, owner, salt and sealed key, then the seven collections
  // and the ruleset, all of which start empty.
  PersistedState state{tenant,
                       workspace,
                       owner,
                       HexBytes{{0x00, 0x01, 0x7f, 0x80, 0xab, 0xcd, 0xef, 0xff, 0x10, 0x20, 0x30,
                                 0x40, 0x50, 0x60, 0x70, 0x90}},
                       seal_text("0123456789abcdef0123456789abcdef", t0),
                       {},
                       {},
                       {},
                       {},
                       {},
                       {},
                       {},
                       std::nullopt};

  for (std::size_t i = 0; i < size.cases; ++i) {
    // Sensitivity cycles through six values by i % 6. Only even-numbered cases get a summary, so
    // the state holds cases both with and without one.
    auto c =
        cc::Case::create(tenant, workspace, seal_text("case \"title\" " + std::to_string(i), t0),
                         static_cast<cc::Sensitivity>(i % 6), owner,
                         keelstone::retention::RetentionClass::kOperational, t0);
    if (i % 2 == 0) c.summary_encrypted = seal_text("summary\twith tab", t0);
    state.cases.push_back(std::move(c));
  }
  // Maps a record index to a case, wrapping round. It divides by the case count, so any request
  // for sources, evidence, claims or exports needs at least one case.
  const auto case_of = [&](std::size_t i) { return state.cases[i % state.cases.size()].id; };

  std::set<cc::SourceId> source_ids;
  for (std::size_t i = 0; i < size.sources; ++i) {
    // The label holds a backslash, a quote and non-ASCII letters. Only even-numbered sources get a
    // sealed identity.
    auto label = take<cc::SourceLabel>(
        cc::SourceLabel::try_from("Quelle Ü 東京 \\ \"" + std::to_string(i) + "\""));
    std::optional<kcr::EncryptedEnvelope> identity;
    if (i % 2 == 0) identity = seal_text("identity", t0);
    auto s = ce::register_source(case_of(i), std::move(label), cc::SourceType::kHuman,
                                 std::move(identity), cc::ReliabilityRating::kMixed,
                                 cc::RiskLevel::kHigh, t0);
    source_ids.insert(s.id);
    state.sources.push_back(std::move(s));
  }

  std::set<cc::EvidenceId> evidence_ids;
  for (std::size_t i = 0; i < size.evidence; ++i) {
    const std::string bytes = "evidence bytes " + std::to_string(i);
    auto imported = take<ce::ImportedEvidence>(ce::import_evidence(
        case_of(i), std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
        cc::EvidenceType::kDocument, kc::ObjectId::new_id(), seal_text("evidence title", t0),
        std::nullopt, std::nullopt, owner, keelstone::retention::RetentionClass::kOperational, t0,
        key));
    // The import has already logged one event, so an events_per_log of 3 adds two hash-verified
    // events here, and 0 or 1 adds none.
    for (std::size_t e = 1; e < size.events_per_log; ++e) {
      keelstone::audit::Actor actor{keelstone::audit::ActorType::kUser, owner.redacted(),
                                    std::nullopt};
      if (!imported.log.append(imported.item.id, cc::CustodyAction::kHashVerified, std::move(actor),
                               keelstone::audit::AuditResult::kSuccess, t0, key)) {
        std::abort();
      }
    }
    evidence_ids.insert(imported.item.id);
    // The log is keyed by the evidence id, as are the overlays below.
    state.custody_logs.emplace(imported.item.id, std::move(imported.log));
    state.evidence.push_back(std::move(imported.item));
  }

  // Marks the title field of the first `overlays` evidence items, stopping early when there are
  // fewer items.
  for (std::size_t i = 0; i < size.overlays && i < state.evidence.size(); ++i) {
    keelstone::redaction::RedactionMarkers markers;
    markers.push(
        {"title", keelstone::redaction::RedactionReason::kPersonalData, std::nullopt, t0, owner});
    state.redaction_overlays.emplace(state.evidence[i].id, std::move(markers));
  }

  for (std::size_t i = 0; i < size.claims; ++i) {
    // Each claim cites one evidence item and one source, chosen by index modulo their counts, or
    // none when there are none. The sets of all ids made above are passed in alongside.
    std::vector<cc::EvidenceId> supporting;
    if (!state.evidence.empty()) supporting.push_back(state.evidence[i % state.evidence.size()].id);
    std::vector<cc::SourceId> sources;
    if (!state.sources.empty()) sources.push_back(state.sources[i % state.sources.size()].id);
    state.claims.push_back(take<cc::Claim>(ce::create_claim(
        case_of(i), seal_text("statement", t0), cc::ClaimType::kObservation, cc::Confidence::kHigh,
        std::move(supporting), {}, std::move(sources), evidence_ids, source_ids, owner, t0)));
  }

  for (std::size_t i = 0; i < size.exports; ++i) {
    std::vector<cc::EvidenceId> exported;
    // Takes up to three evidence ids, starting at index i and wrapping round. With six items,
    // export 1 takes items 1, 2 and 3; with two items, only two ids are taken.
    for (std::size_t k = 0; k < 3 && k < state.evidence.size(); ++k) {
      exported.push_back(state.evidence[(i + k) % state.evidence.size()].id);
    }
    // A fixed allow decision naming one rule, with the hash of empty input.
    keelstone::policy::PolicyDecision decision{
        kc::DecisionId::new_id(),
        kc::PolicyId::new_id(),
        1,
        keelstone::policy::Decision::kAllow,
        keelstone::policy::PolicySeverity::kInfo,
        {{"allow-exports", "Allow exports", keelstone::policy::Decision::kAllow}},
        "allowed by rule \"allow-exports\"",
        kcr::blake3_hash({}),
        t0,
        std::nullopt,
        std::nullopt};
    std::vector<cc::SourceLabel> labels;
    // The export lists the first source's label when there is a source.
    if (!state.sources.empty()) labels.push_back(state.sources[0].source_label);
    state.exports.push_back(cc::ExportManifest{cc::ExportId::new_id(),
                                               case_of(i),
                                               std::move(exported),
                                               std::move(labels),
                                               {},
                                               cc::Sensitivity::kConfidential,
                                               std::move(decision),
                                               cc::limitation_texts(),
                                               t0,
                                               owner,
                                               kcr::blake3_hash({})});
  }

  if (size.ruleset) {
    // Version 3 with one allow rule, signed with the custody key under a fresh key id. Its
    // associated data names only the product.
    cc::PolicyRuleset rules{
        kc::PolicyId::new_id(),
        3,
        {{"allow-exports", std::nullopt, cc::PolicyAction::kCreateExport, cc::Sensitivity::kLow,
          std::nullopt, std::nullopt, keelstone::policy::Decision::kAllow}}};
    state.policy_ruleset = take<SignedRuleset>(SignedRuleset::sign(
        std::move(rules), kc::KeyId::new_id(), key, t0, {"product:casewarden"}));
  }
  return state;
}

}  // namespace casewardenctl::store::testing
