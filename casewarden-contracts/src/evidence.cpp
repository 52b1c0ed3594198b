/*
 * Maps each custody action on evidence to an audit action name, a retention class and an audit
 * category, all kept in one constant table. The three public lookups read the same row, so one row
 * fixes all three answers for its action.
 */
#include "casewarden/contracts/evidence.hpp"

namespace casewarden::contracts {

namespace {

using keelstone::audit::AuditCategory;
using keelstone::retention::RetentionClass;

// One action's dotted audit name, together with the retention class and audit category recorded
// with it.
struct CustodyActionRow {
  std::string_view action;
  RetentionClass retention;
  AuditCategory category;
};

// Indexed by CustodyAction.
constexpr std::array<CustodyActionRow, 10> kCustodyActions = {{
    {"evidence.imported", RetentionClass::kOperational, AuditCategory::kDataAccess},
    {"evidence.viewed", RetentionClass::kOperational, AuditCategory::kDataAccess},
    {"evidence.annotated", RetentionClass::kOperational, AuditCategory::kDataAccess},
    {"evidence.hash_verified", RetentionClass::kSecurity, AuditCategory::kSecurity},
    {"evidence.redacted_for_export", RetentionClass::kPrivacySensitive, AuditCategory::kPrivacy},
    {"evidence.exported", RetentionClass::kPrivacySensitive, AuditCategory::kPrivacy},
    {"evidence.archived", RetentionClass::kOperational, AuditCategory::kServiceLifecycle},
    {"evidence.restored", RetentionClass::kOperational, AuditCategory::kServiceLifecycle},
    {"evidence.deleted_by_retention", RetentionClass::kOperational,
     AuditCategory::kServiceLifecycle},
    {"evidence.corrected", RetentionClass::kOperational, AuditCategory::kDataAccess},
}};

// The enumeration value is used directly as the array index, with no bounds check. The rows must
// therefore stay in CustodyAction's declaration order, one row per enumerator. For example, value
// 3 reads the evidence.hash_verified row, which has kSecurity in both the retention and category
// columns.
const CustodyActionRow& row(CustodyAction action) {
  return kCustodyActions[static_cast<std::size_t>(action)];
}

}  // namespace

// All three lookups go through row, so they cannot disagree about which action they describe.
std::string_view action_name(CustodyAction action) { return row(action).action; }

RetentionClass retention_class(CustodyAction action) { return row(action).retention; }

AuditCategory category(CustodyAction action) { return row(action).category; }

}  // namespace casewarden::contracts
