/*
 * Tests policy actions, rules and rulesets. It checks each action's JSON word against its separate
 * action name, that only present optional rule keys are written, and the object, array and
 * single-key object forms accepted when reading. It also checks the key order of a ruleset's
 * canonical bytes, the exact read errors with their columns, and which finding `validate()`
 * reports first. The last test shows `PolicyRulesetError` values compare by kind and fields. All
 * rulesets use one fixed identifier and version 3 unless built by `empty()`.
 */
#include "casewarden/contracts/policy.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "keelstone/crypto/canonical.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::contracts {
namespace {

using keelstone::contracts::PolicyId;
using keelstone::policy::Decision;
using keelstone::policy::PolicyActorType;

constexpr char kRulesetId[] = "0b6f7c9e-1d2a-4c3b-8e5f-6a7b8c9d0e1f";

// A create-export rule that allows, with optional sensitivity bounds and no name or actor type;
// tests change single fields from this base.
PolicyRule rule(std::string id, std::optional<Sensitivity> min = std::nullopt,
                std::optional<Sensitivity> max = std::nullopt) {
  return PolicyRule{.rule_id = std::move(id),
                    .rule_name = std::nullopt,
                    .action = PolicyAction::kCreateExport,
                    .min_sensitivity = min,
                    .max_sensitivity = max,
                    .actor_type = std::nullopt,
                    .effect = Decision::kAllow};
}

// Wraps rules in a ruleset with the fixed identifier and version 3. The identifier is dereferenced
// unchecked, so `kRulesetId` must stay a valid UUID.
PolicyRuleset ruleset(std::vector<PolicyRule> rules) {
  return PolicyRuleset{*PolicyId::parse(kRulesetId), 3, std::move(rules)};
}

// Turns canonical bytes into a string so they can be compared with expected JSON text.
std::string text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The JSON word and the dotted action name are different texts. Reading accepts the word either as
// a bare string or as a single-key object whose value is null.
TEST(PolicyActionTest, HasItsJsonWordAndActionName) {
  struct Case {
    PolicyAction action;
    std::string word;
    std::string name;
  };
  const Case kCases[] = {
      {PolicyAction::kRevealSourceIdentity, "reveal_source_identity", "source.reveal_identity"},
      {PolicyAction::kCreateExport, "create_export", "export.create"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(action_name(c.action), c.name);
    EXPECT_EQ(keelstone::json::to_json(c.action), "\"" + c.word + "\"");
    EXPECT_EQ(keelstone::json::from_json<PolicyAction>("\"" + c.word + "\""), c.action);
    EXPECT_EQ(keelstone::json::from_json<PolicyAction>("{\"" + c.word + "\": null}"), c.action);
  }
}

// Only the exact snake_case word is read. The dotted action name and other spellings are refused,
// and the message lists both variants joined by "or".
TEST(PolicyActionTest, RefusesTheActionNameAndOtherSpellings) {
  for (const std::string word :
       {"export.create", "CreateExport", "create-export", "Create_Export"}) {
    const auto read = keelstone::json::from_json<PolicyAction>("\"" + word + "\"");
    ASSERT_FALSE(read.has_value()) << word;
    EXPECT_EQ(read.error().message,
              "unknown variant `" + word +
                  "`, expected `reveal_source_identity` or `create_export` at line 1 column 1");
  }
}

// With every option set, keys are written in field order. With none set, only `rule_id`, `action`
// and `effect` appear, so absent options are left out, not written as null.
TEST(PolicyRuleTest, WritesOnlyTheOptionalKeysThatArePresent) {
  PolicyRule full = rule("r-1", Sensitivity::kInternal, Sensitivity::kHighRisk);
  full.rule_name = "exports of sensitive cases";
  full.actor_type = PolicyActorType::kFederationPeer;
  full.effect = Decision::kRequireApproval;
  EXPECT_EQ(keelstone::json::to_json(full),
            R"({"rule_id":"r-1","rule_name":"exports of sensitive cases","action":"create_export",)"
            R"("min_sensitivity":"internal","max_sensitivity":"high_risk",)"
            R"("actor_type":"federation_peer","effect":"require_approval"})");
  EXPECT_EQ(keelstone::json::to_json(rule("r-2")),
            R"({"rule_id":"r-2","action":"create_export","effect":"allow"})");
}

// Reading ignores key order, skips unknown keys, and treats null optional keys as absent. An empty
// `rule_name` stays a present name, distinct from none. The array form takes exactly seven values
// in the written key order.
TEST(PolicyRuleTest, ReadsTheObjectAndArrayForms) {
  PolicyRule bounded = rule("r-1", Sensitivity::kSourceSensitive, Sensitivity::kLegalHold);
  bounded.action = PolicyAction::kRevealSourceIdentity;
  bounded.actor_type = PolicyActorType::kUser;
  bounded.effect = Decision::kNotApplicable;
  PolicyRule named = rule("r-2");
  named.rule_name = "";
  struct Case {
    std::string name;
    std::string json;
    PolicyRule expected;
  };
  const Case kCases[] = {
      {"required keys only", R"({"rule_id":"r-2","action":"create_export","effect":"allow"})",
       rule("r-2")},
      {"optional keys null, unknown key skipped, any order",
       R"({"effect":"allow","min_sensitivity":null,"extra":{"a":[1]},"rule_name":null,)"
       R"("max_sensitivity":null,"actor_type":null,"action":"create_export","rule_id":"r-2"})",
       rule("r-2")},
      {"every key, enumerations as single-key objects",
       R"({"rule_id":"r-1","action":{"reveal_source_identity":null},)"
       R"("min_sensitivity":{"source_sensitive":null},"max_sensitivity":"legal_hold",)"
       R"("actor_type":"user","effect":{"not_applicable":null}})",
       bounded},
      {"an empty name is a name",
       R"({"rule_id":"r-2","rule_name":"","action":"create_export",)"
       R"("effect":"allow"})",
       named},
      {"array of seven with nulls", R"(["r-2",null,"create_export",null,null,null,"allow"])",
       rule("r-2")},
      {"array of seven, every value",
       R"(["r-1",null,"reveal_source_identity","source_sensitive","legal_hold","user",)"
       R"("not_applicable"])",
       bounded},
  };
  for (const Case& c : kCases) {
    const auto read = keelstone::json::from_json<PolicyRule>(c.json);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

// Each message names the first problem and its line and column; a duplicate key is caught even
// when the first value was valid.
TEST(PolicyRuleTest, RefusesMalformedRules) {
  struct Case {
    std::string json;
    std::string message;
  };
  // A non-string enumeration value such as 7 is refused as not a variant identifier. Arrays must
  // hold exactly seven values, so six and eight are both refused.
  const Case kCases[] = {
      {R"({"action":"create_export","effect":"allow"})",
       "missing field `rule_id` at line 1 column 1"},
      {R"({"rule_id":"r","effect":"allow"})", "missing field `action` at line 1 column 1"},
      {R"({"rule_id":"r","action":"create_export"})", "missing field `effect` at line 1 column 1"},
      {R"({"rule_id":"r","action":"create_export","effect":"allow","rule_id":"s"})",
       "duplicate field `rule_id` at line 1 column 68"},
      {R"({"rule_id":null,"action":"create_export","effect":"allow"})",
       "invalid type: null, expected a string at line 1 column 12"},
      {R"({"rule_id":"r","action":"create_export","effect":"Allow"})",
       "unknown variant `Allow`, expected one of `allow`, `deny`, `warn`, `require_approval`, "
       "`require_reauthentication`, `require_exception`, `pass`, `fail`, `not_applicable`, "
       "`unknown` at line 1 column 50"},
      {R"({"rule_id":"r","action":"reveal","effect":"allow"})",
       "unknown variant `reveal`, expected `reveal_source_identity` or `create_export` at line 1 "
       "column 25"},
      {R"({"rule_id":"r","action":"create_export","min_sensitivity":"high-risk","effect":"allow"})",
       "unknown variant `high-risk`, expected one of `low`, `internal`, `confidential`, "
       "`source_sensitive`, `high_risk`, `legal_hold` at line 1 column 59"},
      {R"({"rule_id":"r","action":"create_export","actor_type":"User","effect":"allow"})",
       "unknown variant `User`, expected one of `user`, `administrator`, `device`, `service`, "
       "`product`, `federation_peer`, `system`, `unknown` at line 1 column 54"},
      {R"({"rule_id":"r","action":7,"effect":"allow"})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 25"},
      {R"(["r",null,"create_export",null,null,null])",
       "invalid length 6, expected struct PolicyRule with 7 elements at line 1 column 1"},
      {R"(["r",null,"create_export",null,null,null,"allow",null])",
       "invalid length 8, expected struct PolicyRule with 7 elements at line 1 column 1"},
      {R"("r")", "invalid type: string \"r\", expected struct PolicyRule at line 1 column 1"},
  };
  for (const Case& c : kCases) {
    const auto read = keelstone::json::from_json<PolicyRule>(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().message, c.message) << c.json;
  }
}

// An empty ruleset still writes `rules` as `[]`. The canonical bytes sort keys alphabetically at
// every level: the rule's keys come out as action, effect, rule_id, rule_name. Its absent optional
// keys stay absent rather than becoming null.
TEST(PolicyRulesetTest, WritesAllThreeKeysAndTheCanonicalFormKeepsTheRuleOmissions) {
  EXPECT_EQ(keelstone::json::to_json(ruleset({})),
            std::string(R"({"ruleset_id":")") + kRulesetId + R"(","version":3,"rules":[]})");
  PolicyRule named = rule("r-1");
  named.rule_name = "n";
  const auto bytes = keelstone::crypto::to_canonical_bytes(ruleset({named}));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text(*bytes), std::string(R"({"rules":[{"action":"create_export","effect":"allow",)") +
                              R"("rule_id":"r-1","rule_name":"n"}],"ruleset_id":")" + kRulesetId +
                              R"(","version":3})");
}

// `rules` may be missing from the object and from the array form, so arrays of two or three values
// are read. The identifier accepts the same text forms as the identifier types, including upper
// case with braces.
TEST(PolicyRulesetTest, ReadsWithAndWithoutRules) {
  const std::string id = std::string("\"") + kRulesetId + "\"";
  struct Case {
    std::string name;
    std::string json;
    PolicyRuleset expected;
  };
  const Case kCases[] = {
      {"no rules key", R"({"version":3,"ruleset_id":)" + id + "}", ruleset({})},
      {"empty rules", R"({"ruleset_id":)" + id + R"(,"version":3,"rules":[]})", ruleset({})},
      {"two rules in order",
       R"({"ruleset_id":)" + id +
           R"(,"version":3,"rules":[["b",null,"create_export",null,null,null,"allow"],)"
           R"({"rule_id":"a","action":"create_export","effect":"allow"}]})",
       ruleset({rule("b"), rule("a")})},
      {"array of two", "[" + id + ",3]", ruleset({})},
      {"array of three",
       "[" + id + R"(,3,[{"rule_id":"a","action":"create_export","effect":"allow"}]])",
       ruleset({rule("a")})},
      {"identifier in upper case with braces",
       R"({"ruleset_id":"{0B6F7C9E-1D2A-4C3B-8E5F-6A7B8C9D0E1F}","version":3})", ruleset({})},
  };
  for (const Case& c : kCases) {
    const auto read = keelstone::json::from_json<PolicyRuleset>(c.json);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.name;
  }
}

TEST(PolicyRulesetTest, RefusesMalformedRulesets) {
  const std::string id = std::string("\"") + kRulesetId + "\"";
  struct Case {
    std::string json;
    std::string message;
  };
  // `version` must be a non-negative integer: negative, fractional and string values are refused
  // at the value's column. A null `rules` is refused, although a missing one is read as empty. The
  // array-length message names 3 elements even though two are also accepted.
  const Case kCases[] = {
      {R"({"ruleset_id":)" + id + "}", "missing field `version` at line 1 column 1"},
      {R"({"version":1})", "missing field `ruleset_id` at line 1 column 1"},
      {R"({"ruleset_id":)" + id + R"(,"version":-1})",
       "invalid value: integer `-1`, expected u64 at line 1 column 64"},
      {R"({"ruleset_id":)" + id + R"(,"version":1.5})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 64"},
      {R"({"ruleset_id":)" + id + R"(,"version":"1"})",
       "invalid type: string \"1\", expected u64 at line 1 column 64"},
      {R"({"ruleset_id":)" + id + R"(,"version":1,"rules":null})",
       "invalid type: null, expected a sequence at line 1 column 74"},
      {R"({"ruleset_id":)" + id + R"(,"version":1,"version":2})",
       "duplicate field `version` at line 1 column 76"},
      {"[" + id + "]",
       "invalid length 1, expected struct PolicyRuleset with 3 elements at line 1 "
       "column 1"},
      {"[" + id + ",1,[],null]",
       "invalid length 4, expected struct PolicyRuleset with 3 elements at line 1 column 1"},
      {"[]", "invalid length 0, expected struct PolicyRuleset with 3 elements at line 1 column 1"},
      {"null", "invalid type: null, expected struct PolicyRuleset at line 1 column 1"},
  };
  for (const Case& c : kCases) {
    const auto read = keelstone::json::from_json<PolicyRuleset>(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().message, c.message) << c.json;
  }
}

// Only the location is checked. Column 15 is where the value starts, right after the 14 characters
// of `{"ruleset_id":`.
TEST(PolicyRulesetTest, RefusesAnIdentifierThatIsNotAUuid) {
  const auto read =
      keelstone::json::from_json<PolicyRuleset>(R"({"ruleset_id":"policy-1","version":1})");
  ASSERT_FALSE(read.has_value());
  EXPECT_TRUE(read.error().message.ends_with(" at line 1 column 15")) << read.error().message;
}

// Each call makes a new identifier, so two empty rulesets differ. Version is 0, there are no
// rules, and the result passes `validate()`.
TEST(PolicyRulesetTest, EmptyHasAFreshIdentifierVersionZeroAndNoRules) {
  const PolicyRuleset a = PolicyRuleset::empty();
  const PolicyRuleset b = PolicyRuleset::empty();
  EXPECT_EQ(a.version, 0U);
  EXPECT_TRUE(a.rules.empty());
  EXPECT_NE(a.ruleset_id, b.ruleset_id);
  EXPECT_TRUE(a.validate().has_value());
}

TEST(PolicyRulesetValidateTest, AcceptsRulesetsWithoutFindings) {
  // U+200B is not a White_Space character, so this identifier counts as not blank.
  PolicyRule zero_width = rule("\u200b");  // not White_Space, so not blank
  struct Case {
    std::string name;
    std::vector<PolicyRule> rules;
  };
  // Blank means made only of whitespace. Identifiers are compared exactly, so case and trailing
  // spaces make them distinct. A single bound, or equal bounds, is never an inverted range.
  const Case kCases[] = {
      {"no rules", {}},
      {"only a lower bound above everything", {rule("a", Sensitivity::kLegalHold)}},
      {"only an upper bound", {rule("a", std::nullopt, Sensitivity::kLow)}},
      {"equal bounds", {rule("a", Sensitivity::kHighRisk, Sensitivity::kHighRisk)}},
      {"identifiers differing by a trailing space", {rule("r-1"), rule("r-1 ")}},
      {"identifiers differing by case", {rule("r"), rule("R")}},
      {"an identifier that is not blank", {zero_width}},
  };
  for (const Case& c : kCases) {
    const auto result = ruleset(c.rules).validate();
    EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
  }
}

// Rules are checked in index order and the first finding is returned. When one rule is both a
// duplicate and inverted, the duplicate is reported. Blank covers tab, line feed and ideographic
// space. The duplicate message shows the identifier in escaped debug form, with quotes and
// newlines escaped.
TEST(PolicyRulesetValidateTest, ReportsTheFirstFindingWithItsMessage) {
  const auto inverted = [](std::string id) {
    return rule(std::move(id), Sensitivity::kHighRisk, Sensitivity::kLow);
  };
  struct Case {
    std::string name;
    std::vector<PolicyRule> rules;
    PolicyRulesetError expected;
    std::string message;
  };
  const Case kCases[] = {
      {"empty identifier",
       {rule("")},
       PolicyRulesetError::EmptyRuleId{0},
       "rule at index 0 has an empty rule_id"},
      {"three spaces at index 2",
       {rule("a"), rule("b"), rule("   ")},
       PolicyRulesetError::EmptyRuleId{2},
       "rule at index 2 has an empty rule_id"},
      {"tab, line feed and ideographic space",
       {rule("a"), rule("\t\n\u3000")},
       PolicyRulesetError::EmptyRuleId{1},
       "rule at index 1 has an empty rule_id"},
      {"duplicate",
       {rule("r-1"), rule("r-2"), rule("r-1")},
       PolicyRulesetError::DuplicateRuleId{"r-1"},
       "duplicate rule_id \"r-1\" \u2014 rule ids must be unique within a ruleset"},
      {"duplicate shown in debug form",
       {rule("a\"b\n"), rule("a\"b\n")},
       PolicyRulesetError::DuplicateRuleId{"a\"b\n"},
       "duplicate rule_id \"a\\\"b\\n\" \u2014 rule ids must be unique within a ruleset"},
      {"inverted range",
       {rule("a"), inverted("r-1")},
       PolicyRulesetError::InvertedRange{"r-1", Sensitivity::kHighRisk, Sensitivity::kLow},
       "rule \"r-1\" has min_sensitivity high_risk above its own max_sensitivity low, so it "
       "could never match anything"},
      {"neighbouring levels inverted",
       {rule("n", Sensitivity::kLegalHold, Sensitivity::kHighRisk)},
       PolicyRulesetError::InvertedRange{"n", Sensitivity::kLegalHold, Sensitivity::kHighRisk},
       "rule \"n\" has min_sensitivity legal_hold above its own max_sensitivity high_risk, so it "
       "could never match anything"},
      {"duplicate and inverted is a duplicate",
       {rule("r"), inverted("r")},
       PolicyRulesetError::DuplicateRuleId{"r"},
       "duplicate rule_id \"r\" \u2014 rule ids must be unique within a ruleset"},
      {"an earlier inverted rule before a later blank one",
       {inverted("x"), rule(" ")},
       PolicyRulesetError::InvertedRange{"x", Sensitivity::kHighRisk, Sensitivity::kLow},
       "rule \"x\" has min_sensitivity high_risk above its own max_sensitivity low, so it could "
       "never match anything"},
      {"two blank rules: the first is reported",
       {rule(" "), rule(" ")},
       PolicyRulesetError::EmptyRuleId{0},
       "rule at index 0 has an empty rule_id"},
  };
  for (const Case& c : kCases) {
    const auto result = ruleset(c.rules).validate();
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error(), c.expected) << c.name;
    EXPECT_EQ(result.error().message(), c.message) << c.name;
  }
}

// Equality is by alternative and fields: findings of another kind, another rule or other bounds
// differ.
TEST(PolicyRulesetErrorTest, ComparesByAlternativeAndFields) {
  // Eight findings that each differ from the others in kind or in one field; every copy must equal
  // its source and every other pair must be unequal.
  const PolicyRulesetError errors[] = {
      PolicyRulesetError::EmptyRuleId{0},
      PolicyRulesetError::EmptyRuleId{1},
      PolicyRulesetError::DuplicateRuleId{"r-1"},
      PolicyRulesetError::DuplicateRuleId{"r-2"},
      PolicyRulesetError::InvertedRange{"r-1", Sensitivity::kHighRisk, Sensitivity::kLow},
      PolicyRulesetError::InvertedRange{"r-2", Sensitivity::kHighRisk, Sensitivity::kLow},
      PolicyRulesetError::InvertedRange{"r-1", Sensitivity::kLegalHold, Sensitivity::kLow},
      PolicyRulesetError::InvertedRange{"r-1", Sensitivity::kHighRisk, Sensitivity::kInternal},
  };
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    const PolicyRulesetError copy = errors[i];
    EXPECT_EQ(copy, errors[i]);
    for (std::size_t j = 0; j < std::size(errors); ++j) {
      if (i == j) continue;
      EXPECT_NE(errors[i], errors[j]) << i << " vs " << j;
    }
  }
}

}  // namespace
}  // namespace casewarden::contracts
