/*
 * Exercises evidence import and verification and the signed custody log they write to.
 * import_evidence hashes the bytes, or takes a hash the caller computed, builds an EvidenceItem
 * and starts a CustodyLog with one signed "evidence.imported" event. verify_evidence compares a
 * fresh hash with the recorded one and always appends an "evidence.hash_verified" event. On a
 * mismatch that event records failure, and the call returns TamperDetected. CustodyLog::verify
 * checks signatures, sequence numbers and previous-hash links. The fixture shares one case, owner,
 * two timestamps, a key from seed 7 and eight content bytes.
 */
#include "casewarden/engine/evidence.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "keelstone/crypto/hash.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::engine {
namespace {

using Bytes = std::vector<std::uint8_t>;
using contracts::CustodyAction;
using contracts::EvidenceItem;
using keelstone::audit::Actor;
using keelstone::audit::ActorType;
using keelstone::audit::AuditCategory;
using keelstone::audit::AuditResult;
using keelstone::audit::Severity;
using keelstone::audit::SignedAuditEvent;
using keelstone::contracts::IdentityId;
using keelstone::contracts::Timestamp;
using keelstone::crypto::SigningKey;
using keelstone::retention::RetentionClass;

// Fills all 32 secret bytes with the seed, so different seeds give different keys; seed 8 serves
// below as the wrong key.
SigningKey key_from(std::uint8_t seed) {
  std::array<std::uint8_t, 32> secret{};
  secret.fill(seed);
  return SigningKey::from_bytes(secret);
}

// Rebuilds the short id form that EngineError messages use, so expected messages can be assembled
// for ids minted at run time.
std::string evidence_debug_form(const contracts::EvidenceId& id) {
  return "EvidenceId(" + id.to_string().substr(0, 8) + "\u2026)";
}

// Collapses a result to "ok" or its error message, so that success and each failure compare as one
// string.
std::string outcome(const EngineResult<void>& result) {
  return result ? std::string("ok") : result.error().message();
}

class EvidenceTest : public ::testing::Test {
 protected:
  // Seals a fixed five-byte title under a 32-byte key with the purpose "evidence-title". It
  // imports with no description or source, operational retention, now_ as the time and key_ as the
  // signer.
  ImportedEvidence import(const Bytes& bytes) const {
    const std::array<std::uint8_t, 32> title_key{};
    const std::array<std::uint8_t, 5> title = {'m', 'e', 'm', 'o', '1'};
    auto imported = import_evidence(case_id_, bytes, contracts::EvidenceType::kDocument,
                                    keelstone::contracts::ObjectId::new_id(),
                                    keelstone::crypto::EncryptedEnvelope::seal(
                                        title, title_key, keelstone::contracts::KeyId::new_id(),
                                        now_, std::nullopt, {"evidence-title"})
                                        .value(),
                                    std::nullopt, std::nullopt, owner_,
                                    RetentionClass::kOperational, now_, key_);
    EXPECT_TRUE(imported.has_value()) << imported.error().message();
    return std::move(*imported);
  }

  // A log of three events: the import and two verifications of unchanged bytes.
  std::pair<EvidenceItem, CustodyLog> three_event_log() const {
    // Both verifications use unchanged bytes at later_, so each succeeds and the log holds
    // sequences 1, 2 and 3.
    ImportedEvidence imported = import(bytes_);
    EXPECT_EQ(outcome(verify_evidence(imported.item, bytes_, owner_, later_, key_, imported.log)),
              "ok");
    EXPECT_EQ(outcome(verify_evidence(imported.item, bytes_, owner_, later_, key_, imported.log)),
              "ok");
    return {std::move(imported.item), std::move(imported.log)};
  }

  // Checks against the public half of key_, the same key that signed every event in these tests.
  std::string verify(const CustodyLog& log, const EvidenceItem& item) const {
    return outcome(log.verify(item.id, key_.verifying_key()));
  }

  contracts::CaseId case_id_ = contracts::CaseId::new_id();
  IdentityId owner_ = IdentityId::new_id();
  // now_ stamps imports and later_ stamps verifications, so the test can tell which event came
  // from which step.
  Timestamp now_ = Timestamp::from_str("2024-05-01T09:30:00Z").value();
  Timestamp later_ = Timestamp::from_str("2024-05-02T10:00:00Z").value();
  SigningKey key_ = key_from(7);
  Bytes bytes_ = {'e', 'v', 'i', 'd', 'e', 'n', 'c', 'e'};
};

// Audit events carry this id as their product_id, as the import test checks.
TEST(ProductIdTest, IsTheCasewardenSlug) { EXPECT_EQ(product_id().as_str(), "casewarden"); }

TEST_F(EvidenceTest, ImportRecordsTheHashAndOneSignedImportEvent) {
  const ImportedEvidence imported = import(bytes_);
  const EvidenceItem& item = imported.item;
  EXPECT_EQ(item.case_id, case_id_);
  EXPECT_EQ(item.original_hash, keelstone::crypto::blake3_hash(bytes_));
  EXPECT_EQ(item.imported_at, now_);
  EXPECT_EQ(item.imported_by, owner_);
  EXPECT_EQ(item.chain_of_custody_state, contracts::CustodyState::kImported);
  EXPECT_EQ(item.redaction_state, contracts::RedactionState::kUnredacted);
  EXPECT_FALSE(item.normalized_hash.has_value());
  EXPECT_FALSE(item.captured_at.has_value());

  // Sequences start at 1, and the first event has no previous hash because nothing precedes it.
  ASSERT_EQ(imported.log.size(), 1U);
  const SignedAuditEvent& entry = imported.log.events()[0];
  EXPECT_EQ(entry.sequence, 1U);
  const auto& e = entry.event;
  EXPECT_EQ(e.product_id.as_str(), "casewarden");
  EXPECT_EQ(e.action, "evidence.imported");
  EXPECT_EQ(e.result, AuditResult::kSuccess);
  EXPECT_EQ(e.severity, Severity::kInfo);
  EXPECT_EQ(e.retention_class, RetentionClass::kOperational);
  EXPECT_EQ(e.category, AuditCategory::kDataAccess);
  EXPECT_EQ(e.target.target_type, "evidence");
  EXPECT_EQ(e.target.target_id, item.id.to_string());
  EXPECT_EQ(e.occurred_at, now_);
  EXPECT_FALSE(e.previous_event_hash.has_value());
  EXPECT_FALSE(e.tenant_id.has_value());
  EXPECT_TRUE(e.redaction_markers.empty());
  // The actor is named by the eight-digit redacted form, never in full.
  EXPECT_EQ(e.actor.actor_type, ActorType::kUser);
  EXPECT_EQ(e.actor.actor_id, owner_.to_string().substr(0, 8) + "\u2026");
  EXPECT_FALSE(e.actor.display_name_encrypted.has_value());
  EXPECT_EQ(verify(imported.log, item), "ok");
}

TEST_F(EvidenceTest, ImportKeepsWhatTheCallerGaveInItsPlace) {
  const std::array<std::uint8_t, 32> sealing_key{};
  // Views the text's characters as bytes and seals them under one zero-filled key with the given
  // purpose.
  const auto seal = [&](std::string_view text, std::string purpose) {
    return keelstone::crypto::EncryptedEnvelope::seal(
               {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, sealing_key,
               keelstone::contracts::KeyId::new_id(), now_, std::nullopt, {std::move(purpose)})
        .value();
  };
  const auto title = seal("title", "evidence-title");
  const auto description = seal("description", "evidence-description");
  const auto reference = keelstone::contracts::ObjectId::new_id();
  const auto source = contracts::SourceId::new_id();
  auto imported =
      import_evidence(case_id_, bytes_, contracts::EvidenceType::kInterviewRecord, reference, title,
                      description, source, owner_, RetentionClass::kLegalHold, now_, key_);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  const EvidenceItem& item = imported->item;
  EXPECT_EQ(item.source_id, source);
  EXPECT_EQ(keelstone::json::to_json(item.title_encrypted), keelstone::json::to_json(title));
  ASSERT_TRUE(item.description_encrypted.has_value());
  EXPECT_EQ(keelstone::json::to_json(*item.description_encrypted),
            keelstone::json::to_json(description));
  EXPECT_EQ(item.evidence_type, contracts::EvidenceType::kInterviewRecord);
  EXPECT_EQ(item.object_reference, reference);
  EXPECT_EQ(item.retention_class, RetentionClass::kLegalHold);
  // The item's retention class is not the import event's, which the action fixes.
  EXPECT_EQ(imported->log.events()[0].event.retention_class, RetentionClass::kOperational);
  // Every import mints a new evidence id, even for identical bytes.
  EXPECT_NE(import(bytes_).item.id, item.id);
}

// Empty input is still hashed rather than refused, and the result is the fixed BLAKE3 digest of
// zero bytes with its algorithm prefix.
TEST_F(EvidenceTest, ImportOfNoBytesHashesTheEmptyInput) {
  const ImportedEvidence imported = import({});
  EXPECT_EQ(imported.item.original_hash.to_string(),
            "blake3:af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

TEST_F(EvidenceTest, VerifyingUnchangedBytesAppendsALinkedSuccessEvent) {
  ImportedEvidence imported = import(bytes_);
  EXPECT_EQ(outcome(verify_evidence(imported.item, bytes_, owner_, later_, key_, imported.log)),
            "ok");
  ASSERT_EQ(imported.log.size(), 2U);
  const SignedAuditEvent& first = imported.log.events()[0];
  const SignedAuditEvent& second = imported.log.events()[1];
  EXPECT_EQ(second.sequence, 2U);
  // The link is the first event's own hash, computed over its content, stored in the next event.
  EXPECT_EQ(second.event.previous_event_hash, first.event.event_hash().value());
  EXPECT_EQ(second.event.action, "evidence.hash_verified");
  EXPECT_EQ(second.event.result, AuditResult::kSuccess);
  EXPECT_EQ(second.event.severity, Severity::kInfo);
  // Verification events use security retention and category, unlike the import's operational
  // retention and data-access category.
  EXPECT_EQ(second.event.retention_class, RetentionClass::kSecurity);
  EXPECT_EQ(second.event.category, AuditCategory::kSecurity);
  EXPECT_EQ(second.event.occurred_at, later_);
  EXPECT_EQ(verify(imported.log, imported.item), "ok");
}

TEST_F(EvidenceTest, VerifyingChangedBytesRecordsTheFailureAndReportsTampering) {
  struct Case {
    std::string name;
    Bytes bytes;
  };
  Bytes flipped = bytes_;
  // Flipping the low bit at index 3 turns 'd' into 'e': same length, one bit changed.
  flipped[3] ^= 0x01;
  Bytes longer = bytes_;
  longer.push_back(0);
  const Case kCases[] = {
      {"one bit flipped", flipped},
      {"one byte more", longer},
      {"one byte less", Bytes(bytes_.begin(), bytes_.end() - 1)},
      {"nothing", {}},
  };
  for (const Case& c : kCases) {
    // Each case starts from a fresh import, so after the failed check the log holds exactly the
    // import and one failure.
    ImportedEvidence imported = import(bytes_);
    const auto verified =
        verify_evidence(imported.item, c.bytes, owner_, later_, key_, imported.log);
    EXPECT_EQ(outcome(verified), "evidence " + evidence_debug_form(imported.item.id) +
                                     " failed hash verification: recorded and recomputed "
                                     "hashes differ")
        << c.name;
    const auto* tamper = verified.error().get_if<EngineError::TamperDetected>();
    ASSERT_NE(tamper, nullptr) << c.name;
    EXPECT_EQ(tamper->evidence_id, imported.item.id) << c.name;
    EXPECT_EQ(tamper->recorded, imported.item.original_hash) << c.name;
    EXPECT_EQ(tamper->recomputed, keelstone::crypto::blake3_hash(c.bytes)) << c.name;
    ASSERT_EQ(imported.log.size(), 2U) << c.name;
    const auto& event = imported.log.events()[1].event;
    EXPECT_EQ(event.action, "evidence.hash_verified") << c.name;
    EXPECT_EQ(event.result, AuditResult::kFailure) << c.name;
    EXPECT_EQ(event.severity, Severity::kNotice) << c.name;
    // A failure entry is signed and linked like any other, so the log still verifies.
    EXPECT_EQ(verify(imported.log, imported.item), "ok") << c.name;
  }
}

TEST_F(EvidenceTest, AHashTakenElsewhereIsRecordedAndComparedAsGiven) {
  // Streamed content: the caller hashes the pieces it stores.
  keelstone::crypto::Blake3Hasher hasher;
  // Hashing the content in two pieces (3 and 5 bytes) gives the same digest as hashing it at once,
  // which the check below relies on.
  hasher.update(std::span(bytes_).first(3));
  hasher.update(std::span(bytes_).subspan(3));
  const keelstone::crypto::ContentHash streamed = hasher.finalize();
  // This overload takes a ContentHash instead of bytes and records it as given; the title is
  // borrowed from another import.
  auto imported =
      import_evidence(case_id_, streamed, contracts::EvidenceType::kVideo,
                      keelstone::contracts::ObjectId::new_id(), import(bytes_).item.title_encrypted,
                      std::nullopt, std::nullopt, owner_, RetentionClass::kOperational, now_, key_);
  ASSERT_TRUE(imported.has_value()) << imported.error().message();
  EXPECT_EQ(imported->item.original_hash, keelstone::crypto::blake3_hash(bytes_));
  ASSERT_EQ(imported->log.size(), 1U);
  EXPECT_EQ(imported->log.events()[0].event.action, "evidence.imported");

  // With a hash as input, no bytes are reread; a success then a failure grow the log from 1 to 3
  // events.
  EXPECT_EQ(outcome(verify_evidence(imported->item, streamed, owner_, later_, key_, imported->log)),
            "ok");
  const keelstone::crypto::ContentHash other = keelstone::crypto::blake3_hash(Bytes{});
  const auto tampered = verify_evidence(imported->item, other, owner_, later_, key_, imported->log);
  const auto* tamper = tampered.error().get_if<EngineError::TamperDetected>();
  ASSERT_NE(tamper, nullptr);
  EXPECT_EQ(tamper->recomputed, other);
  ASSERT_EQ(imported->log.size(), 3U);
  EXPECT_EQ(imported->log.events()[1].event.result, AuditResult::kSuccess);
  EXPECT_EQ(imported->log.events()[2].event.result, AuditResult::kFailure);
  EXPECT_EQ(verify(imported->log, imported->item), "ok");
}

TEST_F(EvidenceTest, VerifyingWithoutAStoredLogStartsANewOne) {
  const ImportedEvidence imported = import(bytes_);
  CustodyLog log;
  const IdentityId other = IdentityId::new_id();
  // An empty log makes this verification the first event, signed for a different actor than the
  // importer.
  EXPECT_EQ(outcome(verify_evidence(imported.item, bytes_, other, later_, key_, log)), "ok");
  ASSERT_EQ(log.size(), 1U);
  EXPECT_EQ(log.events()[0].sequence, 1U);
  EXPECT_FALSE(log.events()[0].event.previous_event_hash.has_value());
  // The actor appears only in redacted form, the same eight-character form used for the importer.
  EXPECT_EQ(log.events()[0].event.actor.actor_id, other.redacted());
}

TEST_F(EvidenceTest, AppendDerivesSeverityFromTheResult) {
  struct Case {
    AuditResult result;
    Severity severity;
  };
  // Failure, denied and expired map to notice; every other result maps to info.
  const Case kCases[] = {
      {AuditResult::kSuccess, Severity::kInfo},   {AuditResult::kFailure, Severity::kNotice},
      {AuditResult::kDenied, Severity::kNotice},  {AuditResult::kCancelled, Severity::kInfo},
      {AuditResult::kExpired, Severity::kNotice}, {AuditResult::kPartial, Severity::kInfo},
      {AuditResult::kUnknown, Severity::kInfo},
  };
  const auto id = contracts::EvidenceId::new_id();
  CustodyLog log;
  for (const Case& c : kCases) {
    // Appending returns a result, so each of the seven appends must succeed before its event is
    // inspected.
    ASSERT_EQ(outcome(log.append(id, CustodyAction::kExported, Actor{ActorType::kUser, "x", {}},
                                 c.result, now_, key_)),
              "ok");
    const auto& event = log.events().back().event;
    EXPECT_EQ(event.severity, c.severity) << static_cast<int>(c.result);
    EXPECT_EQ(event.action, "evidence.exported");
    // An export event uses privacy-sensitive retention and the privacy category whatever its
    // result.
    EXPECT_EQ(event.retention_class, RetentionClass::kPrivacySensitive);
    EXPECT_EQ(event.category, AuditCategory::kPrivacy);
  }
  // Seven appends to an empty log end at sequence 7.
  EXPECT_EQ(log.events().back().sequence, 7U);
  EXPECT_EQ(outcome(log.verify(id, key_.verifying_key())), "ok");
}

TEST_F(EvidenceTest, VerifyRejectsTamperedLogs) {
  const auto [item, log] = three_event_log();
  ASSERT_EQ(log.size(), 3U);
  const std::string prefix =
      "chain of custody for evidence " + evidence_debug_form(item.id) + " does not verify: ";
  const std::string bad_signature = prefix + "signature verification failed";
  // Builds the message for a previous-hash mismatch found at the given sequence.
  const auto broken_at = [&](int sequence) {
    return prefix + "validation failed: audit chain broken at sequence " +
           std::to_string(sequence) + ": previous-hash link does not match the preceding event";
  };

  using Events = std::vector<SignedAuditEvent>;
  struct Case {
    std::string name;
    std::function<void(Events&)> change;
    std::string expected;
  };
  // Editing a field or borrowing another signature fails signature checks. Reordering or removing
  // a leading or middle entry breaks a link at the sequence named. A renumbered sequence is
  // reported as a gap. Dropping the tail, or every entry, still verifies, because only the entries
  // present are checked against each other.
  const std::vector<Case> kCases = {
      {"action changed", [](Events& e) { e[1].event.action = "evidence.viewed"; }, bad_signature},
      {"result changed", [](Events& e) { e[0].event.result = AuditResult::kFailure; },
       bad_signature},
      {"actor named in full", [&](Events& e) { e[2].event.actor.actor_id = owner_.to_string(); },
       bad_signature},
      {"signature of another entry", [](Events& e) { e[2].signature = e[1].signature; },
       bad_signature},
      {"two entries swapped", [](Events& e) { std::swap(e[1], e[2]); }, broken_at(3)},
      {"first entry removed", [](Events& e) { e.erase(e.begin()); }, broken_at(2)},
      {"middle entry removed", [](Events& e) { e.erase(e.begin() + 1); }, broken_at(3)},
      {"sequence renumbered", [](Events& e) { e[1].sequence = 5; },
       prefix + "validation failed: audit chain sequence gap: expected 2, found 5"},
      {"last entry removed", [](Events& e) { e.pop_back(); }, "ok"},
      {"every entry removed", [](Events& e) { e.clear(); }, "ok"},
  };
  for (const Case& c : kCases) {
    // Each case edits its own copy, so every case starts from the intact three-event log.
    Events events = log.events();
    c.change(events);
    EXPECT_EQ(verify(CustodyLog(std::move(events)), item), c.expected) << c.name;
  }

  // Signatures from seed 7 fail under the key from seed 8.
  EXPECT_EQ(outcome(log.verify(item.id, key_from(8).verifying_key())), bad_signature);
}

TEST_F(EvidenceTest, LogsRoundTripThroughJsonAsAnArrayOfEvents) {
  const auto [item, log] = three_event_log();
  const std::string text = keelstone::json::to_json(log, keelstone::json::Style::kPretty);
  ASSERT_FALSE(text.empty());
  // A log serialises as a bare JSON array of its events.
  EXPECT_EQ(text.front(), '[');
  const auto back = keelstone::json::from_json<CustodyLog>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, log);
  EXPECT_EQ(verify(*back, item), "ok");

  // An appended event links to the last one as read back.
  CustodyLog resumed = *back;
  EXPECT_EQ(outcome(verify_evidence(item, bytes_, owner_, later_, key_, resumed)), "ok");
  // Reading the log back keeps its sequences, so the next event gets sequence 4 and links to the
  // third.
  EXPECT_EQ(resumed.events().back().sequence, 4U);
  EXPECT_EQ(verify(resumed, item), "ok");

  // An empty log writes as an empty array, while null is refused with a type error that gives line
  // and column.
  EXPECT_EQ(keelstone::json::to_json(CustodyLog()), "[]");
  const auto refused = keelstone::json::from_json<CustodyLog>("null");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid type: null, expected a sequence at line 1 column 1");
}

}  // namespace
}  // namespace casewarden::engine
