/*
 * Hashes an event with BLAKE3 over its canonical bytes, passing any canonical-form error on
 * unchanged.
 */
#include "keelstone/audit/event.hpp"

#include "keelstone/crypto/canonical.hpp"

namespace keelstone::audit {

CoreResult<crypto::ContentHash> AuditEvent::event_hash() const {
  auto bytes = crypto::to_canonical_bytes(*this);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return crypto::blake3_hash(*bytes);
}

}  // namespace keelstone::audit
