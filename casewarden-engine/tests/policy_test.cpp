/*
 * Tests evaluate, which turns a ruleset, a PolicyInput, a requested action and a case sensitivity
 * into a PolicyDecision. Rules are scanned in order, and the first rule whose action, inclusive
 * sensitivity bounds and optional actor type all fit decides, even if a later rule is narrower.
 * The input's own action text and facts play no part in matching. With no match the result is
 * NotApplicable, with an explanation naming the ruleset, its version, the action and the
 * sensitivity. A match quotes the escaped rule id and its name or "(unnamed)". Severity is Medium
 * only for Deny and Fail, every decision gets a new id, and an input that cannot be canonically
 * hashed yields a Core error.
 */
#include "casewarden/engine/policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"

namespace casewarden::engine {
namespace {

using contracts::PolicyAction;
using contracts::PolicyRule;
using contracts::PolicyRuleset;
using contracts::Sensitivity;
using keelstone::contracts::Timestamp;
using keelstone::policy::Decision;
using keelstone::policy::MatchedRule;
using keelstone::policy::PolicyActorType;
using keelstone::policy::PolicyDecision;
using keelstone::policy::PolicyInput;
using keelstone::policy::PolicySeverity;

// Every Sensitivity enumerator. The expected lists in the bounds test imply the order low,
// internal, confidential, source_sensitive, high_risk, legal_hold.
constexpr auto kAllSensitivities = keelstone::json::enum_values<Sensitivity>();

const Timestamp kNow = Timestamp::from_unix_seconds(1'714'555'800);
// Fixed so that expected explanations, which embed the ruleset id, can be spelled out in full.
constexpr char kRulesetId[] = "0b6f7c9e-1d2a-4c3b-8e5f-6a7b8c9d0e1f";

// A new tenant and workspace on each call. The case_sensitivity fact is always "confidential", yet
// evaluate takes its sensitivity as a separate argument.
PolicyInput input(PolicyActorType actor = PolicyActorType::kUser,
                  std::string action = "export.create") {
  return PolicyInput::create(keelstone::contracts::TenantId::new_id(),
                             keelstone::contracts::WorkspaceId::new_id(),
                             *keelstone::contracts::Slug::try_from("casewarden"), "case",
                             "c0000000-0000-4000-8000-000000000001", actor, "1a2b3c4d\u2026",
                             std::move(action), kNow)
      .with_fact("case_sensitivity", "confidential");
}

// Defaults give an unnamed export rule with no sensitivity bounds and no actor restriction, so it
// matches any export request.
PolicyRule rule(std::string id, Decision effect, PolicyAction action = PolicyAction::kCreateExport,
                std::optional<Sensitivity> min = std::nullopt,
                std::optional<Sensitivity> max = std::nullopt) {
  return PolicyRule{.rule_id = std::move(id),
                    .rule_name = std::nullopt,
                    .action = action,
                    .min_sensitivity = min,
                    .max_sensitivity = max,
                    .actor_type = std::nullopt,
                    .effect = effect};
}

// The default version 7 is what explanations show as "v7".
PolicyRuleset ruleset(std::vector<PolicyRule> rules, std::uint64_t version = 7) {
  return PolicyRuleset{*keelstone::contracts::PolicyId::parse(kRulesetId), version,
                       std::move(rules)};
}

// Fails the test non-fatally when evaluate returns an error, and always evaluates at kNow.
PolicyDecision evaluated(const PolicyRuleset& rules, Sensitivity sensitivity,
                         PolicyAction action = PolicyAction::kCreateExport,
                         const PolicyInput& in = input()) {
  auto decision = evaluate(rules, in, action, sensitivity, kNow);
  EXPECT_TRUE(decision.has_value()) << decision.error();
  return std::move(decision).value();
}

TEST(EvaluateTest, EmptyRulesetIsNotApplicableAndExplainsWhatWasAsked) {
  const PolicyRuleset empty = PolicyRuleset::empty();
  const PolicyInput in = input();
  const PolicyDecision d =
      evaluated(empty, Sensitivity::kConfidential, PolicyAction::kCreateExport, in);
  EXPECT_EQ(d.decision, Decision::kNotApplicable);
  EXPECT_EQ(d.severity, PolicySeverity::kInfo);
  EXPECT_TRUE(d.matched_rules.empty());
  // An empty ruleset reports version 0; the action and sensitivity appear as their JSON words.
  EXPECT_EQ(d.explanation, "no rule in ruleset " + empty.ruleset_id.to_string() +
                               " v0 matched action export.create at sensitivity confidential");
  EXPECT_EQ(d.policy_id, empty.ruleset_id);
  EXPECT_EQ(d.policy_version, 0U);
  // The decision carries the input's own hash, computed from the same PolicyInput object that was
  // passed in.
  EXPECT_EQ(d.input_hash, *in.input_hash());
  EXPECT_EQ(d.evaluated_at, kNow);
  EXPECT_FALSE(d.expires_at.has_value());
  EXPECT_FALSE(d.metadata_encrypted.has_value());
}

TEST(EvaluateTest, RulesForAnotherActionDoNotMatch) {
  struct Case {
    PolicyAction asked;
    std::vector<PolicyRule> rules;
    std::string explanation;
  };
  // Each case asks for the action its single rule does not name, so the ruleset has no match. The
  // explanation shows "export.create" and "source.reveal_identity" as the action words.
  const Case kCases[] = {
      {PolicyAction::kCreateExport,
       {rule("reveal", Decision::kAllow, PolicyAction::kRevealSourceIdentity)},
       std::string("no rule in ruleset ") + kRulesetId +
           " v7 matched action export.create at sensitivity high_risk"},
      {PolicyAction::kRevealSourceIdentity,
       {rule("export", Decision::kAllow)},
       std::string("no rule in ruleset ") + kRulesetId +
           " v7 matched action source.reveal_identity at sensitivity high_risk"},
  };
  for (const Case& c : kCases) {
    const PolicyDecision d = evaluated(ruleset(c.rules), Sensitivity::kHighRisk, c.asked);
    EXPECT_EQ(d.decision, Decision::kNotApplicable);
    EXPECT_TRUE(d.matched_rules.empty());
    EXPECT_EQ(d.explanation, c.explanation);
  }
}

TEST(EvaluateTest, TheFirstMatchingRuleDecidesEvenIfALaterOneIsMoreSpecific) {
  PolicyRule broad = rule("broad", Decision::kDeny);
  broad.rule_name = "deny every export";
  PolicyRule specific = rule("specific", Decision::kAllow, PolicyAction::kCreateExport,
                             Sensitivity::kLow, Sensitivity::kLow);
  specific.actor_type = PolicyActorType::kUser;
  // The reveal rule comes first and is skipped for its action. broad then matches, so specific,
  // which also fits kLow and the user actor, is never reached.
  const PolicyRuleset rules = ruleset(
      {rule("other", Decision::kAllow, PolicyAction::kRevealSourceIdentity), broad, specific});
  const PolicyDecision d = evaluated(rules, Sensitivity::kLow);
  EXPECT_EQ(d.decision, Decision::kDeny);
  // Deny carries Medium severity. The matched rule records its id, its name and the effect that
  // decided.
  EXPECT_EQ(d.severity, PolicySeverity::kMedium);
  EXPECT_EQ(d.matched_rules,
            (std::vector<MatchedRule>{{"broad", "deny every export", Decision::kDeny}}));
  EXPECT_EQ(d.explanation, std::string("matched rule \"broad\" (deny every export) in ruleset ") +
                               kRulesetId + " v7");
  EXPECT_EQ(d.policy_version, 7U);

  // Without the broad rule the specific one answers.
  const PolicyDecision second = evaluated(ruleset({specific, broad}), Sensitivity::kLow);
  EXPECT_EQ(second.decision, Decision::kAllow);
  EXPECT_EQ(second.matched_rules[0].rule_id, "specific");
}

TEST(EvaluateTest, SensitivityBoundsAreInclusive) {
  struct Case {
    std::string name;
    std::optional<Sensitivity> min;
    std::optional<Sensitivity> max;
    std::vector<Sensitivity> matching;
  };
  // Both bounds are inclusive, and a missing bound is open on that side. An inverted pair such as
  // min high_risk with max low matches nothing, because no sensitivity can be at least one and at
  // most the other.
  const Case kCases[] = {
      {"internal to high_risk",
       Sensitivity::kInternal,
       Sensitivity::kHighRisk,
       {Sensitivity::kInternal, Sensitivity::kConfidential, Sensitivity::kSourceSensitive,
        Sensitivity::kHighRisk}},
      {"exactly confidential",
       Sensitivity::kConfidential,
       Sensitivity::kConfidential,
       {Sensitivity::kConfidential}},
      {"from source_sensitive up",
       Sensitivity::kSourceSensitive,
       std::nullopt,
       {Sensitivity::kSourceSensitive, Sensitivity::kHighRisk, Sensitivity::kLegalHold}},
      {"up to internal",
       std::nullopt,
       Sensitivity::kInternal,
       {Sensitivity::kLow, Sensitivity::kInternal}},
      {"unbounded",
       std::nullopt,
       std::nullopt,
       {kAllSensitivities.begin(), kAllSensitivities.end()}},
      {"inverted never matches", Sensitivity::kHighRisk, Sensitivity::kLow, {}},
  };
  for (const Case& c : kCases) {
    const PolicyRuleset rules =
        ruleset({rule("r", Decision::kAllow, PolicyAction::kCreateExport, c.min, c.max)});
    // Every sensitivity is evaluated, so a case fails if its rule matches outside its list as well
    // as if it misses inside it.
    for (const Sensitivity s : kAllSensitivities) {
      const bool expected = std::find(c.matching.begin(), c.matching.end(), s) != c.matching.end();
      const Decision got = evaluated(rules, s).decision;
      EXPECT_EQ(got, expected ? Decision::kAllow : Decision::kNotApplicable)
          << c.name << " at " << keelstone::json::json_word(s);
    }
  }
}

TEST(EvaluateTest, ActorTypeMustMatchWhenTheRuleNamesOne) {
  struct Case {
    std::optional<PolicyActorType> rule_actor;
    PolicyActorType input_actor;
    bool matches;
  };
  // A rule naming an actor matches only that exact actor type. Administrator does not cover user,
  // nor user cover administrator, and a rule with no actor accepts any type, including a
  // federation peer.
  const Case kCases[] = {
      {PolicyActorType::kAdministrator, PolicyActorType::kUser, false},
      {PolicyActorType::kUser, PolicyActorType::kUser, true},
      {PolicyActorType::kUser, PolicyActorType::kAdministrator, false},
      {std::nullopt, PolicyActorType::kFederationPeer, true},
  };
  for (const Case& c : kCases) {
    PolicyRule r = rule("r", Decision::kAllow);
    r.actor_type = c.rule_actor;
    const PolicyDecision d = evaluated(ruleset({r}), Sensitivity::kLow, PolicyAction::kCreateExport,
                                       input(c.input_actor));
    EXPECT_EQ(d.decision, c.matches ? Decision::kAllow : Decision::kNotApplicable)
        << static_cast<int>(c.input_actor);
  }
}

TEST(EvaluateTest, TheInputsOwnActionTextAndFactsPlayNoPart) {
  const PolicyRuleset rules = ruleset({rule("r", Decision::kWarn)});
  // The input claims the reveal action and a legal_hold fact, yet the rule for the export action
  // at kLow still matches, returning Warn. Only the action and sensitivity arguments count.
  const PolicyInput odd = input(PolicyActorType::kUser, "source.reveal_identity")
                              .with_fact("case_sensitivity", "legal_hold");
  EXPECT_EQ(evaluated(rules, Sensitivity::kLow, PolicyAction::kCreateExport, odd).decision,
            Decision::kWarn);
}

TEST(EvaluateTest, SeverityIsMediumOnlyForDenyAndFail) {
  struct Case {
    Decision effect;
    PolicySeverity severity;
  };
  // Only Deny and Fail map to Medium; every other effect in the list, including Unknown, is Info.
  const Case kCases[] = {
      {Decision::kAllow, PolicySeverity::kInfo},
      {Decision::kDeny, PolicySeverity::kMedium},
      {Decision::kWarn, PolicySeverity::kInfo},
      {Decision::kRequireApproval, PolicySeverity::kInfo},
      {Decision::kRequireReauthentication, PolicySeverity::kInfo},
      {Decision::kRequireException, PolicySeverity::kInfo},
      {Decision::kPass, PolicySeverity::kInfo},
      {Decision::kFail, PolicySeverity::kMedium},
      {Decision::kNotApplicable, PolicySeverity::kInfo},
      {Decision::kUnknown, PolicySeverity::kInfo},
  };
  for (const Case& c : kCases) {
    const PolicyDecision d = evaluated(ruleset({rule("r", c.effect)}), Sensitivity::kInternal);
    EXPECT_EQ(d.decision, c.effect) << keelstone::json::display_name(c.effect);
    EXPECT_EQ(d.severity, c.severity) << keelstone::json::display_name(c.effect);
    // A rule whose effect is not_applicable still counts as matched.
    EXPECT_EQ(d.matched_rules.size(), 1U) << keelstone::json::display_name(c.effect);
  }
}

TEST(EvaluateTest, ExplainsAMatchWithTheQuotedRuleIdAndItsNameOrUnnamed) {
  struct Case {
    std::string rule_id;
    std::optional<std::string> rule_name;
    std::string explanation;
  };
  const std::string tail = std::string(" in ruleset ") + kRulesetId + " v7";
  const Case kCases[] = {
      {"r-1", std::nullopt, "matched rule \"r-1\" (unnamed)" + tail},
      {"r-1", "exports need approval", "matched rule \"r-1\" (exports need approval)" + tail},
      {"say \"no\"", std::nullopt, "matched rule \"say \\\"no\\\"\" (unnamed)" + tail},
      {"tab\there", "name \"as is\"", "matched rule \"tab\\there\" (name \"as is\")" + tail},
      {"e\u0301", std::nullopt, "matched rule \"e\\u{301}\" (unnamed)" + tail},
  };
  for (const Case& c : kCases) {
    PolicyRule r = rule(c.rule_id, Decision::kAllow);
    r.rule_name = c.rule_name;
    const PolicyDecision d = evaluated(ruleset({r}), Sensitivity::kLow);
    EXPECT_EQ(d.explanation, c.explanation);
    EXPECT_EQ(d.matched_rules,
              (std::vector<MatchedRule>{{c.rule_id, c.rule_name, Decision::kAllow}}));
  }
}

TEST(EvaluateTest, EveryDecisionHasAFreshIdentifier) {
  const PolicyRuleset rules = ruleset({rule("r", Decision::kAllow)});
  // Two evaluations of the same ruleset and input still get different decision ids.
  EXPECT_NE(evaluated(rules, Sensitivity::kLow).decision_id,
            evaluated(rules, Sensitivity::kLow).decision_id);
}

TEST(EvaluateTest, FailsWithTheCoreErrorWhenTheInputCannotBeHashed) {
  // Two fact keys that are equal once the accented letter is composed.
  const PolicyInput in = input().with_fact("caf\u00e9", "1").with_fact("cafe\u0301", "2");
  // Hashing the input fails before any rule is consulted, so even a ruleset with a matching Allow
  // rule yields the error. The message names the key as it was first given.
  const auto d = evaluate(ruleset({rule("r", Decision::kAllow)}), in, PolicyAction::kCreateExport,
                          Sensitivity::kLow, kNow);
  ASSERT_FALSE(d.has_value());
  EXPECT_TRUE(d.error().is<EngineError::Core>());
  EXPECT_EQ(d.error().message(),
            "canonical serialization failed: duplicate object key \"caf\u00e9\" after Unicode "
            "normalisation");
}

}  // namespace
}  // namespace casewarden::engine
