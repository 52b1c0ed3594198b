#pragma once

// Making a claim: checking it against its case and building the record.

#include <set>
#include <vector>

#include "casewarden/contracts/claim.hpp"
#include "casewarden/contracts/ids.hpp"
#include "casewarden/engine/error.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"

namespace casewarden::engine {

// Builds a new claim of case `case_id`. `case_evidence_ids` and `case_source_ids` are the
// identifiers of the evidence items and sources that belong to that case; they are only read.
// Checked in this order, the first failure deciding and nothing being built:
//   every supporting, then every contradicting evidence identifier, in list order, is one of the
//   case's evidence                                   -> EvidenceNotInCase (the first that is not)
//   every source identifier, in list order, is one of the case's sources
//                                                     -> SourceNotInCase (the first that is not)
//   a conclusion has at least one supporting evidence identifier (contradicting ones do not
//   count)                                            -> ConclusionWithoutEvidence
// The claim gets a fresh ClaimId, verification state unreviewed, the lists exactly as given,
// created_at and updated_at both `now`, and ai_generated false.
[[nodiscard]] EngineResult<contracts::Claim> create_claim(
    contracts::CaseId case_id, keelstone::crypto::EncryptedEnvelope statement_encrypted,
    contracts::ClaimType claim_type, contracts::Confidence confidence,
    std::vector<contracts::EvidenceId> supporting_evidence_ids,
    std::vector<contracts::EvidenceId> contradicting_evidence_ids,
    std::vector<contracts::SourceId> source_ids,
    const std::set<contracts::EvidenceId>& case_evidence_ids,
    const std::set<contracts::SourceId>& case_source_ids,
    const keelstone::contracts::IdentityId& created_by, const keelstone::contracts::Timestamp& now);

}  // namespace casewarden::engine
