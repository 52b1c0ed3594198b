/*
 * Checks a policy ruleset's rules and words the reasons it refuses them. validate walks the rules
 * in index order and stops at the first fault, so a ruleset with several faults reports only the
 * earliest. message turns each refusal into one sentence and names levels by their JSON words.
 */
#include "casewarden/contracts/policy.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/contracts/text.hpp"

namespace casewarden::contracts {

using keelstone::contracts::debug_quote;

std::string PolicyRulesetError::message() const {
  struct Visitor {
    std::string operator()(const EmptyRuleId& e) const {
      return "rule at index " + std::to_string(e.index) + " has an empty rule_id";
    }
    std::string operator()(const DuplicateRuleId& e) const {
      return "duplicate rule_id " + debug_quote(e.rule_id) +
             " \u2014 rule ids must be unique within a ruleset";
    }
    std::string operator()(const InvertedRange& e) const {
      return "rule " + debug_quote(e.rule_id) + " has min_sensitivity " +
             std::string(keelstone::json::json_word(e.min)) + " above its own max_sensitivity " +
             std::string(keelstone::json::json_word(e.max)) + ", so it could never match anything";
    }
  };
  // Each refusal alternative has its own overload in Visitor, so adding an alternative without a
  // matching overload fails to compile.
  return std::visit(Visitor{}, value());
}

PolicyRuleset PolicyRuleset::empty() {
  // Each call draws a fresh policy identifier. With no rules, the result always passes validate.
  return PolicyRuleset{keelstone::contracts::PolicyId::new_id(), 0, {}};
}

std::expected<void, PolicyRulesetError> PolicyRuleset::validate() const {
  // Views into `rules`, which outlive the walk.
  std::unordered_set<std::string_view> seen;
  seen.reserve(rules.size());
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const PolicyRule& rule = rules[i];
    // A rule_id of only white space counts as empty. The reported index is the rule's place in
    // `rules`, counting from 0.
    if (keelstone::contracts::trim_unicode_white_space(rule.rule_id).empty()) {
      return std::unexpected(PolicyRulesetError::EmptyRuleId{i});
    }
    // Ids are compared exactly, so ids that differ only in case or in surrounding white space are
    // distinct. This check runs before the range check, so a repeated id that also has an inverted
    // range is reported as a duplicate.
    if (!seen.insert(rule.rule_id).second) {
      return std::unexpected(PolicyRulesetError::DuplicateRuleId{rule.rule_id});
    }
    // A range open at either end is never inverted, and equal bounds pass. For example,
    // confidential to confidential is accepted, while high_risk to low is refused.
    if (rule.min_sensitivity && rule.max_sensitivity &&
        *rule.min_sensitivity > *rule.max_sensitivity) {
      return std::unexpected(PolicyRulesetError::InvertedRange{rule.rule_id, *rule.min_sensitivity,
                                                               *rule.max_sensitivity});
    }
  }
  return {};
}

}  // namespace casewarden::contracts
