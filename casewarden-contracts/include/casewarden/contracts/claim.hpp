#pragma once

// The claim: an analyst's statement about a case. It points at the evidence that supports or
// contradicts it and at the sources it rests on, but is never itself evidence.

#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>
#include <vector>

#include "casewarden/contracts/ids.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::contracts {

enum class ClaimType : std::uint8_t {
  kObservation,
  kAssertion,
  kHypothesis,
  kConclusion,
  kQuestion,
  kContradiction,
};

// Result lines print a claim type by its display name, "Observation" (json::display_name).
constexpr std::array<std::string_view, 6> json_words(ClaimType) {
  return {"observation", "assertion", "hypothesis", "conclusion", "question", "contradiction"};
}

// A label of analyst judgement, not a score: nothing orders or compares confidences.
enum class Confidence : std::uint8_t {
  kConfirmed,
  kHigh,
  kMedium,
  kLow,
  kUnknown,
  kDisputed,
  kContradicted,
};

// Result lines print a confidence by its display name, "Confirmed" (json::display_name).
constexpr std::array<std::string_view, 7> json_words(Confidence) {
  return {"confirmed", "high", "medium", "low", "unknown", "disputed", "contradicted"};
}

// Review state of a claim; every claim made here starts unreviewed. Its only text is its JSON word.
enum class ClaimVerificationState : std::uint8_t {
  kUnreviewed,
  kSupported,
  kWeaklySupported,
  kContradicted,
  kDisputed,
  kUnknown,
};

constexpr std::array<std::string_view, 6> json_words(ClaimVerificationState) {
  return {"unreviewed", "supported", "weakly_supported", "contradicted", "disputed", "unknown"};
}

using keelstone::json::PrintTo;

struct Claim {
  ClaimId id;
  CaseId case_id;
  keelstone::crypto::EncryptedEnvelope statement_encrypted;
  ClaimType claim_type;
  Confidence confidence;
  ClaimVerificationState verification_state;
  // The three lists keep the order given and any duplicates; an identifier may be in both
  // evidence lists.
  std::vector<EvidenceId> supporting_evidence_ids;
  std::vector<EvidenceId> contradicting_evidence_ids;
  std::vector<SourceId> source_ids;
  keelstone::contracts::IdentityId created_by;
  keelstone::contracts::Timestamp created_at;
  keelstone::contracts::Timestamp updated_at;  // equal to created_at: claims are never updated
  bool ai_generated = false;

  // Every key is always written (empty lists as []). Reading: the three lists may be missing
  // (empty) and ai_generated may be missing (false); the array form holds 13 values, or 12 with
  // ai_generated left off.
  static constexpr std::string_view kJsonName = "Claim";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{
        json::required("id", &Claim::id),
        json::required("case_id", &Claim::case_id),
        json::required("statement_encrypted", &Claim::statement_encrypted),
        json::required("claim_type", &Claim::claim_type),
        json::required("confidence", &Claim::confidence),
        json::required("verification_state", &Claim::verification_state),
        json::defaulted_written("supporting_evidence_ids", &Claim::supporting_evidence_ids),
        json::defaulted_written("contradicting_evidence_ids", &Claim::contradicting_evidence_ids),
        json::defaulted_written("source_ids", &Claim::source_ids),
        json::required("created_by", &Claim::created_by),
        json::required("created_at", &Claim::created_at),
        json::required("updated_at", &Claim::updated_at),
        json::defaulted_written("ai_generated", &Claim::ai_generated)};
  }
};

}  // namespace casewarden::contracts
