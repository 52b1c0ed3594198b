#include "casewarden/engine/case.hpp"

namespace casewarden::engine {

using contracts::CaseStatus;

EngineResult<void> transition(contracts::Case& c, CaseStatus to,
                              keelstone::contracts::Timestamp at) {
  const auto refuse = [&] {
    return std::unexpected(EngineError::InvalidTransition{c.id, c.status, to});
  };
  // Archived is checked on its own so that the refusal names archived whatever else applies.
  if (c.status == CaseStatus::kArchived) return refuse();
  // Legal hold is a property of the retention class, not of the sensitivity level of that name.
  if (to == CaseStatus::kDeleted &&
      c.retention_class == keelstone::retention::RetentionClass::kLegalHold) {
    return refuse();
  }
  if (!contracts::is_allowed_move(c.status, to)) return refuse();

  c.status = to;
  c.updated_at = at;
  // Reopening keeps the earlier closing time; only closing again replaces it.
  if (to == CaseStatus::kClosed) c.closed_at = at;
  return {};
}

EngineResult<void> reclassify(contracts::Case& c, contracts::Sensitivity to) {
  if (to < c.sensitivity) {
    return std::unexpected(EngineError::SensitivityDowngrade{c.id, c.sensitivity, to});
  }
  c.sensitivity = to;
  return {};
}

}  // namespace casewarden::engine
