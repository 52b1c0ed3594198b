/*
 * Tests create_claim, which builds a claim for a case after checking that every supporting
 * evidence id, contradicting evidence id and source id belongs to the case, and that a conclusion
 * has supporting evidence. The fixture fixes the case's evidence set to e1_ and e2_ and its source
 * set to s1_. Its create helper fills the other arguments with fixed values, so each test varies
 * only the type and the three id lists. The table test pins the order of the checks and which
 * offending id gets reported.
 */
#include "casewarden/engine/claim.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "keelstone/json/json.hpp"

namespace casewarden::engine {
namespace {

namespace json = keelstone::json;
using contracts::CaseId;
using contracts::ClaimType;
using contracts::Confidence;
using contracts::EvidenceId;
using contracts::SourceId;
using keelstone::contracts::Timestamp;

// The parse result is dereferenced without a check, so this is used only on literal ids that
// parse.
template <class Id>
Id id_of(std::string_view text) {
  return *Id::parse(text);
}

class CreateClaimTest : public ::testing::Test {
 protected:
  // Each call makes a new envelope id and key id, which is why the first test keeps a single copy
  // to compare against.
  static keelstone::crypto::EncryptedEnvelope statement() {
    return {.format_version = 1,
            .envelope_id = keelstone::contracts::EnvelopeId::new_id(),
            .algorithm = keelstone::crypto::AeadAlgorithm::kXChaCha20Poly1305,
            .key_id = keelstone::contracts::KeyId::new_id(),
            .created_at = Timestamp::from_unix_seconds(1'714'555'800),
            .expires_at = std::nullopt,
            .associated_data = {"claim-statement"},
            .nonce = std::vector<std::uint8_t>(24, 4),
            .ciphertext = std::vector<std::uint8_t>(40, 5)};
  }

  // Confidence is always kHigh here; only the first test passes its own confidence.
  EngineResult<contracts::Claim> create(ClaimType type, std::vector<EvidenceId> supporting,
                                        std::vector<EvidenceId> contradicting,
                                        std::vector<SourceId> sources) const {
    return create_claim(case_id_, statement(), type, Confidence::kHigh, std::move(supporting),
                        std::move(contradicting), std::move(sources), case_evidence_, case_sources_,
                        author_, now_);
  }

  const CaseId case_id_ = CaseId::new_id();
  // The ids are fixed so that the expected error messages can quote their leading characters.
  const EvidenceId e1_ = id_of<EvidenceId>("11111111-0000-4000-8000-000000000001");
  const EvidenceId e2_ = id_of<EvidenceId>("22222222-0000-4000-8000-000000000002");
  // Items of another case, or of none: the claim's case does not hold them.
  const EvidenceId f1_ = id_of<EvidenceId>("f1f1f1f1-0000-4000-8000-000000000003");
  const EvidenceId f2_ = id_of<EvidenceId>("f2f2f2f2-0000-4000-8000-000000000004");
  const SourceId s1_ = id_of<SourceId>("5a5a5a5a-0000-4000-8000-000000000005");
  const SourceId foreign_source_ = id_of<SourceId>("fa5a5a5a-0000-4000-8000-000000000006");
  // These are the membership sets that create_claim checks every referenced id against.
  const std::set<EvidenceId> case_evidence_ = {e1_, e2_};
  const std::set<SourceId> case_sources_ = {s1_};
  const keelstone::contracts::IdentityId author_ = keelstone::contracts::IdentityId::new_id();
  const Timestamp now_ = Timestamp::from_unix_seconds(1'714'560'000);
};

TEST_F(CreateClaimTest, BuildsTheClaimFromItsInputs) {
  const auto statement_in = statement();
  // Duplicates and order are kept as given: e2_ appears twice and s1_ appears twice. e1_ is
  // accepted in both the supporting and the contradicting list.
  auto claim = create_claim(case_id_, statement_in, ClaimType::kConclusion, Confidence::kDisputed,
                            {e2_, e1_, e2_}, {e1_}, {s1_, s1_}, case_evidence_, case_sources_,
                            author_, now_);
  ASSERT_TRUE(claim.has_value()) << claim.error().message();
  EXPECT_EQ(claim->case_id, case_id_);
  EXPECT_EQ(json::to_json(claim->statement_encrypted), json::to_json(statement_in));
  EXPECT_EQ(claim->claim_type, ClaimType::kConclusion);
  EXPECT_EQ(claim->confidence, Confidence::kDisputed);
  // A new claim starts unreviewed and not AI-generated, with created_at and updated_at both equal
  // to now.
  EXPECT_EQ(claim->verification_state, contracts::ClaimVerificationState::kUnreviewed);
  EXPECT_EQ(claim->supporting_evidence_ids, (std::vector<EvidenceId>{e2_, e1_, e2_}));
  EXPECT_EQ(claim->contradicting_evidence_ids, (std::vector<EvidenceId>{e1_}));
  EXPECT_EQ(claim->source_ids, (std::vector<SourceId>{s1_, s1_}));
  EXPECT_EQ(claim->created_by, author_);
  EXPECT_EQ(claim->created_at, now_);
  EXPECT_EQ(claim->updated_at, now_);
  EXPECT_FALSE(claim->ai_generated);

  auto again = create(ClaimType::kConclusion, {e1_}, {}, {});
  ASSERT_TRUE(again.has_value());
  // Each call produces a fresh claim id, even for the same case.
  EXPECT_NE(again->id, claim->id);
}

TEST_F(CreateClaimTest, OnlyConclusionsNeedEvidence) {
  // Every type except conclusion accepts three empty lists.
  for (ClaimType type : {ClaimType::kObservation, ClaimType::kAssertion, ClaimType::kHypothesis,
                         ClaimType::kQuestion, ClaimType::kContradiction}) {
    auto claim = create(type, {}, {}, {});
    ASSERT_TRUE(claim.has_value()) << keelstone::json::display_name(type);
    EXPECT_TRUE(claim->supporting_evidence_ids.empty());
  }
}

TEST_F(CreateClaimTest, RefusesForeignMaterialBeforeTheConclusionRule) {
  struct Case {
    const char* what;
    ClaimType type;
    std::vector<EvidenceId> supporting;
    std::vector<EvidenceId> contradicting;
    std::vector<SourceId> sources;
    EngineError error;
    const char* message;
  };
  // The message quotes the id's debug form, which shows the leading eight characters followed by
  // an ellipsis.
  const char* kF1 =
      "claim references evidence EvidenceId(f1f1f1f1\u2026) which is not part of "
      "this case";
  const char* kF2 =
      "claim references evidence EvidenceId(f2f2f2f2\u2026) which is not part of "
      "this case";
  const char* kSource =
      "claim references source SourceId(fa5a5a5a\u2026) which is not part of "
      "this case";
  // Contradicting evidence does not satisfy this rule: a conclusion that has only contradicting
  // ids still fails with it.
  const char* kConclusion = "a conclusion-type claim requires at least one supporting evidence id";
  // The checks run in this order: supporting list, contradicting list, sources, and the conclusion
  // rule last. Within a list, the first foreign id in list order is reported, so {f2_, f1_} names
  // f2_. A conclusion with no evidence and a foreign source therefore fails on the source.
  const Case cases[] = {
      {"foreign supporting evidence",
       ClaimType::kObservation,
       {e1_, f1_},
       {},
       {},
       EngineError::EvidenceNotInCase{f1_},
       kF1},
      {"foreign contradicting evidence",
       ClaimType::kObservation,
       {e1_},
       {e2_, f2_},
       {},
       EngineError::EvidenceNotInCase{f2_},
       kF2},
      {"foreign evidence in both lists: supporting first",
       ClaimType::kObservation,
       {f1_},
       {f2_},
       {},
       EngineError::EvidenceNotInCase{f1_},
       kF1},
      {"first foreign in list order",
       ClaimType::kObservation,
       {f2_, f1_},
       {},
       {},
       EngineError::EvidenceNotInCase{f2_},
       kF2},
      {"foreign source",
       ClaimType::kObservation,
       {},
       {},
       {s1_, foreign_source_},
       EngineError::SourceNotInCase{foreign_source_},
       kSource},
      {"evidence before sources",
       ClaimType::kObservation,
       {},
       {f1_},
       {foreign_source_},
       EngineError::EvidenceNotInCase{f1_},
       kF1},
      {"conclusion with foreign supporting evidence",
       ClaimType::kConclusion,
       {f1_},
       {},
       {},
       EngineError::EvidenceNotInCase{f1_},
       kF1},
      {"conclusion without evidence and a foreign source",
       ClaimType::kConclusion,
       {},
       {},
       {foreign_source_},
       EngineError::SourceNotInCase{foreign_source_},
       kSource},
      {"conclusion with only contradicting evidence",
       ClaimType::kConclusion,
       {},
       {e1_},
       {s1_},
       EngineError::ConclusionWithoutEvidence{},
       kConclusion},
      {"conclusion with nothing",
       ClaimType::kConclusion,
       {},
       {},
       {},
       EngineError::ConclusionWithoutEvidence{},
       kConclusion},
  };
  // Both the error value and its message are compared, so the ids and the text are pinned
  // together.
  for (const auto& c : cases) {
    auto claim = create(c.type, c.supporting, c.contradicting, c.sources);
    ASSERT_FALSE(claim.has_value()) << c.what;
    EXPECT_EQ(claim.error(), c.error) << c.what;
    EXPECT_EQ(claim.error().message(), c.message) << c.what;
  }
}

}  // namespace
}  // namespace casewarden::engine
