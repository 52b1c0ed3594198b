#include "keelstone/audit/chain.hpp"

#include <limits>
#include <string>
#include <utility>

#include "keelstone/crypto/canonical.hpp"
#include "keelstone/error/try.hpp"

namespace keelstone::audit {
namespace {

// A log resumed at the largest sequence number keeps appending and verifying rather than
// wrapping to 0, which would read as a gap or a replayed log.
std::uint64_t next_sequence(std::uint64_t sequence) {
  return sequence == std::numeric_limits<std::uint64_t>::max() ? sequence : sequence + 1;
}

CoreError broken_link(std::uint64_t sequence) {
  return CoreError::validation("audit chain broken at sequence " + std::to_string(sequence) +
                               ": previous-hash link does not match the preceding event");
}

CoreError sequence_gap(std::uint64_t expected, std::uint64_t found) {
  return CoreError::validation("audit chain sequence gap: expected " + std::to_string(expected) +
                               ", found " + std::to_string(found));
}

// The canonical bytes are made once per entry and serve both the signature check and the
// hash the next entry must cite, since event_hash is BLAKE3 over exactly these bytes.
CoreResult<crypto::Bytes> signed_bytes(const SignedAuditEvent& entry,
                                       const crypto::VerifyingKey& key) {
  KEELSTONE_TRY_ASSIGN(auto bytes, crypto::to_canonical_bytes(entry.event));
  KEELSTONE_TRY(key.verify_bytes(bytes, entry.signature));
  return bytes;
}

}  // namespace

CoreResult<SignedAuditEvent> AuditChain::append(AuditEvent event, const crypto::SigningKey& key) {
  event.previous_event_hash = last_hash;
  // What sign_canonical signs and what event_hash hashes are the same canonical bytes; make
  // them once.
  KEELSTONE_TRY_ASSIGN(const crypto::Bytes bytes, crypto::to_canonical_bytes(event));
  crypto::Signature signature = key.sign_bytes(bytes);
  // Only now that nothing can fail does the chain move on.
  last_hash = crypto::blake3_hash(bytes);
  sequence = next_sequence(sequence);
  return SignedAuditEvent{std::move(event), sequence, std::move(signature)};
}

CoreResult<void> verify_chain(std::span<const SignedAuditEvent> entries,
                              const crypto::VerifyingKey& key) {
  if (entries.empty()) return {};

  const SignedAuditEvent& first = entries.front();
  KEELSTONE_TRY_ASSIGN(auto first_bytes, signed_bytes(first, key));
  if (first.event.previous_event_hash) return std::unexpected(broken_link(first.sequence));
  crypto::ContentHash previous = crypto::blake3_hash(first_bytes);
  std::uint64_t expected = next_sequence(first.sequence);

  for (const SignedAuditEvent& entry : entries.subspan(1)) {
    KEELSTONE_TRY_ASSIGN(auto bytes, signed_bytes(entry, key));
    const auto& link = entry.event.previous_event_hash;
    if (!link || !link->ct_eq(previous)) return std::unexpected(broken_link(entry.sequence));
    if (entry.sequence != expected) return std::unexpected(sequence_gap(expected, entry.sequence));
    previous = crypto::blake3_hash(bytes);
    expected = next_sequence(expected);
  }
  return {};
}

}  // namespace keelstone::audit
