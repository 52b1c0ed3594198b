#pragma once

// Importing and verifying evidence, and the custody log that records every step taken on an
// evidence item.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "casewarden/contracts/evidence.hpp"
#include "casewarden/contracts/ids.hpp"
#include "casewarden/engine/error.hpp"
#include "keelstone/audit/chain.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/crypto/sign.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace casewarden::engine {

// The product every custody event and policy input names: the slug "casewarden", made anew on
// each call.
[[nodiscard]] keelstone::contracts::Slug product_id();

// The signed, hash-chained log of one evidence item, oldest event first. Kept by append(): the
// first event has sequence 1 and no previous hash, and every later one the next sequence number
// and the event hash of the one before it. A log read from storage holds whatever was stored;
// verify() tells whether it is intact. An empty log is valid.
class CustodyLog {
 public:
  CustodyLog() = default;
  // A log as stored, taken over unchecked.
  explicit CustodyLog(std::vector<keelstone::audit::SignedAuditEvent> events)
      : events_(std::move(events)) {}

  [[nodiscard]] const std::vector<keelstone::audit::SignedAuditEvent>& events() const {
    return events_;
  }
  [[nodiscard]] bool empty() const { return events_.empty(); }
  [[nodiscard]] std::size_t size() const { return events_.size(); }

  // Records that `action` was done to evidence `evidence_id` by `actor` (taken over) at
  // `occurred_at` with `result`: builds the custody event, links it to the last event, signs it
  // with `key` and adds it at the end. The event's severity is notice for a failure, denial or
  // expiry and info otherwise. Fails with EngineError Core when the last event cannot be hashed or
  // the new one cannot be signed; the log is then unchanged.
  [[nodiscard]] EngineResult<void> append(const contracts::EvidenceId& evidence_id,
                                          contracts::CustodyAction action,
                                          keelstone::audit::Actor actor,
                                          keelstone::audit::AuditResult result,
                                          const keelstone::contracts::Timestamp& occurred_at,
                                          const keelstone::crypto::SigningKey& key);

  // Checks signatures, links and sequence numbers of the whole log under `key`. Fails with
  // EngineError CustodyChainInvalid naming `evidence_id`, the reason being the display text of
  // the chain check's error.
  [[nodiscard]] EngineResult<void> verify(const contracts::EvidenceId& evidence_id,
                                          const keelstone::crypto::VerifyingKey& key) const;

  friend bool operator==(const CustodyLog&, const CustodyLog&) = default;

 private:
  std::vector<keelstone::audit::SignedAuditEvent> events_;
};

// JSON: an array of SignedAuditEvent in log order.
[[nodiscard]] keelstone::json::Result<CustodyLog> json_read(keelstone::json::Input& in,
                                                            keelstone::json::As<CustodyLog>);
void json_write(keelstone::json::Sink& out, const CustodyLog& log);

// A newly imported item and its log, which holds the import event.
struct ImportedEvidence {
  contracts::EvidenceItem item;
  CustodyLog log;
};

// Brings `bytes` into case `case_id`: hashes them with BLAKE3 and builds the item (a fresh
// EvidenceId, imported at `now`, custody state imported, unredacted, no normalized hash and no
// capture time), then starts its log with an Imported event of actor type user whose actor id is
// the redacted form of `imported_by`, signed with `key`. The sealed title and description are
// taken over. Fails only when the import event cannot be appended (EngineError Core); no item is
// produced then.
[[nodiscard]] EngineResult<ImportedEvidence> import_evidence(
    const contracts::CaseId& case_id, std::span<const std::uint8_t> bytes,
    contracts::EvidenceType evidence_type, const keelstone::contracts::ObjectId& object_reference,
    keelstone::crypto::EncryptedEnvelope title_encrypted,
    std::optional<keelstone::crypto::EncryptedEnvelope> description_encrypted,
    const std::optional<contracts::SourceId>& source_id,
    const keelstone::contracts::IdentityId& imported_by,
    keelstone::retention::RetentionClass retention_class,
    const keelstone::contracts::Timestamp& now, const keelstone::crypto::SigningKey& key);

// The same for bytes already hashed, for content streamed rather than held whole:
// `original_hash` is taken as the BLAKE3 hash of the imported bytes, unchecked. The caller must
// have hashed exactly the bytes it stores.
[[nodiscard]] EngineResult<ImportedEvidence> import_evidence(
    const contracts::CaseId& case_id, const keelstone::crypto::ContentHash& original_hash,
    contracts::EvidenceType evidence_type, const keelstone::contracts::ObjectId& object_reference,
    keelstone::crypto::EncryptedEnvelope title_encrypted,
    std::optional<keelstone::crypto::EncryptedEnvelope> description_encrypted,
    const std::optional<contracts::SourceId>& source_id,
    const keelstone::contracts::IdentityId& imported_by,
    keelstone::retention::RetentionClass retention_class,
    const keelstone::contracts::Timestamp& now, const keelstone::crypto::SigningKey& key);

// Checks `bytes` read back from storage against the hash recorded at import (in constant time)
// and, whatever the outcome, appends a HashVerified event to `log` (result success or failure;
// actor type user with the redacted form of `actor`). Errors, the first deciding:
//   the event cannot be appended   EngineError Core (the log is then unchanged)
//   the hashes differ              EngineError TamperDetected with both hashes; the failure event
//                                  stays in the log, which the caller should store
[[nodiscard]] EngineResult<void> verify_evidence(const contracts::EvidenceItem& item,
                                                 std::span<const std::uint8_t> bytes,
                                                 const keelstone::contracts::IdentityId& actor,
                                                 const keelstone::contracts::Timestamp& now,
                                                 const keelstone::crypto::SigningKey& key,
                                                 CustodyLog& log);

// The same for bytes already hashed: `recomputed` is taken as the BLAKE3 hash of the bytes
// read back from storage (the hash the mismatch error reports as recomputed).
[[nodiscard]] EngineResult<void> verify_evidence(const contracts::EvidenceItem& item,
                                                 const keelstone::crypto::ContentHash& recomputed,
                                                 const keelstone::contracts::IdentityId& actor,
                                                 const keelstone::contracts::Timestamp& now,
                                                 const keelstone::crypto::SigningKey& key,
                                                 CustodyLog& log);

}  // namespace casewarden::engine
