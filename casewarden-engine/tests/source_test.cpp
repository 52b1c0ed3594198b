/*
 * Tests register_source and reveal_identity. register_source builds an unverified, unrevoked
 * source with a new id and keeps the label text exactly as given. reveal_identity refuses, in this
 * order, a source with no sealed identity, a revoked source and any decision other than Allow. It
 * then opens the envelope with the caller's key, time and associated data, passing the envelope's
 * own error text on unchanged. The fixture seals a fixed name under key_ and associated_data_ so
 * that the same values open it.
 */
#include "casewarden/engine/source.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace casewarden::engine {
namespace {

using contracts::ReliabilityRating;
using contracts::RiskLevel;
using contracts::Source;
using contracts::SourceLabel;
using contracts::SourceType;
using keelstone::contracts::KeyId;
using keelstone::contracts::Timestamp;
using keelstone::crypto::EncryptedEnvelope;
using keelstone::policy::Decision;

// The debug form in which engine messages name a source.
std::string debug_form(const contracts::SourceId& id) {
  // The first eight characters of the id text followed by an ellipsis, matching how engine error
  // messages abbreviate a source id.
  return "SourceId(" + id.to_string().substr(0, 8) + "\u2026)";
}

std::string text_of(const keelstone::crypto::SecretBytes& bytes) {
  // Reads the secret bytes as characters, so a revealed name can be compared as text.
  return {reinterpret_cast<const char*>(bytes.span().data()), bytes.size()};
}

class RevealIdentityTest : public ::testing::Test {
 protected:
  // seal and reveal both use key_, so any fixed fill lets the sealed identity open; tests that
  // need a wrong key alter a copy.
  RevealIdentityTest() { key_.fill(0x5a); }

  // A source of a new case, sealed identity "Jane Doe" when `sealed`, revoked when `revoked`.
  Source source(bool sealed, bool revoked,
                std::optional<Timestamp> expires_at = std::nullopt) const {
    std::optional<EncryptedEnvelope> identity;
    if (sealed) {
      const std::string_view name = "Jane Doe";
      // Sealed at now_ with the fixture's associated data. An expires_at passed here is what
      // PassesOnTheEnvelopesOwnError uses to force expiry.
      identity =
          EncryptedEnvelope::seal({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()},
                                  key_, KeyId::new_id(), now_, expires_at, associated_data_)
              .value();
    }
    Source s =
        register_source(contracts::CaseId::new_id(), SourceLabel::try_from("Informant A").value(),
                        SourceType::kHuman, std::move(identity),
                        ReliabilityRating::kProtectedSource, RiskLevel::kCritical, now_);
    // Revocation is set after registration, because register_source always produces an unrevoked
    // source.
    if (revoked) s.revoked_at = now_;
    return s;
  }

  // The outcome's message, or "ok: " and the identity.
  std::string reveal(const Source& s, Decision decision) const {
    return outcome(reveal_identity(s, decision, key_, now_, associated_data_));
  }

  // Flattens success and failure into one string so tests compare a single value; on success it
  // gives "ok: " followed by the identity.
  static std::string outcome(const EngineResult<keelstone::crypto::SecretBytes>& result) {
    if (!result) return result.error().message();
    return "ok: " + text_of(*result);
  }

  std::array<std::uint8_t, 32> key_{};
  Timestamp now_ = Timestamp::from_str("2024-05-01T09:30:00Z").value();
  std::vector<std::string> associated_data_ = {"source-identity", "case-1"};
};

// The label keeps its leading and trailing spaces, so registration does not trim it; the identity
// and notes stay absent.
TEST(RegisterSourceTest, BuildsAnUnverifiedUnrevokedSource) {
  const auto case_id = contracts::CaseId::new_id();
  const Timestamp now = Timestamp::from_unix_seconds(1'714'555'800);
  const Source a =
      register_source(case_id, SourceLabel::try_from(" Informant A ").value(), SourceType::kDataset,
                      std::nullopt, ReliabilityRating::kMixed, RiskLevel::kMedium, now);
  EXPECT_EQ(a.case_id, case_id);
  EXPECT_EQ(a.source_label.as_str(), " Informant A ");
  EXPECT_FALSE(a.identity_sealed.has_value());
  EXPECT_EQ(a.source_type, SourceType::kDataset);
  EXPECT_EQ(a.verification_state, contracts::VerificationState::kUnverified);
  EXPECT_EQ(a.reliability_rating, ReliabilityRating::kMixed);
  EXPECT_EQ(a.risk_level, RiskLevel::kMedium);
  EXPECT_EQ(a.created_at, now);
  EXPECT_EQ(a.updated_at, now);
  EXPECT_FALSE(a.revoked_at.has_value());
  EXPECT_FALSE(a.notes_encrypted.has_value());

  const Source b =
      register_source(case_id, SourceLabel::try_from("B").value(), SourceType::kDataset,
                      std::nullopt, ReliabilityRating::kMixed, RiskLevel::kMedium, now);
  // Two sources registered with equal fields still get different ids.
  EXPECT_NE(a.id, b.id);
}

TEST_F(RevealIdentityTest, AllowOpensTheSealedIdentity) {
  EXPECT_EQ(reveal(source(true, false), Decision::kAllow), "ok: Jane Doe");
}

TEST_F(RevealIdentityTest, RefusesInOrderNoIdentityRevokedNotAllowed) {
  struct Case {
    std::string name;
    bool sealed;
    bool revoked;
    Decision decision;
    std::string_view message;  // after "source <id> " or "identity reveal for source <id> "
  };
  // The first case is revoked and allowed yet reports the missing identity, and revoked-and-denied
  // reports the revocation. So the identity check comes first, then revocation, then the decision.
  const Case kCases[] = {
      {"no identity, even revoked and allowed", false, true, Decision::kAllow,
       "has no sealed identity to reveal"},
      {"no identity, denied", false, false, Decision::kDeny, "has no sealed identity to reveal"},
      {"revoked and allowed", true, true, Decision::kAllow,
       "is revoked and its identity may not be revealed"},
      {"revoked and denied", true, true, Decision::kDeny,
       "is revoked and its identity may not be revealed"},
  };
  for (const Case& c : kCases) {
    const Source s = source(c.sealed, c.revoked);
    EXPECT_EQ(reveal(s, c.decision), "source " + debug_form(s.id) + " " + std::string(c.message))
        << c.name;
  }
}

TEST_F(RevealIdentityTest, EveryDecisionButAllowIsRefused) {
  const Source s = source(true, false);
  const std::string expected = "identity reveal for source " + debug_form(s.id) +
                               " requires an explicit Allow policy decision";
  // The same refusal message is returned for every decision except Allow.
  for (Decision d :
       {Decision::kDeny, Decision::kWarn, Decision::kRequireApproval,
        Decision::kRequireReauthentication, Decision::kRequireException, Decision::kPass,
        Decision::kFail, Decision::kNotApplicable, Decision::kUnknown}) {
    EXPECT_EQ(reveal(s, d), expected) << keelstone::json::display_name(d);
  }
}

TEST_F(RevealIdentityTest, PassesOnTheEnvelopesOwnError) {
  const Source s = source(true, false);
  std::array<std::uint8_t, 32> wrong_key = key_;
  // Flipping one bit of the key makes opening fail with the envelope's "decryption failed" text.
  wrong_key[0] ^= 1;
  EXPECT_EQ(outcome(reveal_identity(s, Decision::kAllow, wrong_key, now_, associated_data_)),
            "decryption failed");

  const std::vector<std::string> other_context = {"source-identity", "case-2"};
  // Changing only the second associated-data item fails validation even with the right key.
  EXPECT_EQ(outcome(reveal_identity(s, Decision::kAllow, key_, now_, other_context)),
            "validation failed: envelope associated data does not match the expected context");

  // The envelope expires at now_ and is opened one second later. The error reports the expiry
  // instant from the envelope, not the time of the call.
  const Source expiring = source(true, false, now_);
  EXPECT_EQ(outcome(reveal_identity(expiring, Decision::kAllow, key_,
                                    Timestamp::from_unix_seconds(now_.unix_seconds() + 1),
                                    associated_data_)),
            "envelope expired at 2024-05-01T09:30:00Z");
}

}  // namespace
}  // namespace casewarden::engine
