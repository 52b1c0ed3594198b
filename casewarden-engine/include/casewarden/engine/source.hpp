#pragma once

// Registering sources and revealing their sealed identities.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "casewarden/contracts/ids.hpp"
#include "casewarden/contracts/source.hpp"
#include "casewarden/engine/error.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/secret.hpp"
#include "keelstone/policy/enums.hpp"

namespace casewarden::engine {

// A new source of case `case_id`, registered at `now`: a fresh SourceId, unverified, with
// created_at and updated_at both `now`, not revoked and without notes. The label and the sealed
// identity (sealed by the caller beforehand; absent when none was given) are taken over.
// Cannot fail.
[[nodiscard]] contracts::Source register_source(
    const contracts::CaseId& case_id, contracts::SourceLabel source_label,
    contracts::SourceType source_type,
    std::optional<keelstone::crypto::EncryptedEnvelope> identity_sealed,
    contracts::ReliabilityRating reliability_rating, contracts::RiskLevel risk_level,
    const keelstone::contracts::Timestamp& now);

// Opens the source's sealed identity, which only an explicit Allow decision of the policy
// ruleset permits. `key` is the content key of the identity's envelope; the envelope must carry
// exactly `expected_associated_data` and must not have expired at `now`. Refusals, the first
// that applies deciding:
//   no sealed identity           EngineError NoSealedIdentity
//   the source is revoked        EngineError SourceRevoked
//   `decision` is not Allow      EngineError RevealNotAllowed (Pass, Warn, NotApplicable too)
//   the envelope does not open   EngineError Core with the envelope's own error
// Returns the identity exactly as it was sealed (UTF-8 text) in a holder that wipes it; nothing
// is written anywhere and the source is not changed.
[[nodiscard]] EngineResult<keelstone::crypto::SecretBytes> reveal_identity(
    const contracts::Source& source, keelstone::policy::Decision decision,
    std::span<const std::uint8_t, keelstone::crypto::kEnvelopeKeySize> key,
    const keelstone::contracts::Timestamp& now,
    std::span<const std::string> expected_associated_data);

}  // namespace casewarden::engine
