#pragma once

// The case: the unit of work of the workspace, to which every claim, source, evidence item and
// export belongs.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>

#include "casewarden/contracts/ids.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/envelope.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/retention/retention_class.hpp"

namespace casewarden::contracts {

// Lifecycle position of a case. A case starts in kDraft; kArchived and kDeleted are final.
enum class CaseStatus : std::uint8_t {
  kDraft,
  kActive,
  kReview,
  kReporting,
  kClosed,
  kArchived,
  kDeleted,
};

// The JSON words. Reading accepts "draft" or {"draft": null}, matched exactly, case included. A
// status is shown as its JSON word, "reporting" (json::json_word), in result lines and messages.
constexpr std::array<std::string_view, 7> json_words(CaseStatus) {
  return {"draft", "active", "review", "reporting", "closed", "archived", "deleted"};
}

// Whether the lifecycle table lets a case move from `from` to `to`:
//   draft -> active, deleted             active -> review, deleted
//   review -> active, reporting, deleted reporting -> review, closed
//   closed -> reporting, archived        archived, deleted -> nothing
// No status moves to itself. This is the table alone: the retention rule that keeps a case under
// legal hold from being deleted is applied by the engine's transition step.
[[nodiscard]] bool is_allowed_move(CaseStatus from, CaseStatus to);

struct Case {
  CaseId id;
  keelstone::contracts::TenantId tenant_id;
  keelstone::contracts::WorkspaceId workspace_id;
  keelstone::crypto::EncryptedEnvelope title_encrypted;
  std::optional<keelstone::crypto::EncryptedEnvelope> summary_encrypted;
  CaseStatus status;
  Sensitivity sensitivity;
  keelstone::contracts::IdentityId owner_user_id;
  keelstone::contracts::Timestamp created_at;
  // Time of the last lifecycle step; the creation time until the first one.
  keelstone::contracts::Timestamp updated_at;
  // When the case last entered closed; never cleared once set.
  std::optional<keelstone::contracts::Timestamp> closed_at;
  keelstone::retention::RetentionClass retention_class;

  // A new case with a fresh identifier, in draft, with no summary and no closing time, created
  // and updated at `now`. The caller sets `summary_encrypted` afterwards when there is one.
  [[nodiscard]] static Case create(keelstone::contracts::TenantId tenant_id,
                                   keelstone::contracts::WorkspaceId workspace_id,
                                   keelstone::crypto::EncryptedEnvelope title_encrypted,
                                   Sensitivity sensitivity,
                                   keelstone::contracts::IdentityId owner_user_id,
                                   keelstone::retention::RetentionClass retention_class,
                                   keelstone::contracts::Timestamp now);

  // Written with every key, except `summary_encrypted` and `closed_at` when absent (read as
  // absent when missing or null). The array form needs all twelve values.
  static constexpr std::string_view kJsonName = "Case";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{json::required("id", &Case::id),
                      json::required("tenant_id", &Case::tenant_id),
                      json::required("workspace_id", &Case::workspace_id),
                      json::required("title_encrypted", &Case::title_encrypted),
                      json::optional("summary_encrypted", &Case::summary_encrypted),
                      json::required("status", &Case::status),
                      json::required("sensitivity", &Case::sensitivity),
                      json::required("owner_user_id", &Case::owner_user_id),
                      json::required("created_at", &Case::created_at),
                      json::required("updated_at", &Case::updated_at),
                      json::optional("closed_at", &Case::closed_at),
                      json::required("retention_class", &Case::retention_class)};
  }
};

}  // namespace casewarden::contracts
