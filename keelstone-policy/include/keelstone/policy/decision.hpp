#pragma once

// The answer of a policy evaluation, as the engine builds it and an export package carries it.
//
// JSON: an object with the keys in declaration order; `rule_name`, `expires_at` and
// `metadata_encrypted` are left out when absent and `matched_rules` when empty, never written as
// null or []. The canonical form has exactly the same keys. Reading accepts the object form (keys
// in any order, unknown keys skipped, a key given twice refused, the optional fields absent when
// missing or null, `matched_rules` empty when missing and refused when null) and the array form
// (a PolicyDecision of 9 to 11 elements, its `matched_rules` element an array; a MatchedRule of
// exactly 3, an absent `rule_name` given as null).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/json/json.hpp"
#include "keelstone/policy/enums.hpp"

namespace keelstone::policy {

// One rule that produced a decision.
struct MatchedRule {
  std::string rule_id;
  std::optional<std::string> rule_name;
  Decision effect;

  friend bool operator==(const MatchedRule&, const MatchedRule&) = default;

  static constexpr std::string_view kJsonName = "MatchedRule";
  static constexpr auto json_fields() {
    return std::tuple{json::required("rule_id", &MatchedRule::rule_id),
                      json::optional("rule_name", &MatchedRule::rule_name),
                      json::required("effect", &MatchedRule::effect)};
  }
};

// The decision on one policy input. The engine never sets `expires_at` or `metadata_encrypted`;
// a decision read from an export package may carry them, and they are then part of its canonical
// form. The decision and the ruleset are identified by the core DecisionId and PolicyId types.
struct PolicyDecision {
  contracts::DecisionId decision_id;
  contracts::PolicyId policy_id;  // the ruleset evaluated
  std::uint64_t policy_version;
  Decision decision;
  PolicySeverity severity;
  std::vector<MatchedRule> matched_rules;
  std::string explanation;
  crypto::ContentHash input_hash;  // PolicyInput::input_hash of the input answered
  contracts::Timestamp evaluated_at;
  std::optional<contracts::Timestamp> expires_at;
  std::optional<std::vector<std::uint8_t>> metadata_encrypted;

  // Returns the decision with `matched_rules` replaced by `rules` (the old list is discarded).
  // Cannot fail.
  [[nodiscard]] PolicyDecision with_matched_rules(std::vector<MatchedRule> rules) &&;
  [[nodiscard]] PolicyDecision with_matched_rules(std::vector<MatchedRule> rules) const&;

  static constexpr std::string_view kJsonName = "PolicyDecision";
  static constexpr auto json_fields() {
    return std::tuple{json::required("decision_id", &PolicyDecision::decision_id),
                      json::required("policy_id", &PolicyDecision::policy_id),
                      json::required("policy_version", &PolicyDecision::policy_version),
                      json::required("decision", &PolicyDecision::decision),
                      json::required("severity", &PolicyDecision::severity),
                      json::defaulted("matched_rules", &PolicyDecision::matched_rules),
                      json::required("explanation", &PolicyDecision::explanation),
                      json::required("input_hash", &PolicyDecision::input_hash),
                      json::required("evaluated_at", &PolicyDecision::evaluated_at),
                      json::optional("expires_at", &PolicyDecision::expires_at),
                      json::optional("metadata_encrypted", &PolicyDecision::metadata_encrypted)};
  }
};

}  // namespace keelstone::policy
