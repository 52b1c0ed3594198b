/*
 * Builds a new claim for a case after checking that every evidence and source identifier it cites
 * belongs to that case and that a conclusion has support. The first failed check decides the
 * error, and no claim is produced then.
 */
#include "casewarden/engine/claim.hpp"

#include <utility>

namespace casewarden::engine {

using contracts::EvidenceId;
using contracts::SourceId;

EngineResult<contracts::Claim> create_claim(
    contracts::CaseId case_id, keelstone::crypto::EncryptedEnvelope statement_encrypted,
    contracts::ClaimType claim_type, contracts::Confidence confidence,
    std::vector<EvidenceId> supporting_evidence_ids,
    std::vector<EvidenceId> contradicting_evidence_ids, std::vector<SourceId> source_ids,
    const std::set<EvidenceId>& case_evidence_ids, const std::set<SourceId>& case_source_ids,
    const keelstone::contracts::IdentityId& created_by,
    const keelstone::contracts::Timestamp& now) {
  // Membership comes before the conclusion rule, so a conclusion naming foreign material is
  // reported for that material rather than for its lack of support.
  for (const auto* list : {&supporting_evidence_ids, &contradicting_evidence_ids}) {
    // Supporting ids are all checked before contradicting ones, so the first foreign id in that
    // order is the one reported.
    for (const EvidenceId& id : *list) {
      if (!case_evidence_ids.contains(id)) {
        return std::unexpected(EngineError::EvidenceNotInCase{id});
      }
    }
  }
  // Sources are checked only after every evidence id has passed, so an evidence error always wins
  // over a source error.
  for (const SourceId& id : source_ids) {
    if (!case_source_ids.contains(id)) return std::unexpected(EngineError::SourceNotInCase{id});
  }
  // Only supporting evidence counts here: a conclusion that cites only contradicting evidence or
  // only sources is still refused.
  if (claim_type == contracts::ClaimType::kConclusion && supporting_evidence_ids.empty()) {
    return std::unexpected(EngineError::ConclusionWithoutEvidence{});
  }

  // A new claim always starts unreviewed and not AI-generated, with a fresh ClaimId and with
  // created_at and updated_at both `now`.
  return contracts::Claim{
      .id = contracts::ClaimId::new_id(),
      .case_id = case_id,
      .statement_encrypted = std::move(statement_encrypted),
      .claim_type = claim_type,
      .confidence = confidence,
      .verification_state = contracts::ClaimVerificationState::kUnreviewed,
      .supporting_evidence_ids = std::move(supporting_evidence_ids),
      .contradicting_evidence_ids = std::move(contradicting_evidence_ids),
      .source_ids = std::move(source_ids),
      .created_by = created_by,
      .created_at = now,
      .updated_at = now,
      .ai_generated = false,
  };
}

}  // namespace casewarden::engine
