#pragma once

// The signed hash chain: a log of events in which every entry is signed over its event's
// canonical JSON and every event after the first carries the event_hash of the one before it.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <tuple>

#include "keelstone/audit/event.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::audit {

// One entry of a log. The signature and the event hash cover the event alone; `sequence` is
// covered by neither, only its continuity from entry to entry is checked.
struct SignedAuditEvent {
  AuditEvent event;
  std::uint64_t sequence;
  crypto::Signature signature;

  friend bool operator==(const SignedAuditEvent&, const SignedAuditEvent&) = default;

  static constexpr std::string_view kJsonName = "SignedAuditEvent";
  static constexpr auto json_fields() {
    return std::tuple{
        json::required("event", &SignedAuditEvent::event),
        json::required("sequence", &SignedAuditEvent::sequence),
        json::required("signature", &SignedAuditEvent::signature),
    };
  }
};

// The running state of one log while events are appended. Set the fields directly to create or
// resume a chain: for an empty log `sequence` 0 and no `last_hash`; otherwise the last entry's
// `sequence` and the event_hash of its event. Has no JSON form and is never stored.
struct AuditChain {
  std::uint64_t sequence = 0;                    // of the last appended event
  std::optional<crypto::ContentHash> last_hash;  // event_hash of the last appended event

  // Links the event to the chain (its previous_event_hash is replaced by `last_hash`,
  // whatever the caller put there), signs it, and advances the chain: `sequence` rises by one,
  // staying put at the largest 64-bit value. Fails only where the canonical form fails; the
  // chain is then unchanged and the event dropped.
  [[nodiscard]] CoreResult<SignedAuditEvent> append(AuditEvent event,
                                                    const crypto::SigningKey& key);
};

// Checks a whole log, stopping at the first failure. Per entry, in this order: canonical form
// (its error returned unchanged), signature (SignatureInvalid), link to the event before
// (Validation "audit chain broken at sequence N: previous-hash link does not match the
// preceding event", N being the entry's own sequence; the first event must carry no link),
// then sequence (Validation "audit chain sequence gap: expected E, found N"). The first
// entry's sequence is free; each later one must be one more than the one before, saturating.
// An empty log is valid. Event identifiers and times are not compared.
[[nodiscard]] CoreResult<void> verify_chain(std::span<const SignedAuditEvent> entries,
                                            const crypto::VerifyingKey& key);

}  // namespace keelstone::audit
