#include "casewardenctl/cli/gate.hpp"

#include <utility>

#include "casewarden/engine/evidence.hpp"
#include "casewarden/engine/policy.hpp"
#include "casewardenctl/store/ruleset.hpp"
#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/enumeration.hpp"
#include "keelstone/policy/input.hpp"

namespace casewardenctl::cli {

namespace cc = casewarden::contracts;
namespace kp = keelstone::policy;
using keelstone::json::display_name;
using keelstone::json::json_word;

std::string decision_line(const kp::PolicyDecision& decision) {
  // The rule's name comes from the ruleset file as written: shown escaped, it cannot repaint the
  // line or fake the next one. The rest of the explanation is the engine's own printable text
  // (the rule id in it already in its quoted form), which the escape leaves as it is.
  return "policy decision: " + std::string(display_name(decision.decision)) + " (ruleset " +
         decision.policy_id.to_string() + " v" + std::to_string(decision.policy_version) +
         ") \u2014 " + keelstone::contracts::debug_escape_controls(decision.explanation) + "\n";
}

CliResult<kp::PolicyDecision> authorise_by_policy(Context& ctx, const store::PersistedState& state,
                                                  std::string_view passphrase,
                                                  cc::PolicyAction action,
                                                  std::string_view resource_type,
                                                  std::string resource_id,
                                                  cc::Sensitivity sensitivity) {
  KEELSTONE_TRY_ASSIGN(cc::PolicyRuleset ruleset,
                       store::verify_installed_ruleset(state, passphrase));
  // One reading of the clock: the input's request time is the decision's evaluation time.
  const auto now = keelstone::contracts::Timestamp::now();
  kp::PolicyInput input =
      kp::PolicyInput::create(state.tenant_id, state.workspace_id, casewarden::engine::product_id(),
                              std::string(resource_type), std::move(resource_id),
                              kp::PolicyActorType::kUser, state.owner_identity_id.redacted(),
                              std::string(cc::action_name(action)), now)
          .with_fact("case_sensitivity", std::string(json_word(sensitivity)));
  auto decision = casewarden::engine::evaluate(ruleset, input, action, sensitivity, now);
  if (!decision) return std::unexpected(CliError(std::move(decision).error()));
  KEELSTONE_TRY(ctx.print(decision_line(*decision)));
  return std::move(*decision);
}

}  // namespace casewardenctl::cli
