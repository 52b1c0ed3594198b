#pragma once

// The steps that change a case after its creation: its lifecycle move and its reclassification.

#include "casewarden/contracts/case.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewarden/engine/error.hpp"
#include "keelstone/contracts/time.hpp"

namespace casewarden::engine {

// Moves `c` to status `to` at time `at`. Checked in this order, the first refusal deciding:
//   the case is archived                                   -> InvalidTransition (archived -> to)
//   `to` is deleted and the retention class is legal_hold  -> InvalidTransition
//   the lifecycle table does not allow the move (contracts::is_allowed_move; never to itself)
//                                                          -> InvalidTransition
// On success sets `status` and `updated_at`, and `closed_at` too when `to` is closed. On failure
// the case is left unchanged.
[[nodiscard]] EngineResult<void> transition(contracts::Case& c, contracts::CaseStatus to,
                                            keelstone::contracts::Timestamp at);

// Raises the sensitivity of `c` to `to`, which must be at or above the present level (the same
// level is accepted). A lower level is refused with SensitivityDowngrade and leaves the case
// unchanged. Only `sensitivity` changes; `updated_at` is not touched.
[[nodiscard]] EngineResult<void> reclassify(contracts::Case& c, contracts::Sensitivity to);

}  // namespace casewarden::engine
