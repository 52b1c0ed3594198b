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

class EngineError : public keelstone::error::VariantError<EngineError> {
 public:
  // A core failure passed on unchanged; the message is the core error's own.
  using Core = keelstone::error::CoreError;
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

  // The variant's index is its code, 0 (Core) to 13 (CustodyChainInvalid).
  using Variant = std::variant<Core, SensitivityDowngrade, InvalidTransition, TenantMismatch,
                               EvidenceNotInCase, SourceNotInCase, ConclusionWithoutEvidence,
                               NoSealedIdentity, SourceRevoked, RevealNotAllowed, ExportNotAllowed,
                               UnconfirmedRedactions, TamperDetected, CustodyChainInvalid>;

  // Implicit from any variant, and so from a CoreError, which becomes the Core variant unchanged.
  template <class V>
  requires std::is_constructible_v<Variant, V&&> EngineError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& value() const { return value_; }

  // The display message. Cases, sources and evidence are named in their debug form
  // (CaseId(1a2b3c4d…)), never in full; statuses and levels by their words.
  [[nodiscard]] std::string message() const;

  friend bool operator==(const EngineError&, const EngineError&) = default;

 private:
  Variant value_;
};

template <class T>
using EngineResult = std::expected<T, EngineError>;

}  // namespace casewarden::engine
