// Evaluating a policy ruleset of 1,000 rules whose only matching rule is the last one, so that
// every rule is examined; beside it the empty ruleset, which costs the input hash alone.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "casewarden/contracts/policy.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewarden/engine/policy.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/policy/input.hpp"

namespace {

using casewarden::contracts::PolicyAction;
using casewarden::contracts::PolicyRule;
using casewarden::contracts::PolicyRuleset;
using casewarden::contracts::Sensitivity;
using keelstone::policy::Decision;
using keelstone::policy::PolicyActorType;
using keelstone::policy::PolicyInput;

// The ruleset holds 999 rules that each fail one test and then a single matching rule. The same
// count scales the items reported per iteration.
constexpr std::size_t kRuleCount = 1000;
// One fixed instant is used both to build the input and to evaluate it, so the two agree on "now"
// in every iteration.
const keelstone::contracts::Timestamp kNow =
    keelstone::contracts::Timestamp::from_unix_seconds(1714555800);

// The input the policy gate builds before an export.
PolicyInput gate_input() {
  // Each call draws fresh random identifiers. The actor type is kUser and the action text
  // "export.create", which is action_name(PolicyAction::kCreateExport).
  return PolicyInput::create(
             keelstone::contracts::TenantId::new_id(), keelstone::contracts::WorkspaceId::new_id(),
             keelstone::contracts::Slug::try_from("casewarden").value(), "case",
             keelstone::contracts::ObjectId::new_id().to_string(), PolicyActorType::kUser,
             keelstone::contracts::IdentityId::new_id().redacted(), "export.create", kNow)
      .with_fact("case_sensitivity", "high_risk");
}

// Rules that each fail one different test (action, lower bound, upper bound, actor type), then
// one rule that matches.
PolicyRuleset ruleset_matching_last() {
  PolicyRuleset ruleset = PolicyRuleset::empty();
  ruleset.version = 1;
  // The `i + 1 < kRuleCount` bound yields indices 0 to 998, leaving room for the matching rule as
  // the 1,000th.
  for (std::size_t i = 0; i + 1 < kRuleCount; ++i) {
    PolicyRule rule{.rule_id = "rule-" + std::to_string(i),
                    .rule_name = "rule number " + std::to_string(i),
                    .action = PolicyAction::kCreateExport,
                    .min_sensitivity = std::nullopt,
                    .max_sensitivity = std::nullopt,
                    .actor_type = std::nullopt,
                    .effect = Decision::kDeny};
    // `i % 4` picks the one field that differs from a matching rule. For example, i = 5 gives 1,
    // so "rule-5" gets only the kLegalHold lower bound. The four kinds of failure therefore repeat
    // in turn across the list.
    switch (i % 4) {
      case 0:
        rule.action = PolicyAction::kRevealSourceIdentity;
        break;
      case 1:
        rule.min_sensitivity = Sensitivity::kLegalHold;
        break;
      case 2:
        rule.max_sensitivity = Sensitivity::kSourceSensitive;
        break;
      default:
        rule.actor_type = PolicyActorType::kAdministrator;
        break;
    }
    ruleset.rules.push_back(std::move(rule));
  }
  // This rule matches: its action, its two equal bounds and its actor type equal what `run`
  // evaluates, and it allows.
  ruleset.rules.push_back(PolicyRule{.rule_id = "last",
                                     .rule_name = std::nullopt,
                                     .action = PolicyAction::kCreateExport,
                                     .min_sensitivity = Sensitivity::kHighRisk,
                                     .max_sensitivity = Sensitivity::kHighRisk,
                                     .actor_type = PolicyActorType::kUser,
                                     .effect = Decision::kAllow});
  return ruleset;
}

void run(benchmark::State& state, const PolicyRuleset& ruleset) {
  // The input is built once, outside the timed loop, so identifier generation is not measured.
  const PolicyInput input = gate_input();
  for (auto _ : state) {
    auto decision = casewarden::engine::evaluate(ruleset, input, PolicyAction::kCreateExport,
                                                 Sensitivity::kHighRisk, kNow);
    // A failed evaluation marks the run as errored.
    if (!decision) state.SkipWithError("evaluation failed");
    benchmark::DoNotOptimize(decision);
  }
}

void BM_Evaluate1000RulesMatchingLast(benchmark::State& state) {
  // The ruleset is built before timing starts.
  const PolicyRuleset ruleset = ruleset_matching_last();
  run(state, ruleset);
  // Items count every rule examined: 500 iterations report 500,000 items.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRuleCount));
}
BENCHMARK(BM_Evaluate1000RulesMatchingLast);

// This is the baseline: no rules and no items counter, so only the fixed cost of each evaluation
// is timed.
void BM_EvaluateEmptyRuleset(benchmark::State& state) { run(state, PolicyRuleset::empty()); }
BENCHMARK(BM_EvaluateEmptyRuleset);

}  // namespace
