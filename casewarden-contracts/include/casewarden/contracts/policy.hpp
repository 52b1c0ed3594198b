#pragma once

// Policy rules and rulesets: the ordered rules, installed by the workspace owner, that allow or
// refuse the two protected actions. The evaluation itself is the engine's (engine/policy.hpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "casewarden/contracts/sensitivity.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/error/variant_error.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/enums.hpp"

namespace casewarden::contracts {

// The protected actions.
enum class PolicyAction : std::uint8_t {
  kRevealSourceIdentity,
  kCreateExport,
};

// JSON words, in declaration order; reading matches them exactly, case included, as a string or
// as {"create_export": null}.
constexpr std::array<std::string_view, 2> json_words(PolicyAction /*unused*/) {
  return {"reveal_source_identity", "create_export"};
}

// The display text of an action, "source.reveal_identity" or "export.create": what a policy
// input's `action` holds, what explanations name and what the front end prints. It is neither
// the JSON word nor the display name.
[[nodiscard]] constexpr std::string_view action_name(PolicyAction action) {
  constexpr std::array<std::string_view, 2> kNames = {"source.reveal_identity", "export.create"};
  return kNames[static_cast<std::size_t>(action)];
}

// One rule. It speaks about one action and applies to a case sensitivity between its bounds
// (both inclusive; an absent bound does not limit) and, when `actor_type` is set, to that actor
// type only. When it applies, it gives `effect`.
struct PolicyRule {
  std::string rule_id;  // unique within its ruleset
  std::optional<std::string> rule_name;
  PolicyAction action;
  std::optional<Sensitivity> min_sensitivity;
  std::optional<Sensitivity> max_sensitivity;
  std::optional<keelstone::policy::PolicyActorType> actor_type;
  keelstone::policy::Decision effect;

  friend bool operator==(const PolicyRule&, const PolicyRule&) = default;

  // Written with `rule_name`, the bounds and `actor_type` left out when absent; read from an
  // object (those four missing or null are absent) or from an array of exactly seven values.
  static constexpr std::string_view kJsonName = "PolicyRule";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{json::required("rule_id", &PolicyRule::rule_id),
                      json::optional("rule_name", &PolicyRule::rule_name),
                      json::required("action", &PolicyRule::action),
                      json::optional("min_sensitivity", &PolicyRule::min_sensitivity),
                      json::optional("max_sensitivity", &PolicyRule::max_sensitivity),
                      json::optional("actor_type", &PolicyRule::actor_type),
                      json::required("effect", &PolicyRule::effect)};
  }
};

// The alternatives of PolicyRulesetError, named through it.
namespace policy_ruleset_error {
// A rule identifier that is nothing but white space; `index` counts rules from 0.
struct EmptyRuleId {
  std::uint64_t index;
  friend bool operator==(const EmptyRuleId&, const EmptyRuleId&) = default;
};
// A rule identifier given, exactly as written, by an earlier rule too.
struct DuplicateRuleId {
  std::string rule_id;
  friend bool operator==(const DuplicateRuleId&, const DuplicateRuleId&) = default;
};
// A rule whose lower bound lies above its upper bound.
struct InvertedRange {
  std::string rule_id;
  Sensitivity min;
  Sensitivity max;
  friend bool operator==(const InvertedRange&, const InvertedRange&) = default;
};
}  // namespace policy_ruleset_error

// The first problem PolicyRuleset::validate finds.
class PolicyRulesetError
    : public keelstone::error::VariantError<PolicyRulesetError, policy_ruleset_error::EmptyRuleId,
                                            policy_ruleset_error::DuplicateRuleId,
                                            policy_ruleset_error::InvertedRange> {
 public:
  using EmptyRuleId = policy_ruleset_error::EmptyRuleId;
  using DuplicateRuleId = policy_ruleset_error::DuplicateRuleId;
  using InvertedRange = policy_ruleset_error::InvertedRange;

  using VariantError::VariantError;

  // The finding in one line; rule identifiers in quoted debug form, levels as their words:
  //   rule at index 2 has an empty rule_id
  //   duplicate rule_id "r-1" — rule ids must be unique within a ruleset
  //   rule "r-1" has min_sensitivity high_risk above its own max_sensitivity low, so it could
  //   never match anything
  [[nodiscard]] std::string message() const;
};

// An ordered list of rules, identified by `ruleset_id` and the author's `version`; both are
// carried into every decision made with it.
struct PolicyRuleset {
  keelstone::contracts::PolicyId ruleset_id;
  std::uint64_t version;
  std::vector<PolicyRule> rules;  // in evaluation order

  // A ruleset with a fresh random identifier, version 0 and no rules: every evaluation against
  // it is not applicable.
  [[nodiscard]] static PolicyRuleset empty();

  // Walks the rules in order and returns the first finding: an identifier that is blank once
  // Unicode White_Space is trimmed from both ends, then an identifier (untrimmed, case-sensitive)
  // already used by an earlier rule, then a minimum bound above the maximum. Nothing else is
  // examined; a ruleset without rules is valid.
  [[nodiscard]] std::expected<void, PolicyRulesetError> validate() const;

  friend bool operator==(const PolicyRuleset&, const PolicyRuleset&) = default;

  // Written with all three keys, `rules` as an array even when empty; read from an object
  // (`rules` missing is no rules, null refused) or from an array of two or three values.
  static constexpr std::string_view kJsonName = "PolicyRuleset";
  static constexpr auto json_fields() {
    namespace json = keelstone::json;
    return std::tuple{json::required("ruleset_id", &PolicyRuleset::ruleset_id),
                      json::required("version", &PolicyRuleset::version),
                      json::defaulted_written("rules", &PolicyRuleset::rules)};
  }
};

}  // namespace casewarden::contracts
