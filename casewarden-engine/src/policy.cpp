/*
 * Evaluates a case action against a versioned ruleset and returns a PolicyDecision that records
 * which rule, if any, decided it. Rules are tried in ruleset order. The first rule whose action,
 * optional sensitivity bounds and optional actor type all fit wins, and its effect becomes the
 * decision. When no rule fits, the decision stays kNotApplicable with info severity, and its
 * explanation names the action and the sensitivity.
 */
#include "casewarden/engine/policy.hpp"

#include <string>
#include <utility>
#include <vector>

#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/error/try.hpp"

namespace casewarden::engine {

namespace {

using contracts::PolicyAction;
using contracts::PolicyRule;
using contracts::Sensitivity;
using keelstone::policy::Decision;
using keelstone::policy::MatchedRule;
using keelstone::policy::PolicyActorType;
using keelstone::policy::PolicyDecision;
using keelstone::policy::PolicySeverity;

// An unset bound or actor type imposes nothing, and both bounds are inclusive, so a rule with min
// and max set to the same level matches only that level.
bool applies(const PolicyRule& rule, PolicyAction action, Sensitivity sensitivity,
             PolicyActorType actor_type) {
  return rule.action == action && (!rule.min_sensitivity || sensitivity >= *rule.min_sensitivity) &&
         (!rule.max_sensitivity || sensitivity <= *rule.max_sensitivity) &&
         (!rule.actor_type || *rule.actor_type == actor_type);
}

// Only kDeny and kFail are raised to medium; every other effect, kAllow included, stays at info.
PolicySeverity severity_of(Decision effect) {
  return effect == Decision::kDeny || effect == Decision::kFail ? PolicySeverity::kMedium
                                                                : PolicySeverity::kInfo;
}

}  // namespace

EngineResult<PolicyDecision> evaluate(const contracts::PolicyRuleset& ruleset,
                                      const keelstone::policy::PolicyInput& input,
                                      PolicyAction action, Sensitivity sensitivity,
                                      const keelstone::contracts::Timestamp& now) {
  // The hash comes first so that an unhashable input fails whatever the rules say.
  KEELSTONE_TRY_ASSIGN(auto input_hash, input.input_hash());

  // For a ruleset at version 3 this reads as the ruleset id followed by " v3".
  const std::string ruleset_text =
      ruleset.ruleset_id.to_string() + " v" + std::to_string(ruleset.version);
  // Each call gets a new decision_id. Expiry and encrypted metadata stay unset on both the match
  // and the no-match paths.
  PolicyDecision decision{
      .decision_id = keelstone::contracts::DecisionId::new_id(),
      .policy_id = ruleset.ruleset_id,
      .policy_version = ruleset.version,
      .decision = Decision::kNotApplicable,
      .severity = PolicySeverity::kInfo,
      .matched_rules = {},
      .explanation = {},
      .input_hash = input_hash,
      .evaluated_at = now,
      .expires_at = std::nullopt,
      .metadata_encrypted = std::nullopt,
  };

  for (const PolicyRule& rule : ruleset.rules) {
    // A skipped rule leaves the decision untouched, so only the returned rule shapes the result.
    if (!applies(rule, action, sensitivity, input.actor_type)) continue;
    decision.decision = rule.effect;
    decision.severity = severity_of(rule.effect);
    decision.explanation = "matched rule " + keelstone::contracts::debug_quote(rule.rule_id) +
                           " (" + rule.rule_name.value_or("unnamed") + ") in ruleset " +
                           ruleset_text;
    // Returning on the first match means later rules are never looked at, even when they also
    // apply, so the order of ruleset.rules is their precedence. matched_rules holds exactly this
    // one rule.
    return std::move(decision).with_matched_rules(
        {MatchedRule{rule.rule_id, rule.rule_name, rule.effect}});
  }

  // On this path matched_rules stays empty.
  decision.explanation = "no rule in ruleset " + ruleset_text + " matched action " +
                         std::string(contracts::action_name(action)) + " at sensitivity " +
                         std::string(keelstone::json::json_word(sensitivity));
  return decision;
}

}  // namespace casewarden::engine
