#pragma once

// The record of one evidence item: what is known about a file brought into a case, above all the
// BLAKE3 hash of its bytes as imported. The bytes themselves are stored elsewhere, unchanged, and
// the item's custody log beside it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "casewarden/contracts/ids.hpp"
#include "keelstone/audit/event.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace casewarden::contracts {

// The kind of material. Listings print it, and a custody state, by display name: "WebArchive",
// "UnderReview" (json::display_name).
enum class EvidenceType : std::uint8_t {
  kDocument,
  kImage,
  kAudio,
  kVideo,
  kWebArchive,
  kDataset,
  kNote,
  kInterviewRecord,
  kExternalReference,
  kSystemExport,
};

// Where an item stands in its chain of custody. Every item stays imported.
enum class CustodyState : std::uint8_t {
  kImported,
  kUnderReview,
  kVerified,
  kTamperSuspected,
  kArchived,
};

// How much of an item is redacted. Every item stays unredacted: redactions are kept in a
// separate overlay.
enum class RedactionState : std::uint8_t {
  kUnredacted,
  kPartiallyRedacted,
  kFullyRedacted,
};

// JSON words, in declaration order; reading matches them exactly, case included.
constexpr std::array<std::string_view, 10> json_words(EvidenceType /*unused*/) {
  return {"document",           "image",        "audio", "video",
          "web_archive",        "dataset",      "note",  "interview_record",
          "external_reference", "system_export"};
}
constexpr std::array<std::string_view, 5> json_words(CustodyState /*unused*/) {
  return {"imported", "under_review", "verified", "tamper_suspected", "archived"};
}
constexpr std::array<std::string_view, 3> json_words(RedactionState /*unused*/) {
  return {"unredacted", "partially_redacted", "fully_redacted"};
}
using keelstone::json::PrintTo;

// What was done to an evidence item, recorded as one custody event. Each value fixes the
// event's action name, retention class and category. It has no JSON form.
enum class CustodyAction : std::uint8_t {
  kImported,
  kViewed,
  kAnnotated,
  kHashVerified,
  kRedactedForExport,
  kExported,
  kArchived,
  kRestored,
  kDeletedByRetention,
  kCorrected,
};

// The event's action name: "evidence.imported", "evidence.hash_verified", ...
[[nodiscard]] std::string_view action_name(CustodyAction action);
// The retention class of the action's events.
[[nodiscard]] keelstone::retention::RetentionClass retention_class(CustodyAction action);
// The audit category of the action's events.
[[nodiscard]] keelstone::audit::AuditCategory category(CustodyAction action);

// One evidence item. Made only by import and never changed afterwards.
struct EvidenceItem {
  EvidenceId id;
  CaseId case_id;
  std::optional<SourceId> source_id;
  // The title, sealed under the purpose "evidence-title".
  keelstone::crypto::EncryptedEnvelope title_encrypted;
  std::optional<keelstone::crypto::EncryptedEnvelope> description_encrypted;
  EvidenceType evidence_type;
  // Names the stored bytes; nothing reads it back.
  keelstone::contracts::ObjectId object_reference;
  // BLAKE3 of the bytes as imported.
  keelstone::crypto::ContentHash original_hash;
  std::optional<keelstone::crypto::ContentHash> normalized_hash;
  std::optional<keelstone::contracts::Timestamp> captured_at;
  keelstone::contracts::Timestamp imported_at;
  keelstone::contracts::IdentityId imported_by;
  CustodyState chain_of_custody_state;
  keelstone::retention::RetentionClass retention_class;
  RedactionState redaction_state;

  // Written with every key but the absent optional ones; read from an object, or from an array
  // of all fifteen values (null for an absent optional one).
  static constexpr std::string_view kJsonName = "EvidenceItem";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{
        json::required("id", &EvidenceItem::id),
        json::required("case_id", &EvidenceItem::case_id),
        json::optional("source_id", &EvidenceItem::source_id),
        json::required("title_encrypted", &EvidenceItem::title_encrypted),
        json::optional("description_encrypted", &EvidenceItem::description_encrypted),
        json::required("evidence_type", &EvidenceItem::evidence_type),
        json::required("object_reference", &EvidenceItem::object_reference),
        json::required("original_hash", &EvidenceItem::original_hash),
        json::optional("normalized_hash", &EvidenceItem::normalized_hash),
        json::optional("captured_at", &EvidenceItem::captured_at),
        json::required("imported_at", &EvidenceItem::imported_at),
        json::required("imported_by", &EvidenceItem::imported_by),
        json::required("chain_of_custody_state", &EvidenceItem::chain_of_custody_state),
        json::required("retention_class", &EvidenceItem::retention_class),
        json::required("redaction_state", &EvidenceItem::redaction_state)};
  }
};

}  // namespace casewarden::contracts
