/*
 * Gives PolicyDecision a chainable way to replace its matched-rule list: the rvalue overload moves
 * the new list in, and the const one copies first.
 */
#include "keelstone/policy/decision.hpp"

#include <utility>

namespace keelstone::policy {

PolicyDecision PolicyDecision::with_matched_rules(std::vector<MatchedRule> rules) && {
  matched_rules = std::move(rules);
  return std::move(*this);
}

PolicyDecision PolicyDecision::with_matched_rules(std::vector<MatchedRule> rules) const& {
  PolicyDecision copy = *this;
  return std::move(copy).with_matched_rules(std::move(rules));
}

}  // namespace keelstone::policy
