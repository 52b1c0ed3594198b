/*
 * Tests the case lifecycle and reclassification. transition must follow a fixed table of status
 * moves, refuse deletion under the legal-hold retention class, stamp updated_at and closed_at, and
 * leave the case unchanged whenever it refuses. reclassify must accept only escalations or the
 * same level. make_case builds a case with a fixed title envelope and creation time. in_status
 * forces a starting status directly, so any row of the table can be tested without walking the
 * case there.
 */
#include "casewarden/engine/case.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "keelstone/json/json.hpp"

namespace casewarden::engine {
namespace {

namespace json = keelstone::json;
using contracts::Case;
using contracts::CaseStatus;
using contracts::Sensitivity;
using keelstone::contracts::Timestamp;
using keelstone::retention::RetentionClass;

// A fixed creation time; every later timestamp in these tests is an offset from it, which keeps
// the expected values exact.
constexpr std::int64_t kCreated = 1'714'555'800;

Case make_case(RetentionClass retention = RetentionClass::kOperational,
               Sensitivity sensitivity = Sensitivity::kInternal) {
  // The title envelope is never opened here; its bytes only have to fill the fields.
  keelstone::crypto::EncryptedEnvelope title{
      .format_version = 1,
      .envelope_id = keelstone::contracts::EnvelopeId::new_id(),
      .algorithm = keelstone::crypto::AeadAlgorithm::kXChaCha20Poly1305,
      .key_id = keelstone::contracts::KeyId::new_id(),
      .created_at = Timestamp::from_unix_seconds(kCreated),
      .expires_at = std::nullopt,
      .associated_data = {"case-title"},
      .nonce = std::vector<std::uint8_t>(24, 1),
      .ciphertext = std::vector<std::uint8_t>(17, 2)};
  return Case::create(keelstone::contracts::TenantId::new_id(),
                      keelstone::contracts::WorkspaceId::new_id(), std::move(title), sensitivity,
                      keelstone::contracts::IdentityId::new_id(), retention,
                      Timestamp::from_unix_seconds(kCreated));
}

Case in_status(CaseStatus status, RetentionClass retention) {
  Case c = make_case(retention);
  // The status is set directly and transition is bypassed, so updated_at still holds the creation
  // time.
  c.status = status;
  return c;
}

// Every pair of statuses, under a plain retention class and under legal hold. Under legal hold
// the table holds except that nothing may be deleted.
TEST(CaseTransitionTest, FollowsTheLifecycleTable) {
  using S = CaseStatus;
  // allowed lists every status reachable in one move from the row's status; an empty list marks
  // that status as terminal.
  struct Row {
    S from;
    std::vector<S> allowed;
  };
  const Row table[] = {
      {S::kDraft, {S::kActive, S::kDeleted}},
      {S::kActive, {S::kReview, S::kDeleted}},
      {S::kReview, {S::kActive, S::kReporting, S::kDeleted}},
      {S::kReporting, {S::kReview, S::kClosed}},
      {S::kClosed, {S::kReporting, S::kArchived}},
      {S::kArchived, {}},
      {S::kDeleted, {}},
  };
  // Guards the table's completeness: a status added without a row fails here instead of silently
  // going untested.
  ASSERT_EQ(std::size(table), json::enum_values<CaseStatus>().size());
  const Timestamp at = Timestamp::from_unix_seconds(kCreated + 3600);

  // Both retention classes run over the same rows, so the only difference that shows is the
  // refused deletion under legal hold.
  for (RetentionClass retention : {RetentionClass::kOperational, RetentionClass::kLegalHold}) {
    for (const Row& row : table) {
      for (S to : json::enum_values<CaseStatus>()) {
        const bool in_table = std::ranges::find(row.allowed, to) != row.allowed.end();
        EXPECT_EQ(contracts::is_allowed_move(row.from, to), in_table)
            << json::json_word(row.from) << " -> " << json::json_word(to);
        // For example, draft to deleted under legal hold is in the table, yet expected is false.
        // is_allowed_move still returns true for it above, because that check does not consider
        // retention.
        const bool expected =
            in_table && !(retention == RetentionClass::kLegalHold && to == S::kDeleted);

        Case c = in_status(row.from, retention);
        // The case is serialized before the move so that a refusal can be shown to leave every
        // field intact, not just the status.
        const std::string before = json::to_json(c);
        const auto r = transition(c, to, at);
        const std::string what = std::string(json::json_word(row.from)) + " -> " +
                                 std::string(json::json_word(to)) + " under " +
                                 std::string(json::json_word(retention));
        ASSERT_EQ(r.has_value(), expected) << what;
        if (expected) {
          EXPECT_EQ(c.status, to) << what;
          EXPECT_EQ(c.updated_at, at) << what;
          // closed_at is set only when the target is closed; every other move from a fresh case
          // leaves it empty.
          EXPECT_EQ(c.closed_at, to == S::kClosed ? std::optional(at) : std::nullopt) << what;
          EXPECT_EQ(c.created_at, Timestamp::from_unix_seconds(kCreated)) << what;
        } else {
          // A refusal under legal hold reports the same InvalidTransition error as a move that is
          // missing from the table.
          EXPECT_EQ(r.error(), EngineError(EngineError::InvalidTransition{c.id, row.from, to}))
              << what;
          EXPECT_EQ(r.error().message(), "case " + c.id.debug_form() + " cannot transition " +
                                             std::string(json::json_word(row.from)) + " -> " +
                                             std::string(json::json_word(to)))
              << what;
          EXPECT_EQ(json::to_json(c), before) << what;
        }
      }
    }
  }
}

TEST(CaseTransitionTest, WalksTheWholeLifeStepByStep) {
  Case c = make_case();
  const CaseStatus path[] = {CaseStatus::kActive, CaseStatus::kReview, CaseStatus::kReporting,
                             CaseStatus::kClosed, CaseStatus::kArchived};
  // Each move adds 60 seconds, so the fourth move, to closed, happens at kCreated + 240.
  std::int64_t t = kCreated;
  for (CaseStatus to : path) {
    t += 60;
    ASSERT_TRUE(transition(c, to, Timestamp::from_unix_seconds(t)).has_value())
        << json::json_word(to);
    EXPECT_EQ(c.status, to);
    EXPECT_EQ(c.updated_at, Timestamp::from_unix_seconds(t));
  }
  // Archiving leaves the closing time alone.
  EXPECT_EQ(c.closed_at, Timestamp::from_unix_seconds(kCreated + 240));

  // Archived is terminal: every target status, archived itself included, is refused with the same
  // message.
  for (CaseStatus to : json::enum_values<CaseStatus>()) {
    const auto r = transition(c, to, Timestamp::from_unix_seconds(t + 60));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "case " + c.id.debug_form() + " cannot transition archived -> " +
                                       std::string(json::json_word(to)));
  }
}

// closed_at records the latest close. Reopening to reporting keeps the earlier value until the
// case is closed again.
TEST(CaseTransitionTest, ReopeningKeepsClosedAtUntilClosedAgain) {
  Case c = make_case();
  c.status = CaseStatus::kReporting;
  const Timestamp first = Timestamp::from_unix_seconds(kCreated + 100);
  const Timestamp reopened = Timestamp::from_unix_seconds(kCreated + 200);
  const Timestamp second = Timestamp::from_unix_seconds(kCreated + 300);

  ASSERT_TRUE(transition(c, CaseStatus::kClosed, first).has_value());
  EXPECT_EQ(c.closed_at, first);
  ASSERT_TRUE(transition(c, CaseStatus::kReporting, reopened).has_value());
  EXPECT_EQ(c.closed_at, first);
  EXPECT_EQ(c.updated_at, reopened);
  ASSERT_TRUE(transition(c, CaseStatus::kClosed, second).has_value());
  EXPECT_EQ(c.closed_at, second);
}

// The hold is the retention class, not the sensitivity level of the same name.
TEST(CaseTransitionTest, LegalHoldIsTheRetentionClassNotTheSensitivity) {
  // Retention is legal hold while sensitivity is low. Deletion from draft is refused with the
  // ordinary transition message, and other moves still succeed.
  Case held = make_case(RetentionClass::kLegalHold, Sensitivity::kLow);
  const auto r = transition(held, CaseStatus::kDeleted, Timestamp::from_unix_seconds(kCreated));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "case " + held.id.debug_form() + " cannot transition draft -> deleted");
  EXPECT_TRUE(
      transition(held, CaseStatus::kActive, Timestamp::from_unix_seconds(kCreated)).has_value());

  // A sensitivity named kLegalHold under operational retention places no hold, so the deletion
  // goes through.
  Case sensitive = make_case(RetentionClass::kOperational, Sensitivity::kLegalHold);
  EXPECT_TRUE(transition(sensitive, CaseStatus::kDeleted, Timestamp::from_unix_seconds(kCreated))
                  .has_value());
  EXPECT_EQ(sensitive.status, CaseStatus::kDeleted);
}

TEST(CaseReclassifyTest, AcceptsOnlyEscalationsOrTheSameLevel) {
  struct Row {
    Sensitivity from;
    Sensitivity to;
    bool accepted;
  };
  // Moving to the same level counts as accepted. Each rejected row moves to a level that is not an
  // escalation from its starting level.
  const Row rows[] = {
      {Sensitivity::kLow, Sensitivity::kLow, true},
      {Sensitivity::kLow, Sensitivity::kLegalHold, true},
      {Sensitivity::kConfidential, Sensitivity::kSourceSensitive, true},
      {Sensitivity::kSourceSensitive, Sensitivity::kConfidential, false},
      {Sensitivity::kLegalHold, Sensitivity::kHighRisk, false},
      {Sensitivity::kInternal, Sensitivity::kLow, false},
  };
  for (const Row& row : rows) {
    Case c = make_case(RetentionClass::kOperational, row.from);
    const std::string before = json::to_json(c);
    const auto r = reclassify(c, row.to);
    const std::string what =
        std::string(json::json_word(row.from)) + " -> " + std::string(json::json_word(row.to));
    ASSERT_EQ(r.has_value(), row.accepted) << what;
    if (row.accepted) {
      EXPECT_EQ(c.sensitivity, row.to) << what;
      // An accepted reclassification leaves updated_at at the creation time.
      EXPECT_EQ(c.updated_at, Timestamp::from_unix_seconds(kCreated)) << what;
    } else {
      // The message embeds the same "from -> to" text that is built into what.
      EXPECT_EQ(r.error().message(), "refused to downgrade sensitivity for case " +
                                         c.id.debug_form() + ": " + what + " is not an escalation");
      EXPECT_EQ(json::to_json(c), before) << what;
    }
  }
}

}  // namespace
}  // namespace casewarden::engine
