#pragma once

// The policy gate: the one place where a protected action asks the installed ruleset whether it
// may go ahead. Nothing on the command line can supply or override the decision.

#include <string>
#include <string_view>

#include "casewarden/contracts/policy.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewardenctl/cli/run.hpp"
#include "keelstone/policy/decision.hpp"

namespace casewardenctl::cli {

// Verifies the installed ruleset under `passphrase`, asks it about `action` on the resource
// (`resource_type` "source" or "export", `resource_id` in lower-case hyphenated form) of a case
// at `sensitivity`, as the workspace owner acting as a user, prints the line
//   policy decision: <Decision> (ruleset <id> v<version>) — <explanation>
// and returns the decision whatever it is: the engine step the caller takes next refuses
// anything but allow. With no ruleset installed the decision is not applicable and the
// passphrase is not used. Errors, with nothing printed: the ruleset's verification error
// unchanged; Engine when the input cannot be hashed; Io when the line cannot be written.
// Changes nothing in the state.
[[nodiscard]] CliResult<keelstone::policy::PolicyDecision> authorise_by_policy(
    Context& ctx, const store::PersistedState& state, std::string_view passphrase,
    casewarden::contracts::PolicyAction action, std::string_view resource_type,
    std::string resource_id, casewarden::contracts::Sensitivity sensitivity);

// The decision line the gate prints, newline included.
[[nodiscard]] std::string decision_line(const keelstone::policy::PolicyDecision& decision);

}  // namespace casewardenctl::cli
