#pragma once

// Evaluating a policy ruleset: the one place where a protected action is allowed or refused.

#include "casewarden/contracts/policy.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewarden/engine/error.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/policy/decision.hpp"
#include "keelstone/policy/input.hpp"

namespace casewarden::engine {

// Answers `input` for `action` on a case at `sensitivity` with the first rule of `ruleset` that
// applies: same action, `sensitivity` within its bounds (inclusive), and its actor type absent or
// equal to the input's. The input's own action text and facts play no part in matching.
//
// A matching rule gives its effect, severity medium for deny and fail and info otherwise, the
// rule as the only matched rule, and the explanation
//   matched rule "<rule id>" (<rule name, or unnamed>) in ruleset <id> v<version>
// No matching rule gives not_applicable, severity info, no matched rules, and
//   no rule in ruleset <id> v<version> matched action <action name> at sensitivity <word>
// Either way the decision has a fresh identifier, the ruleset's identifier and version, the
// input's hash and `now`; it never expires. A refusal is a decision other than allow, not an
// error: evaluate fails only when the input cannot be hashed (EngineError Core).
[[nodiscard]] EngineResult<keelstone::policy::PolicyDecision> evaluate(
    const contracts::PolicyRuleset& ruleset, const keelstone::policy::PolicyInput& input,
    contracts::PolicyAction action, contracts::Sensitivity sensitivity,
    const keelstone::contracts::Timestamp& now);

}  // namespace casewarden::engine
