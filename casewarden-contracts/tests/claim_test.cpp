/*
 * Tests Claim's JSON form: the words and display names of its enumerations, the keys that are
 * always written, lists kept in order with duplicates, defaults for absent lists and flag, an
 * array form of 12 or 13 values, and refusals of broken objects. A fixture builds a claim with
 * empty lists and the flag false. Helpers turn it into its object, its compact text or its array
 * of values.
 */
#include "casewarden/contracts/claim.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "keelstone/json/json.hpp"

namespace casewarden::contracts {
namespace {

namespace json = keelstone::json;
using keelstone::contracts::Timestamp;
using keelstone::crypto::EncryptedEnvelope;

// An envelope whose nonce and ciphertext bytes are all 9. Each call draws a new envelope id and
// key id.
EncryptedEnvelope envelope() {
  return EncryptedEnvelope{.format_version = 1,
                           .envelope_id = keelstone::contracts::EnvelopeId::new_id(),
                           .algorithm = keelstone::crypto::AeadAlgorithm::kXChaCha20Poly1305,
                           .key_id = keelstone::contracts::KeyId::new_id(),
                           .created_at = Timestamp::from_unix_seconds(1'700'000'000),
                           .expires_at = std::nullopt,
                           .associated_data = {"claim-statement"},
                           .nonce = std::vector<std::uint8_t>(24, 9),
                           .ciphertext = std::vector<std::uint8_t>(30, 9)};
}

class ClaimTest : public ::testing::Test {
 protected:
  // Every identifier is new on each call and the three lists start empty, so a test sets only what
  // it checks.
  Claim make() const {
    const Timestamp at = Timestamp::from_unix_seconds(1'714'555'800);
    return Claim{.id = ClaimId::new_id(),
                 .case_id = CaseId::new_id(),
                 .statement_encrypted = envelope(),
                 .claim_type = ClaimType::kHypothesis,
                 .confidence = Confidence::kMedium,
                 .verification_state = ClaimVerificationState::kUnreviewed,
                 .supporting_evidence_ids = {},
                 .contradicting_evidence_ids = {},
                 .source_ids = {},
                 .created_by = keelstone::contracts::IdentityId::new_id(),
                 .created_at = at,
                 .updated_at = at,
                 .ai_generated = false};
  }

  static json::Value::Object members(const Claim& c) {
    return json::to_value(c).as<json::Value::Object>();
  }
  static std::string text(const json::Value& v) {
    json::ByteWriter w(json::Style::kCompact);
    w.value(v);
    return w.take();
  }
  // Member values in written order, which is the order of the array form.
  static json::Value::Array values(const json::Value::Object& object) {
    json::Value::Array out;
    for (const auto& [key, value] : object) out.push_back(value);
    return out;
  }
};

TEST_F(ClaimTest, EnumerationWordsAndNamesFollowTheTables) {
  struct TypeCase {
    ClaimType type;
    const char* word;
    const char* name;
  };
  const TypeCase types[] = {
      {ClaimType::kObservation, "observation", "Observation"},
      {ClaimType::kAssertion, "assertion", "Assertion"},
      {ClaimType::kHypothesis, "hypothesis", "Hypothesis"},
      {ClaimType::kConclusion, "conclusion", "Conclusion"},
      {ClaimType::kQuestion, "question", "Question"},
      {ClaimType::kContradiction, "contradiction", "Contradiction"},
  };
  // Checks each type's numeric value against its place in the table, as well as its JSON word and
  // display name. So the table must follow declaration order.
  for (std::size_t i = 0; i < std::size(types); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(types[i].type), i);
    EXPECT_EQ(json::to_json(types[i].type), std::string("\"") + types[i].word + "\"");
    EXPECT_EQ(json::display_name(types[i].type), types[i].name);
  }

  struct ConfidenceCase {
    Confidence confidence;
    const char* word;
    const char* name;
  };
  const ConfidenceCase confidences[] = {
      {Confidence::kConfirmed, "confirmed", "Confirmed"},
      {Confidence::kHigh, "high", "High"},
      {Confidence::kMedium, "medium", "Medium"},
      {Confidence::kLow, "low", "Low"},
      {Confidence::kUnknown, "unknown", "Unknown"},
      {Confidence::kDisputed, "disputed", "Disputed"},
      {Confidence::kContradicted, "contradicted", "Contradicted"},
  };
  for (std::size_t i = 0; i < std::size(confidences); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(confidences[i].confidence), i);
    EXPECT_EQ(json::to_json(confidences[i].confidence),
              std::string("\"") + confidences[i].word + "\"");
    EXPECT_EQ(json::display_name(confidences[i].confidence), confidences[i].name);
  }

  // Only the words are checked here. Each index is cast to the enumeration, so this list must also
  // follow declaration order.
  const char* states[] = {"unreviewed",   "supported", "weakly_supported",
                          "contradicted", "disputed",  "unknown"};
  for (std::size_t i = 0; i < std::size(states); ++i) {
    EXPECT_EQ(json::to_json(static_cast<ClaimVerificationState>(i)),
              std::string("\"") + states[i] + "\"");
  }
}

TEST_F(ClaimTest, WritesEveryKeyWithEmptyListsAndFalseFlag) {
  const auto object = members(make());
  std::vector<std::string> keys;
  for (const auto& [key, value] : object) keys.push_back(key);
  // Unlike Case's absent optional fields, empty lists and a false flag are still written as keys.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "case_id", "statement_encrypted", "claim_type", "confidence",
                      "verification_state", "supporting_evidence_ids", "contradicting_evidence_ids",
                      "source_ids", "created_by", "created_at", "updated_at", "ai_generated"}));
  const json::Value v = object;
  // An empty list is written as [], not null.
  EXPECT_EQ(*v.find("supporting_evidence_ids"), json::Value(json::Value::Array{}));
  EXPECT_EQ(*v.find("contradicting_evidence_ids"), json::Value(json::Value::Array{}));
  EXPECT_EQ(*v.find("source_ids"), json::Value(json::Value::Array{}));
  EXPECT_EQ(*v.find("ai_generated"), json::Value(false));
  EXPECT_EQ(*v.find("claim_type"), json::Value("hypothesis"));
  EXPECT_EQ(*v.find("verification_state"), json::Value("unreviewed"));
}

TEST_F(ClaimTest, RoundTripKeepsListOrderAndDuplicates) {
  Claim c = make();
  const EvidenceId a = EvidenceId::new_id();
  const EvidenceId b = EvidenceId::new_id();
  const SourceId s = SourceId::new_id();
  // The list b, a, b reads back as b, a, b, so the lists are neither sorted nor deduplicated.
  c.supporting_evidence_ids = {b, a, b};
  c.contradicting_evidence_ids = {a};
  c.source_ids = {s, s};
  c.ai_generated = true;
  for (auto style : {json::Style::kCompact, json::Style::kPretty}) {
    const std::string written = json::to_json(c, style);
    auto back = json::from_json<Claim>(written);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->supporting_evidence_ids, c.supporting_evidence_ids);
    EXPECT_EQ(back->contradicting_evidence_ids, c.contradicting_evidence_ids);
    EXPECT_EQ(back->source_ids, c.source_ids);
    EXPECT_TRUE(back->ai_generated);
    // Writing the read claim again gives the same text in each style.
    EXPECT_EQ(json::to_json(*back, style), written);
  }
}

TEST_F(ClaimTest, MissingListsAndFlagReadAsEmptyAndFalse) {
  Claim c = make();
  c.supporting_evidence_ids = {EvidenceId::new_id()};
  c.ai_generated = true;
  auto object = members(c);
  // Removes the four keys that have defaults. The claim had a supporting id and the flag set to
  // true, so reading them back as empty and false shows the defaults are applied, not the old
  // values.
  std::erase_if(object, [](const json::Value::Member& m) {
    return m.first == "supporting_evidence_ids" || m.first == "contradicting_evidence_ids" ||
           m.first == "source_ids" || m.first == "ai_generated";
  });
  auto back = json::from_json<Claim>(text(object));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_TRUE(back->supporting_evidence_ids.empty());
  EXPECT_TRUE(back->contradicting_evidence_ids.empty());
  EXPECT_TRUE(back->source_ids.empty());
  EXPECT_FALSE(back->ai_generated);
}

TEST_F(ClaimTest, ArrayFormHoldsTwelveOrThirteenValues) {
  Claim c = make();
  c.ai_generated = true;
  // The values come out in field order, so the flag is the last of the 13.
  const json::Value::Array thirteen = values(members(c));
  ASSERT_EQ(thirteen.size(), 13u);

  auto full = json::from_json<Claim>(text(thirteen));
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_TRUE(full->ai_generated);

  // Dropping the last value, the flag, leaves 12. That still reads, with the flag false, as when
  // its key is missing.
  const json::Value::Array twelve(thirteen.begin(), thirteen.end() - 1);
  auto without_flag = json::from_json<Claim>(text(twelve));
  ASSERT_TRUE(without_flag.has_value()) << without_flag.error().message;
  EXPECT_FALSE(without_flag->ai_generated);
  EXPECT_EQ(without_flag->id, c.id);

  struct Case {
    json::Value::Array array;
    const char* message;
  };
  json::Value::Array fourteen = thirteen;
  fourteen.push_back(false);
  // Dropping two values leaves 11, one fewer than the least accepted. Both errors still name 13 as
  // the expected count, the full length, not the 12 that is also accepted.
  const Case refused[] = {
      {json::Value::Array(thirteen.begin(), thirteen.end() - 2),
       "invalid length 11, expected struct Claim with 13 elements at line 1 column 1"},
      {fourteen, "invalid length 14, expected struct Claim with 13 elements at line 1 column 1"},
  };
  for (const auto& r : refused) {
    auto read = json::from_json<Claim>(text(r.array));
    ASSERT_FALSE(read.has_value()) << r.array.size();
    EXPECT_EQ(read.error().message, r.message);
  }
}

TEST_F(ClaimTest, RefusesBrokenObjects) {
  const Claim c = make();
  struct Edit {
    const char* key;
    json::Value value;  // null in `erase` mode removes the key
    bool erase;
    std::string message_start;
  };
  // A missing list takes its default, but a list given as null is refused. A missing required key
  // is refused too. Enumeration words must match case exactly, whether plain or in a unit object.
  const Edit edits[] = {
      {"statement_encrypted", nullptr, true, "missing field `statement_encrypted`"},
      {"source_ids", nullptr, false, "invalid type: null, expected a sequence"},
      {"ai_generated", nullptr, false, "invalid type: null"},
      {"supporting_evidence_ids", json::Value::Array{"not-an-id"}, false, ""},
      {"claim_type", "Conclusion", false,
       "unknown variant `Conclusion`, expected one of `observation`, `assertion`, `hypothesis`, "
       "`conclusion`, `question`, `contradiction`"},
      {"confidence", json::Value::Object{{"High", nullptr}}, false,
       "unknown variant `High`, expected one of `confirmed`, `high`, `medium`, `low`, `unknown`, "
       "`disputed`, `contradicted`"},
  };
  for (const auto& e : edits) {
    auto object = members(c);
    // In erase mode the key is removed and `value` is ignored. Otherwise every member with that
    // key gets `value`.
    if (e.erase) {
      std::erase_if(object, [&](const json::Value::Member& m) { return m.first == e.key; });
    } else {
      for (auto& [k, v] : object) {
        if (k == e.key) v = e.value;
      }
    }
    auto r = json::from_json<Claim>(text(object));
    ASSERT_FALSE(r.has_value()) << e.key;
    // An empty message_start accepts any message, as for the bad id inside the supporting list,
    // whose wording comes from the identifier reader.
    EXPECT_EQ(r.error().message.rfind(e.message_start, 0), 0u)
        << e.key << ": " << r.error().message;
  }

  // The same word that failed in capitals reads when given exactly, here in a unit object.
  auto object = members(c);
  for (auto& [k, v] : object) {
    if (k == "claim_type") v = json::Value::Object{{"conclusion", nullptr}};
  }
  auto unit = json::from_json<Claim>(text(object));
  ASSERT_TRUE(unit.has_value()) << unit.error().message;
  EXPECT_EQ(unit->claim_type, ClaimType::kConclusion);
}

}  // namespace
}  // namespace casewarden::contracts
