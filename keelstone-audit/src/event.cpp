#include "keelstone/audit/event.hpp"

#include <cstddef>

#include "keelstone/crypto/canonical.hpp"

namespace keelstone::audit {

std::string_view display_name(AuditResult result) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "Success", "Failure", "Denied", "Cancelled", "Expired", "Partial", "Unknown"};
  return kNames[static_cast<std::size_t>(result)];
}

CoreResult<crypto::ContentHash> AuditEvent::event_hash() const {
  auto bytes = crypto::to_canonical_bytes(*this);
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return crypto::blake3_hash(*bytes);
}

}  // namespace keelstone::audit
