/*
 * Decides which status changes a case may make and builds new cases. is_allowed_move answers from
 * the current status alone. Draft, active, review, reporting and closed each have a fixed set of
 * next statuses; archived and deleted have none. Case::create always starts a case as a draft with
 * no summary and no closing time.
 */
#include "casewarden/contracts/case.hpp"

#include <utility>

namespace casewarden::contracts {

// No status leads to itself, so a move such as review to review is refused. Reporting and closed
// can each step back one status. Neither can reach deleted, so a case that has gone into reporting
// can no longer be deleted.
bool is_allowed_move(CaseStatus from, CaseStatus to) {
  using S = CaseStatus;
  switch (from) {
    case S::kDraft:
      return to == S::kActive || to == S::kDeleted;
    case S::kActive:
      return to == S::kReview || to == S::kDeleted;
    case S::kReview:
      return to == S::kActive || to == S::kReporting || to == S::kDeleted;
    case S::kReporting:
      return to == S::kReview || to == S::kClosed;
    case S::kClosed:
      return to == S::kReporting || to == S::kArchived;
    case S::kArchived:
    case S::kDeleted:
      return false;
  }
  // Reached only for a value outside the enumeration, which is then refused.
  return false;
}

Case Case::create(keelstone::contracts::TenantId tenant_id,
                  keelstone::contracts::WorkspaceId workspace_id,
                  keelstone::crypto::EncryptedEnvelope title_encrypted, Sensitivity sensitivity,
                  keelstone::contracts::IdentityId owner_user_id,
                  keelstone::retention::RetentionClass retention_class,
                  keelstone::contracts::Timestamp now) {
  // Each call draws a fresh case identifier, and both timestamps take the same `now`, so
  // updated_at equals created_at on a new case.
  return Case{.id = CaseId::new_id(),
              .tenant_id = tenant_id,
              .workspace_id = workspace_id,
              .title_encrypted = std::move(title_encrypted),
              .summary_encrypted = std::nullopt,
              .status = CaseStatus::kDraft,
              .sensitivity = sensitivity,
              .owner_user_id = owner_user_id,
              .created_at = now,
              .updated_at = now,
              .closed_at = std::nullopt,
              .retention_class = retention_class};
}

}  // namespace casewarden::contracts
