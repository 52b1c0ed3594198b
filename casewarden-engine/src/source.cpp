/*
 * Creates case sources and releases a source's sealed identity. register_source stamps a new
 * source as unverified, with its two time fields both set to now. reveal_identity checks that a
 * sealed identity exists, that the source is not revoked and that the decision is kAllow, in that
 * order. Only then does it open the envelope with the caller's key, time and expected associated
 * data.
 */
#include "casewarden/engine/source.hpp"

#include <utility>

namespace casewarden::engine {

contracts::Source register_source(
    const contracts::CaseId& case_id, contracts::SourceLabel source_label,
    contracts::SourceType source_type,
    std::optional<keelstone::crypto::EncryptedEnvelope> identity_sealed,
    contracts::ReliabilityRating reliability_rating, contracts::RiskLevel risk_level,
    const keelstone::contracts::Timestamp& now) {
  // The fields are given by position, so this order must track the member order of
  // contracts::Source. The last two optional fields start empty.
  return contracts::Source{contracts::SourceId::new_id(),
                           case_id,
                           std::move(source_label),
                           std::move(identity_sealed),
                           source_type,
                           contracts::VerificationState::kUnverified,
                           reliability_rating,
                           risk_level,
                           now,
                           now,
                           std::nullopt,
                           std::nullopt};
}

EngineResult<keelstone::crypto::SecretBytes> reveal_identity(
    const contracts::Source& source, keelstone::policy::Decision decision,
    std::span<const std::uint8_t, keelstone::crypto::kEnvelopeKeySize> key,
    const keelstone::contracts::Timestamp& now,
    std::span<const std::string> expected_associated_data) {
  // Having nothing to reveal is reported before revocation and the policy decision, so the
  // answer for an identity-less source never depends on the ruleset.
  if (!source.identity_sealed) {
    return std::unexpected(EngineError::NoSealedIdentity{source.id});
  }
  // A revoked source is refused even when the policy decision would allow the reveal.
  if (source.revoked_at) {
    return std::unexpected(EngineError::SourceRevoked{source.id});
  }
  if (decision != keelstone::policy::Decision::kAllow) {
    return std::unexpected(EngineError::RevealNotAllowed{source.id});
  }
  auto identity = source.identity_sealed->open(key, now, expected_associated_data);
  // Errors from opening the envelope are wrapped into EngineError rather than replaced, so the
  // caller sees the envelope's own failure.
  if (!identity) return std::unexpected(EngineError(std::move(identity).error()));
  return std::move(*identity);
}

}  // namespace casewarden::engine
