/*
 * Tests how a PolicyDecision is written, read back and put into canonical form. fill splices fixed
 * ids and a fixed hash text into readable JSON patterns. sample gives a deny decision with no
 * rules and no optional fields, and kRules and with_validity add the parts it leaves out. The
 * tests compare written text exactly, so they pin key order, omitted keys, and the line and column
 * in every error message.
 */
#include "keelstone/policy/decision.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keelstone/crypto/canonical.hpp"

namespace keelstone::policy {
namespace {

constexpr std::string_view kDecisionId = "33333333-3333-4333-8333-333333333333";
constexpr std::string_view kPolicyId = "44444444-4444-4444-8444-444444444444";

// A well-formed hash text, the prefix followed by 64 hex digits, so ContentHash::from_str in
// sample accepts it and writes the same 71 characters back.
std::string hash_text() { return "blake3:" + std::string(64, 'a'); }

// Expands $D, $P and $H into the decision id, the policy id and the input hash text, so that the
// JSON texts below stay readable.
std::string fill(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // A dollar sign that ends the pattern, or that is followed by any other letter, is copied as
    // it stands; for example "$X" stays "$X".
    if (pattern[i] == '$' && i + 1 < pattern.size()) {
      switch (pattern[i + 1]) {
        case 'D':
          out += kDecisionId;
          // The letter is skipped as well, so "$D" becomes the 36-character id and neither
          // character of the marker reaches the output.
          ++i;
          continue;
        case 'P':
          out += kPolicyId;
          ++i;
          continue;
        case 'H':
          out += hash_text();
          ++i;
          continue;
        default:
          break;
      }
    }
    out += pattern[i];
  }
  return out;
}

contracts::Timestamp at(std::string_view rfc3339) {
  return contracts::Timestamp::from_str(rfc3339).value();
}

// Aggregate initialisation is positional: version 7, deny, high severity, no rules, then
// explanation, hash and time, with no expiry and no metadata. These eleven positions are the ones
// the array form below is read in.
PolicyDecision sample() {
  return PolicyDecision{contracts::DecisionId::parse(kDecisionId).value(),
                        contracts::PolicyId::parse(kPolicyId).value(),
                        7,
                        Decision::kDeny,
                        PolicySeverity::kHigh,
                        {},
                        "no rule matched",
                        crypto::ContentHash::from_str(hash_text()).value(),
                        at("2024-05-01T09:30:00Z"),
                        std::nullopt,
                        std::nullopt};
}

// The second rule has no name, so its written object has no rule_name key at all (see kWithRules),
// while the array form keeps a null in that place.
const std::vector<MatchedRule> kRules = {{"r-1", "Reveal", Decision::kAllow},
                                         {"r-2", std::nullopt, Decision::kNotApplicable}};

// Sets only the two optional trailing fields on top of sample, so kWithValidity differs from
// kPlain by just those keys.
PolicyDecision with_validity() {
  PolicyDecision d = sample();
  d.expires_at = at("2024-06-01T00:00:00Z");
  d.metadata_encrypted = std::vector<std::uint8_t>{0, 1, 255};
  return d;
}

// Absent optional fields and the empty matched_rules list are left out of the written text; the
// keys that remain follow declaration order, not alphabetical order.
const std::string kPlain =
    fill(R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":"deny",)"
         R"("severity":"high","explanation":"no rule matched","input_hash":"$H",)"
         R"("evaluated_at":"2024-05-01T09:30:00Z"})");
const std::string kWithRules = fill(
    R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":"deny",)"
    R"("severity":"high","matched_rules":[{"rule_id":"r-1","rule_name":"Reveal","effect":"allow"},)"
    R"({"rule_id":"r-2","effect":"not_applicable"}],"explanation":"no rule matched",)"
    R"("input_hash":"$H","evaluated_at":"2024-05-01T09:30:00Z"})");
// The byte vector is written as a JSON array of numbers, one per byte, from 0 to 255.
const std::string kWithValidity =
    fill(R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":"deny",)"
         R"("severity":"high","explanation":"no rule matched","input_hash":"$H",)"
         R"("evaluated_at":"2024-05-01T09:30:00Z","expires_at":"2024-06-01T00:00:00Z",)"
         R"("metadata_encrypted":[0,1,255]})");

// Turns the canonical bytes into a string so that a mismatch prints readably and compares directly
// against JSON text.
std::string canonical_text(const PolicyDecision& d) {
  const auto bytes = crypto::to_canonical_bytes(d).value();
  return std::string(bytes.begin(), bytes.end());
}

// Each case must write exactly its text, read that text back, write it again unchanged and give
// the same canonical bytes; matched_rules and metadata_encrypted are also compared directly.
TEST(PolicyDecisionTest, WritesPresentKeysInDeclarationOrderAndRoundTrips) {
  struct Case {
    const char* name;
    PolicyDecision decision;
    std::string json;
  };
  const Case cases[] = {
      {"no matched rules, no optional fields", sample(), kPlain},
      {"matched rules, one without a name", sample().with_matched_rules(kRules), kWithRules},
      {"expiry and metadata", with_validity(), kWithValidity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::to_json(c.decision), c.json);
    const auto read = json::from_json<PolicyDecision>(c.json);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(json::to_json(*read), c.json);
    EXPECT_EQ(read->matched_rules, c.decision.matched_rules);
    EXPECT_EQ(read->metadata_encrypted, c.decision.metadata_encrypted);
    EXPECT_EQ(canonical_text(*read), canonical_text(c.decision));
  }
}

// The canonical form keeps only the written keys and sorts them by bytes, so "decision" comes
// before "decision_id" as its prefix, and inside a rule "effect" comes before "rule_id".
TEST(PolicyDecisionTest, CanonicalFormHasTheWrittenKeysSorted) {
  EXPECT_EQ(canonical_text(sample()),
            fill(R"({"decision":"deny","decision_id":"$D","evaluated_at":"2024-05-01T09:30:00Z",)"
                 R"("explanation":"no rule matched","input_hash":"$H","policy_id":"$P",)"
                 R"("policy_version":7,"severity":"high"})"));
  EXPECT_EQ(canonical_text(sample().with_matched_rules({{"r-2", std::nullopt, Decision::kWarn}})),
            fill(R"({"decision":"deny","decision_id":"$D","evaluated_at":"2024-05-01T09:30:00Z",)"
                 R"("explanation":"no rule matched","input_hash":"$H",)"
                 R"("matched_rules":[{"effect":"warn","rule_id":"r-2"}],"policy_id":"$P",)"
                 R"("policy_version":7,"severity":"high"})"));
}

TEST(PolicyDecisionTest, WithMatchedRulesReplacesTheList) {
  const PolicyDecision first = sample().with_matched_rules(kRules);
  // first is a const lvalue, so this call copies it, and first keeps kRules.
  const PolicyDecision second = first.with_matched_rules({{"r-9", std::nullopt, Decision::kFail}});
  EXPECT_EQ(first.matched_rules, kRules);
  EXPECT_EQ(second.matched_rules,
            (std::vector<MatchedRule>{{"r-9", std::nullopt, Decision::kFail}}));
  // second is const, so std::move(second) is a const rvalue, which binds the copying const&
  // overload; the empty list still clears the result.
  EXPECT_TRUE(std::move(second).with_matched_rules({}).matched_rules.empty());
}

// Different texts that must all read to the same decision, checked by the exact text each writes
// back.
TEST(PolicyDecisionTest, ReadsEveryAcceptedForm) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;
  };
  // The array form takes 9, 10 or 11 elements. The two trailing optional fields may be left off,
  // but the rule list in sixth place may not be, even when it is empty.
  const Case cases[] = {
      {"keys in another order, an unknown key skipped",
       fill(R"({"evaluated_at":"2024-05-01T09:30:00Z","input_hash":"$H","extra":{"a":[1,null]},)"
            R"("explanation":"no rule matched","severity":"high","decision":"deny",)"
            R"("policy_version":7,"policy_id":"$P","decision_id":"$D"})"),
       kPlain},
      {"null optional fields and an empty rule list",
       fill(R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":"deny",)"
            R"("severity":"high","matched_rules":[],"explanation":"no rule matched",)"
            R"("input_hash":"$H","evaluated_at":"2024-05-01T09:30:00Z","expires_at":null,)"
            R"("metadata_encrypted":null})"),
       kPlain},
      {"rules as arrays and as objects with a null name, words as unit objects",
       fill(R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":{"deny":null},)"
            R"("severity":{"high":null},"matched_rules":[["r-1","Reveal","allow"],)"
            R"({"rule_name":null,"effect":"not_applicable","rule_id":"r-2"}],)"
            R"("explanation":"no rule matched","input_hash":"$H",)"
            R"("evaluated_at":"2024-05-01T09:30:00Z"})"),
       kWithRules},
      {"array of 9",
       fill(R"(["$D","$P",7,"deny","high",[],"no rule matched","$H","2024-05-01T09:30:00Z"])"),
       kPlain},
      {"array of 10",
       fill(R"(["$D","$P",7,"deny","high",[],"no rule matched","$H","2024-05-01T09:30:00Z",)"
            R"(null])"),
       kPlain},
      {"array of 11 with rules",
       fill(R"(["$D","$P",7,"deny","high",[["r-1","Reveal","allow"],["r-2",null,)"
            R"("not_applicable"]],"no rule matched","$H","2024-05-01T09:30:00Z",null,null])"),
       kWithRules},
      {"array of 11 with expiry and metadata",
       fill(R"(["$D","$P",7,"deny","high",[],"no rule matched","$H","2024-05-01T09:30:00Z",)"
            R"("2024-06-01T00:00:00Z",[0,1,255]])"),
       kWithValidity},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::from_json<PolicyDecision>(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(json::to_json(*read), c.written);
  }
}

// An expires_at given as null reads as no expiry. The canonical form then omits the key, just as
// when it was never given, so it matches sample's.
TEST(PolicyDecisionTest, NullExpiryIsDroppedFromTheCanonicalForm) {
  const auto read = json::from_json<PolicyDecision>(
      fill(R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":"deny",)"
           R"("severity":"high","explanation":"no rule matched","input_hash":"$H",)"
           R"("evaluated_at":"2024-05-01T09:30:00Z","expires_at":null})"));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->expires_at.has_value());
  EXPECT_EQ(canonical_text(*read), canonical_text(sample()));
  EXPECT_EQ(canonical_text(*read).find("expires_at"), std::string::npos);
}

// Each malformed text is refused with an exact message. Columns count characters of the filled
// text and point at the start of the offending value. For example, the null rule list sits at
// column 96, because the two quoted 36-character ids, the separators, 7, "deny" and "high" fill
// the first 95. Changing kDecisionId, kPolicyId or hash_text therefore moves the expected columns.
TEST(PolicyDecisionTest, RefusesMalformedRecords) {
  const std::string decisions =
      "expected one of `allow`, `deny`, `warn`, `require_approval`, `require_reauthentication`, "
      "`require_exception`, `pass`, `fail`, `not_applicable`, `unknown`";
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  // matched_rules may be left out but not given as null, unlike expires_at. An array of 8 lacks
  // evaluated_at, and its length message names 11 even though 9 and 10 are accepted. A rule in
  // array form needs all three places although its name is optional. A missing field is reported
  // at the record's start, and a repeated key is refused rather than overwritten.
  const Case cases[] = {
      {"null matched_rules",
       fill(R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":"deny",)"
            R"("severity":"high","matched_rules":null,"explanation":"x","input_hash":"$H",)"
            R"("evaluated_at":"2024-05-01T09:30:00Z"})"),
       "invalid type: null, expected a sequence at line 1 column 177"},
      {"array of 8", fill(R"(["$D","$P",7,"deny","high",[],"no rule matched","$H"])"),
       "invalid length 8, expected struct PolicyDecision with 11 elements at line 1 column 1"},
      {"array of 12",
       fill(R"(["$D","$P",7,"deny","high",[],"x","$H","2024-05-01T09:30:00Z",null,null,1])"),
       "invalid length 12, expected struct PolicyDecision with 11 elements at line 1 column 1"},
      {"null rule list in the array form",
       fill(R"(["$D","$P",7,"deny","high",null,"x","$H","2024-05-01T09:30:00Z"])"),
       "invalid type: null, expected a sequence at line 1 column 96"},
      {"a rule of 2 elements",
       fill(R"(["$D","$P",7,"deny","high",[["r-1","allow"]],"x","$H","2024-05-01T09:30:00Z"])"),
       "invalid length 2, expected struct MatchedRule with 3 elements at line 1 column 97"},
      {"a rule of 4 elements",
       fill(R"(["$D","$P",7,"deny","high",[["r-1",null,"allow",1]],"x","$H",)"
            R"("2024-05-01T09:30:00Z"])"),
       "invalid length 4, expected struct MatchedRule with 3 elements at line 1 column 97"},
      {"a null rule", fill(R"(["$D","$P",7,"deny","high",[null],"x","$H","2024-05-01T09:30:00Z"])"),
       "invalid type: null, expected struct MatchedRule at line 1 column 97"},
      {"a rule without its id",
       fill(R"(["$D","$P",7,"deny","high",[{"effect":"allow"}],"x","$H","2024-05-01T09:30:00Z"])"),
       "missing field `rule_id` at line 1 column 97"},
      {"the display name as a word",
       fill(R"(["$D","$P",7,"NotApplicable","high",[],"x","$H","2024-05-01T09:30:00Z"])"),
       "unknown variant `NotApplicable`, " + decisions + " at line 1 column 82"},
      {"a missing explanation",
       fill(R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":"deny",)"
            R"("severity":"high","input_hash":"$H","evaluated_at":"2024-05-01T09:30:00Z"})"),
       "missing field `explanation` at line 1 column 1"},
      {"a key given twice",
       fill(R"({"decision_id":"$D","policy_id":"$P","policy_version":7,"decision":"deny",)"
            R"("decision":"deny","severity":"high","explanation":"x","input_hash":"$H",)"
            R"("evaluated_at":"2024-05-01T09:30:00Z"})"),
       "duplicate field `decision` at line 1 column 154"},
      {"not a record", R"("allow")",
       R"(invalid type: string "allow", expected struct PolicyDecision at line 1 column 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = json::from_json<PolicyDecision>(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace keelstone::policy
