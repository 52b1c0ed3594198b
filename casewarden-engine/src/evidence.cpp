/*
 * Records custody steps as signed audit events, each linked by sequence number and hash to the one
 * before it through an AuditChain seeded from the log's last event. Import builds the evidence
 * item from a content hash and opens its log with an Imported event. Verification compares a
 * recomputed hash with the one recorded at import and always appends a HashVerified event before
 * reporting the outcome. The overloads that take bytes only hash them with BLAKE3 and delegate to
 * the overloads that take a hash, so the behaviour lives in one place.
 */
#include "casewarden/engine/evidence.hpp"

#include <string>
#include <utility>

namespace casewarden::engine {

namespace {

using keelstone::audit::Actor;
using keelstone::audit::ActorType;
using keelstone::audit::AuditChain;
using keelstone::audit::AuditEvent;
using keelstone::audit::AuditResult;
using keelstone::audit::Severity;

constexpr std::string_view kProductId = "casewarden";

// Failures, denials and expiries are raised to notice so they stand out from routine events. Every
// other result, success included, falls to info through the default branch.
Severity severity_of(AuditResult result) {
  switch (result) {
    case AuditResult::kFailure:
    case AuditResult::kDenied:
    case AuditResult::kExpired:
      return Severity::kNotice;
    default:
      return Severity::kInfo;
  }
}

// Custody events name the acting person only by the redacted identifier, never in full.
Actor user_actor(const keelstone::contracts::IdentityId& identity) {
  return Actor{ActorType::kUser, identity.redacted(), std::nullopt};
}

}  // namespace

keelstone::contracts::Slug product_id() {
  // Unwrapped with value() because the constant is fixed, so parsing it is not treated as a
  // failure that callers must handle.
  return keelstone::contracts::Slug::try_from(std::string(kProductId)).value();
}

EngineResult<void> CustodyLog::append(const contracts::EvidenceId& evidence_id,
                                      contracts::CustodyAction action, Actor actor,
                                      AuditResult result,
                                      const keelstone::contracts::Timestamp& occurred_at,
                                      const keelstone::crypto::SigningKey& key) {
  // A default chain is the state for an empty log, which is what gives the first event sequence 1
  // and no previous hash.
  AuditChain chain;
  if (!events_.empty()) {
    const auto& last = events_.back();
    auto last_hash = last.event.event_hash();
    // Hashing the last event can fail; returning here, before chain.append, leaves the log
    // unchanged.
    if (!last_hash) return std::unexpected(EngineError(std::move(last_hash).error()));
    // The chain is seeded from the last stored event rather than kept as a member, so a log read
    // from storage continues where it ends. For example, a last event with sequence 4 gives the
    // new event sequence 5, linked to the hash of event 4.
    chain.sequence = last.sequence;
    chain.last_hash = *last_hash;
  }

  AuditEvent event{keelstone::contracts::AuditEventId::new_id(),
                   std::nullopt,
                   std::nullopt,
                   product_id(),
                   std::nullopt,
                   std::move(actor),
                   keelstone::audit::Target{"evidence", evidence_id.to_string()},
                   std::string(contracts::action_name(action)),
                   result,
                   severity_of(result),
                   contracts::category(action),
                   occurred_at,
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   contracts::retention_class(action),
                   {},
                   std::nullopt};
  // Only a successful signature reaches push_back, so a signing failure leaves events_ untouched.
  auto signed_event = chain.append(std::move(event), key);
  if (!signed_event) return std::unexpected(EngineError(std::move(signed_event).error()));
  events_.push_back(std::move(*signed_event));
  return {};
}

EngineResult<void> CustodyLog::verify(const contracts::EvidenceId& evidence_id,
                                      const keelstone::crypto::VerifyingKey& key) const {
  // The whole list goes to the chain check at once, and its error is reduced to message text, so
  // the caller sees only that reason string.
  if (auto ok = keelstone::audit::verify_chain(events_, key); !ok) {
    return std::unexpected(EngineError::CustodyChainInvalid{evidence_id, ok.error().message()});
  }
  return {};
}

keelstone::json::Result<CustodyLog> json_read(keelstone::json::Input& in,
                                              keelstone::json::As<CustodyLog> /*unused*/) {
  // An element that fails to parse rejects the whole log, so no partial log is returned. The
  // events read are not verified here.
  auto events = keelstone::json::read<std::vector<keelstone::audit::SignedAuditEvent>>(in);
  if (!events) return std::unexpected(std::move(events).error());
  return CustodyLog(std::move(*events));
}

void json_write(keelstone::json::Sink& out, const CustodyLog& log) {
  keelstone::json::write(out, log.events());
}

EngineResult<ImportedEvidence> import_evidence(
    const contracts::CaseId& case_id, std::span<const std::uint8_t> bytes,
    contracts::EvidenceType evidence_type, const keelstone::contracts::ObjectId& object_reference,
    keelstone::crypto::EncryptedEnvelope title_encrypted,
    std::optional<keelstone::crypto::EncryptedEnvelope> description_encrypted,
    const std::optional<contracts::SourceId>& source_id,
    const keelstone::contracts::IdentityId& imported_by,
    keelstone::retention::RetentionClass retention_class,
    const keelstone::contracts::Timestamp& now, const keelstone::crypto::SigningKey& key) {
  // Both entry points build the same item and log because only the hashing happens here.
  return import_evidence(case_id, keelstone::crypto::blake3_hash(bytes), evidence_type,
                         object_reference, std::move(title_encrypted),
                         std::move(description_encrypted), source_id, imported_by, retention_class,
                         now, key);
}

EngineResult<ImportedEvidence> import_evidence(
    const contracts::CaseId& case_id, const keelstone::crypto::ContentHash& original_hash,
    contracts::EvidenceType evidence_type, const keelstone::contracts::ObjectId& object_reference,
    keelstone::crypto::EncryptedEnvelope title_encrypted,
    std::optional<keelstone::crypto::EncryptedEnvelope> description_encrypted,
    const std::optional<contracts::SourceId>& source_id,
    const keelstone::contracts::IdentityId& imported_by,
    keelstone::retention::RetentionClass retention_class,
    const keelstone::contracts::Timestamp& now, const keelstone::crypto::SigningKey& key) {
  contracts::EvidenceItem item{contracts::EvidenceId::new_id(),
                               case_id,
                               source_id,
                               std::move(title_encrypted),
                               std::move(description_encrypted),
                               evidence_type,
                               object_reference,
                               original_hash,
                               std::nullopt,
                               std::nullopt,
                               now,
                               imported_by,
                               contracts::CustodyState::kImported,
                               retention_class,
                               contracts::RedactionState::kUnredacted};
  CustodyLog log;
  // The first event carries the item's new id, which ties item and log together before either is
  // returned. On failure both are discarded.
  if (auto ok = log.append(item.id, contracts::CustodyAction::kImported, user_actor(imported_by),
                           AuditResult::kSuccess, now, key);
      !ok) {
    return std::unexpected(std::move(ok).error());
  }
  return ImportedEvidence{std::move(item), std::move(log)};
}

EngineResult<void> verify_evidence(const contracts::EvidenceItem& item,
                                   std::span<const std::uint8_t> bytes,
                                   const keelstone::contracts::IdentityId& actor,
                                   const keelstone::contracts::Timestamp& now,
                                   const keelstone::crypto::SigningKey& key, CustodyLog& log) {
  return verify_evidence(item, keelstone::crypto::blake3_hash(bytes), actor, now, key, log);
}

EngineResult<void> verify_evidence(const contracts::EvidenceItem& item,
                                   const keelstone::crypto::ContentHash& recomputed,
                                   const keelstone::contracts::IdentityId& actor,
                                   const keelstone::contracts::Timestamp& now,
                                   const keelstone::crypto::SigningKey& key, CustodyLog& log) {
  // Compared in constant time, so timing does not reveal how many leading bytes match.
  const bool intact = recomputed.ct_eq(item.original_hash);
  // A failed check is recorded too: the log must show every verification, above all the ones
  // that found tampering.
  if (auto ok = log.append(item.id, contracts::CustodyAction::kHashVerified, user_actor(actor),
                           intact ? AuditResult::kSuccess : AuditResult::kFailure, now, key);
      !ok) {
    return std::unexpected(std::move(ok).error());
  }
  // Reported only after the failure event has been appended, so the caller's log already holds
  // that event when TamperDetected arrives.
  if (!intact) {
    return std::unexpected(EngineError::TamperDetected{item.id, item.original_hash, recomputed});
  }
  return {};
}

}  // namespace casewarden::engine
