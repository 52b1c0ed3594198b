#pragma once

// The one error type of the engine's operations. Each variant has a fixed one-line message
// (message()); callers show it unchanged. The value owns all its fields and refers back to
// nothing.

#include <expected>
#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/ids.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/error/core_error.hpp"
#include "keelstone/error/variant_error.hpp"

namespace casewarden::engine {

// The alternatives of EngineError other than Core, named through it (EngineError::TamperDetected,
// ...).
namespace engine_error {
// A requested level below the case's present one.
struct SensitivityDowngrade {
  contracts::CaseId case_id;
  contracts::Sensitivity from;
  contracts::Sensitivity to;
  friend bool operator==(const SensitivityDowngrade&, const SensitivityDowngrade&) = default;
};
// A lifecycle move the case may not make.
struct InvalidTransition {
  contracts::CaseId case_id;
  contracts::CaseStatus from;
  contracts::CaseStatus to;
  friend bool operator==(const InvalidTransition&, const InvalidTransition&) = default;
};
struct TenantMismatch {
  contracts::CaseId case_id;
  friend bool operator==(const TenantMismatch&, const TenantMismatch&) = default;
};
struct EvidenceNotInCase {
  contracts::EvidenceId evidence_id;
  friend bool operator==(const EvidenceNotInCase&, const EvidenceNotInCase&) = default;
};
struct SourceNotInCase {
  contracts::SourceId source_id;
  friend bool operator==(const SourceNotInCase&, const SourceNotInCase&) = default;
};
struct ConclusionWithoutEvidence {
  friend bool operator==(const ConclusionWithoutEvidence&,
                         const ConclusionWithoutEvidence&) = default;
};
struct NoSealedIdentity {
  contracts::SourceId source_id;
  friend bool operator==(const NoSealedIdentity&, const NoSealedIdentity&) = default;
};
struct SourceRevoked {
  contracts::SourceId source_id;
  friend bool operator==(const SourceRevoked&, const SourceRevoked&) = default;
};
struct RevealNotAllowed {
  contracts::SourceId source_id;
  friend bool operator==(const RevealNotAllowed&, const RevealNotAllowed&) = default;
};
// `sensitivity` is the case's level, named whatever the level is.
struct ExportNotAllowed {
  contracts::CaseId case_id;
  contracts::Sensitivity sensitivity;
  friend bool operator==(const ExportNotAllowed&, const ExportNotAllowed&) = default;
};
struct UnconfirmedRedactions {
  contracts::CaseId case_id;
  friend bool operator==(const UnconfirmedRedactions&, const UnconfirmedRedactions&) = default;
};
// The two hashes are carried for the caller; the message does not show them.
struct TamperDetected {
  contracts::EvidenceId evidence_id;
  keelstone::crypto::ContentHash recorded;
  keelstone::crypto::ContentHash recomputed;
  friend bool operator==(const TamperDetected&, const TamperDetected&) = default;
};
// `reason` is shown unchanged at the end of the message.
struct CustodyChainInvalid {
  contracts::EvidenceId evidence_id;
  std::string reason;
  friend bool operator==(const CustodyChainInvalid&, const CustodyChainInvalid&) = default;
};
}  // namespace engine_error

// The variant's index is its code, 0 (Core) to 13 (CustodyChainInvalid).
class EngineError
    : public keelstone::error::VariantError<
          EngineError, keelstone::error::CoreError, engine_error::SensitivityDowngrade,
          engine_error::InvalidTransition, engine_error::TenantMismatch,
          engine_error::EvidenceNotInCase, engine_error::SourceNotInCase,
          engine_error::ConclusionWithoutEvidence, engine_error::NoSealedIdentity,
          engine_error::SourceRevoked, engine_error::RevealNotAllowed,
          engine_error::ExportNotAllowed, engine_error::UnconfirmedRedactions,
          engine_error::TamperDetected, engine_error::CustodyChainInvalid> {
 public:
  // A core failure passed on unchanged; the message is the core error's own.
  using Core = keelstone::error::CoreError;
  using SensitivityDowngrade = engine_error::SensitivityDowngrade;
  using InvalidTransition = engine_error::InvalidTransition;
  using TenantMismatch = engine_error::TenantMismatch;
  using EvidenceNotInCase = engine_error::EvidenceNotInCase;
  using SourceNotInCase = engine_error::SourceNotInCase;
  using ConclusionWithoutEvidence = engine_error::ConclusionWithoutEvidence;
  using NoSealedIdentity = engine_error::NoSealedIdentity;
  using SourceRevoked = engine_error::SourceRevoked;
  using RevealNotAllowed = engine_error::RevealNotAllowed;
  using ExportNotAllowed = engine_error::ExportNotAllowed;
  using UnconfirmedRedactions = engine_error::UnconfirmedRedactions;
  using TamperDetected = engine_error::TamperDetected;
  using CustodyChainInvalid = engine_error::CustodyChainInvalid;

  // Implicit from any alternative, and so from a CoreError, which becomes Core unchanged.
  using VariantError::VariantError;

  // The display message. Cases, sources and evidence are named in their debug form
  // (CaseId(1a2b3c4d…)), never in full; statuses and levels by their words.
  [[nodiscard]] std::string message() const;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace casewarden::engine
