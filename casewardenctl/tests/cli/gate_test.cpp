// The policy gate, called in process: the decision line it prints, the decision it returns and
// the input it asked about, for rulesets that allow, deny, do not match and fail verification.

#include "casewardenctl/cli/gate.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../store/store_test_support.hpp"
#include "casewarden/contracts/policy.hpp"
#include "casewarden/contracts/sensitivity.hpp"
#include "casewardenctl/store/ruleset.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"
#include "keelstone/json/enumeration.hpp"
#include "keelstone/policy/enums.hpp"
#include "keelstone/policy/input.hpp"

namespace casewardenctl::cli {
namespace {

namespace cc = casewarden::contracts;
namespace kp = keelstone::policy;
using cc::PolicyAction;
using cc::PolicyRule;
using cc::PolicyRuleset;
using cc::Sensitivity;
using kp::Decision;
using kp::PolicyActorType;

// The ruleset is installed under this passphrase, and the gate is asked with it. Any other
// passphrase fails verification, as the last test shows.
constexpr std::string_view kPassphrase = "gate passphrase";
// Separates the bracketed ruleset reference from the explanation in the printed decision line.
constexpr std::string_view kEmDash = "\u2014";

// Appends every write to `text_` and counts it in `writes_`, so a test can check the whole printed
// text and that it came in one write.
class CollectingOutput final : public Output {
 public:
  // Never fails: the empty result is success.
  store::CliResult<void> write(std::string_view text) override {
    text_ += text;
    ++writes_;
    return {};
  }
  std::string text_;
  int writes_ = 0;
};

// Members are built in declaration order, and `ctx` holds `cli` and `out`, so `ctx` must stay
// after them.
struct Gate {
  Cli cli;
  CollectingOutput out;
  Context ctx{cli, out};
};

// Every state gets the same fixed salt. With a ruleset, it is installed under `kPassphrase` and
// the install result is unwrapped. With `std::nullopt` the state has no ruleset, which the second
// test needs.
store::PersistedState state_with(std::optional<PolicyRuleset> ruleset) {
  store::PersistedState state =
      store::testing::state_with_salt(store::testing::bytes_of("gate-test-salt-16"));
  if (ruleset) store::install_ruleset(state, kPassphrase, *ruleset).value();
  return state;
}

// The input the gate must have asked about, rebuilt field by field.
kp::PolicyInput expected_input(const store::PersistedState& state, PolicyAction action,
                               const std::string& resource_type, const std::string& resource_id,
                               Sensitivity sensitivity, const keelstone::contracts::Timestamp& at) {
  // The actor is the first eight characters of the owner id plus an ellipsis. An id beginning
  // "1a2b3c4d-" becomes "1a2b3c4d…".
  const std::string id = state.owner_identity_id.to_string();
  return kp::PolicyInput::create(state.tenant_id, state.workspace_id,
                                 keelstone::contracts::Slug::try_from("casewarden").value(),
                                 resource_type, resource_id, PolicyActorType::kUser,
                                 id.substr(0, 8) + "\u2026", std::string(cc::action_name(action)),
                                 at)
      .with_fact("case_sensitivity", std::string(keelstone::json::json_word(sensitivity)));
}

TEST(AuthoriseByPolicyTest, PrintsAndReturnsTheDecisionOfTheInstalledRuleset) {
  // Fields are positional: id, optional name, action, lower and upper sensitivity bounds, actor
  // type and effect. `std::nullopt` for a bound or the actor leaves that side open, as the "deny
  // for user" and approval rows show.
  const auto rule = [](std::string rule_id, std::optional<std::string> name, PolicyAction action,
                       std::optional<Sensitivity> min, std::optional<Sensitivity> max,
                       std::optional<PolicyActorType> actor, Decision effect) {
    return PolicyRule{std::move(rule_id), std::move(name), action, min, max, actor, effect};
  };
  // The bounds are inclusive at the top: Internal and Confidential are allowed, HighRisk is not
  // applicable.
  const PolicyRule allow_exports =
      rule("allow-export", "Exports up to confidential", PolicyAction::kCreateExport,
           Sensitivity::kLow, Sensitivity::kConfidential, std::nullopt, Decision::kAllow);
  // Has no name, so its explanation shows "(unnamed)".
  const PolicyRule deny_reveals =
      rule("deny-reveal", std::nullopt, PolicyAction::kRevealSourceIdentity,
           Sensitivity::kSourceSensitive, std::nullopt, PolicyActorType::kUser, Decision::kDeny);
  // The gate always asks as a user, so this rule is passed over and the next matching rule in the
  // ruleset decides.
  const PolicyRule admin_only =
      rule("admin-only", "Administrators", PolicyAction::kCreateExport, std::nullopt, std::nullopt,
           PolicyActorType::kAdministrator, Decision::kAllow);
  const PolicyRule approval =
      rule("needs-approval", std::nullopt, PolicyAction::kCreateExport, std::nullopt, std::nullopt,
           std::nullopt, Decision::kRequireApproval);

  struct Row {
    std::string name;
    std::vector<PolicyRule> rules;
    PolicyAction action;
    Sensitivity sensitivity;
    Decision want;
    std::string explanation;  // "{id}" and "{v}" stand for the ruleset's
  };
  const std::vector<Row> rows = {
      {"no rules",
       {},
       PolicyAction::kCreateExport,
       Sensitivity::kConfidential,
       Decision::kNotApplicable,
       "no rule in ruleset {id} v{v} matched action export.create at sensitivity confidential"},
      {"allow within bounds",
       {allow_exports},
       PolicyAction::kCreateExport,
       Sensitivity::kInternal,
       Decision::kAllow,
       "matched rule \"allow-export\" (Exports up to confidential) in ruleset {id} v{v}"},
      {"upper bound inclusive",
       {allow_exports},
       PolicyAction::kCreateExport,
       Sensitivity::kConfidential,
       Decision::kAllow,
       "matched rule \"allow-export\" (Exports up to confidential) in ruleset {id} v{v}"},
      {"above the bounds",
       {allow_exports},
       PolicyAction::kCreateExport,
       Sensitivity::kHighRisk,
       Decision::kNotApplicable,
       "no rule in ruleset {id} v{v} matched action export.create at sensitivity high_risk"},
      {"other action",
       {allow_exports},
       PolicyAction::kRevealSourceIdentity,
       Sensitivity::kLow,
       Decision::kNotApplicable,
       "no rule in ruleset {id} v{v} matched action source.reveal_identity at sensitivity low"},
      {"deny for user",
       {allow_exports, deny_reveals},
       PolicyAction::kRevealSourceIdentity,
       Sensitivity::kSourceSensitive,
       Decision::kDeny,
       "matched rule \"deny-reveal\" (unnamed) in ruleset {id} v{v}"},
      {"administrator rule never matches",
       {admin_only, approval},
       PolicyAction::kCreateExport,
       Sensitivity::kLegalHold,
       Decision::kRequireApproval,
       "matched rule \"needs-approval\" (unnamed) in ruleset {id} v{v}"},
  };
  // Each row's ruleset gets the next version, 1 to 7, so a stale version in the output would not
  // match.
  std::uint64_t version = 1;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const PolicyRuleset ruleset{keelstone::contracts::PolicyId::new_id(), version++, row.rules};
    const store::PersistedState state = state_with(ruleset);
    const std::string resource = keelstone::contracts::PolicyId::new_id().to_string();
    // A fresh `Gate` per row, so the collected text and write count start empty.
    Gate gate;
    // The resource type chosen here must match the one passed to `expected_input` below, or the
    // hash differs.
    const auto decision = authorise_by_policy(
        gate.ctx, state, kPassphrase, row.action,
        row.action == PolicyAction::kCreateExport ? "export" : "source", resource, row.sensitivity);
    // An `ASSERT` inside the loop ends the whole test, so later rows do not run after a failure.
    ASSERT_TRUE(decision) << decision.error();
    const std::string rid = ruleset.ruleset_id.to_string();
    const std::string v = std::to_string(ruleset.version);
    std::string explanation = row.explanation;
    // Only the first occurrence of each placeholder is replaced, and each template has exactly one
    // of each. A template without one makes `find` return npos, and `replace` then throws
    // `std::out_of_range`.
    explanation.replace(explanation.find("{id}"), 4, rid);
    explanation.replace(explanation.find("{v}"), 3, v);
    EXPECT_EQ(decision->decision, row.want);
    EXPECT_EQ(decision->policy_id, ruleset.ruleset_id);
    EXPECT_EQ(decision->explanation, explanation);
    // Expected format: "policy decision: NotApplicable (ruleset <id> v1) — no rule in ruleset <id>
    // v1 matched …", ending in a newline.
    EXPECT_EQ(gate.out.text_,
              "policy decision: " + std::string(keelstone::json::display_name(row.want)) +
                  " (ruleset " + rid + " v" + v + ") " + std::string(kEmDash) + " " + explanation +
                  "\n");
    // The line must not be assembled from several writes.
    EXPECT_EQ(gate.out.writes_, 1);
    // The decision answers exactly the input described: owner as user, one fact, the
    // request time equal to the evaluation time.
    const auto input = expected_input(
        state, row.action, row.action == PolicyAction::kCreateExport ? "export" : "source",
        resource, row.sensitivity, decision->evaluated_at);
    // Comparing hashes checks every field of the input at once. The gate's evaluation time is
    // reused as the request time, so any drift between them changes the hash.
    EXPECT_EQ(decision->input_hash, input.input_hash().value());
  }
}

// With no ruleset installed there is nothing to verify, so even a wrong passphrase gets a
// decision, reported as NotApplicable at version 0.
TEST(AuthoriseByPolicyTest, WithoutARulesetEveryPassphraseGetsNotApplicableVersionZero) {
  const store::PersistedState state = state_with(std::nullopt);
  std::vector<std::string> ids;
  for (const std::string_view passphrase : {kPassphrase, std::string_view("wrong")}) {
    Gate gate;
    const auto decision =
        authorise_by_policy(gate.ctx, state, passphrase, PolicyAction::kCreateExport, "export",
                            "c0ffee00-0000-4000-8000-000000000001", Sensitivity::kSourceSensitive);
    ASSERT_TRUE(decision) << decision.error();
    const std::string rid = decision->policy_id.to_string();
    ids.push_back(rid);
    EXPECT_EQ(gate.out.text_, "policy decision: NotApplicable (ruleset " + rid + " v0) " +
                                  std::string(kEmDash) + " no rule in ruleset " + rid +
                                  " v0 matched action export.create at sensitivity "
                                  "source_sensitive\n");
  }
  // Each call reports a different ruleset id, so none is reused between calls.
  EXPECT_NE(ids[0], ids[1]);
}

TEST(AuthoriseByPolicyTest, AnUnverifiableRulesetIsAnErrorAndPrintsNothing) {
  // Version 3 with no rules; only verification matters in this test.
  const PolicyRuleset ruleset{keelstone::contracts::PolicyId::new_id(), 3, {}};
  store::PersistedState tampered = state_with(ruleset);
  // Guards the `->` below, which would be undefined on an empty optional.
  ASSERT_TRUE(tampered.policy_ruleset.has_value());
  tampered.policy_ruleset->payload.version = 4;  // the signed payload no longer matches

  struct Row {
    std::string name;
    store::PersistedState state;
    std::string_view passphrase;
  };
  // One state is untampered but asked with the wrong passphrase; the other is tampered but asked
  // with the right one. Both must fail with the same message.
  const std::vector<Row> rows = {
      {"wrong passphrase", state_with(ruleset), "wrong"},
      {"altered envelope", tampered, kPassphrase},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Gate gate;
    const auto decision =
        authorise_by_policy(gate.ctx, row.state, row.passphrase, PolicyAction::kCreateExport,
                            "export", "c0ffee00-0000-4000-8000-000000000001", Sensitivity::kLow);
    ASSERT_FALSE(decision);
    EXPECT_EQ(decision.error().message(), store::kRulesetVerificationMessage);
    // Nothing is printed when verification fails, so no partial decision line reaches the output.
    EXPECT_EQ(gate.out.text_, "");
  }
}

}  // namespace
}  // namespace casewardenctl::cli
