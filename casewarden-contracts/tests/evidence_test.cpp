/*
 * Tests the JSON form of EvidenceItem and the fixed texts and mappings of the evidence
 * enumerations. A fixture builds one record with every required field set and every optional field
 * empty. The JSON tests write that record, edit the text with `replaced`, and read it back,
 * comparing either single fields or the rewritten text. Reading is checked for the object form and
 * for a positional array form, and each refusal is checked by the start of the parser's message.
 * The last two tests pin each enumeration value and each custody action to its position, word,
 * display name, retention class and audit category.
 */
#include "casewarden/contracts/evidence.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::contracts {
namespace {

using casewarden::test_support::in_quotes;
using keelstone::contracts::IdentityId;
using keelstone::contracts::KeyId;
using keelstone::contracts::ObjectId;
using keelstone::contracts::Timestamp;
using keelstone::crypto::ContentHash;
using keelstone::crypto::EncryptedEnvelope;
using keelstone::retention::RetentionClass;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Replaces only the first occurrence of `from`. When `from` is absent the text comes back
// unchanged, so a refusal case built on a pattern that is not there would parse successfully and
// fail its ASSERT.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

class EvidenceItemJsonTest : public ::testing::Test {
 protected:
  // Each call makes fresh identifiers through new_id, so two calls give different records. The
  // tests therefore compare against one stored copy, never against a second call.
  static EvidenceItem item() {
    const std::array<std::uint8_t, 32> key{};
    const std::array<std::uint8_t, 3> title = {'m', 'a', 'p'};
    // Arguments follow the field order: id, case, source, title, description, type, object,
    // original hash, normalized hash, capture time, import time, importer, custody, retention,
    // redaction. The four empty optionals are the keys the first test expects to be left out, and
    // the original hash is taken over the same three title bytes.
    return EvidenceItem{
        EvidenceId::new_id(),
        CaseId::new_id(),
        std::nullopt,
        EncryptedEnvelope::seal(title, key, KeyId::new_id(), Timestamp::from_unix_seconds(0),
                                std::nullopt, {"evidence-title"})
            .value(),
        std::nullopt,
        EvidenceType::kWebArchive,
        ObjectId::new_id(),
        keelstone::crypto::blake3_hash(title),
        std::nullopt,
        std::nullopt,
        Timestamp::from_str("2024-05-01T09:30:00Z").value(),
        IdentityId::new_id(),
        CustodyState::kImported,
        RetentionClass::kOperational,
        RedactionState::kUnredacted};
  }
};

TEST_F(EvidenceItemJsonTest, WritesEveryRequiredKeyInOrderAndLeavesOutAbsentOnes) {
  const std::string text = keelstone::json::to_json(item());
  // Each key is searched from the previous match, so finding all of them proves they appear in
  // this order. The trailing colon makes the match a key rather than an equal string value.
  std::size_t last = 0;
  for (std::string_view key : {"id", "case_id", "title_encrypted", "evidence_type",
                               "object_reference", "original_hash", "imported_at", "imported_by",
                               "chain_of_custody_state", "retention_class", "redaction_state"}) {
    const std::size_t at = text.find(in_quotes(key) + ":", last);
    ASSERT_NE(at, std::string::npos) << key;
    last = at;
  }
  for (std::string_view key :
       {"source_id", "description_encrypted", "normalized_hash", "captured_at"}) {
    EXPECT_THAT(text, Not(HasSubstr(in_quotes(key)))) << key;
  }
  // Enumerations are written as their JSON words, and the hash as an algorithm-prefixed string
  // beginning with blake3:.
  EXPECT_THAT(text, HasSubstr(R"("evidence_type":"web_archive")"));
  EXPECT_THAT(text, HasSubstr(R"("chain_of_custody_state":"imported")"));
  EXPECT_THAT(text, HasSubstr(R"("redaction_state":"unredacted")"));
  EXPECT_THAT(text, HasSubstr(R"("original_hash":"blake3:)"));
}

TEST_F(EvidenceItemJsonTest, RoundTripsWithEveryOptionalField) {
  EvidenceItem full = item();
  full.source_id = SourceId::new_id();
  full.description_encrypted = full.title_encrypted;
  // This is the hash of empty input, so normalized_hash gets a value distinct from the original
  // hash of the title bytes.
  full.normalized_hash = keelstone::crypto::blake3_hash({});
  // 86,400 seconds is one day after the Unix epoch.
  full.captured_at = Timestamp::from_unix_seconds(86'400);
  const std::string text = keelstone::json::to_json(full, keelstone::json::Style::kPretty);
  const auto back = keelstone::json::from_json<EvidenceItem>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // Rewriting the read record must give the same pretty text, which covers every field at once.
  // The two direct checks add field-level failure messages for two of the optionals.
  EXPECT_EQ(keelstone::json::to_json(*back, keelstone::json::Style::kPretty), text);
  EXPECT_EQ(back->source_id, full.source_id);
  EXPECT_EQ(back->normalized_hash, full.normalized_hash);
}

TEST_F(EvidenceItemJsonTest, ReadsNullOptionalsAsAbsent) {
  const std::string plain = keelstone::json::to_json(item());
  // Inserts an explicit null for each of the four optional keys just before evidence_type, keeping
  // the rest of the text as written.
  const std::string with_nulls =
      replaced(plain, R"("evidence_type")",
               R"("source_id":null,"description_encrypted":null,"normalized_hash":null,)"
               R"("captured_at":null,"evidence_type")");
  const auto read = keelstone::json::from_json<EvidenceItem>(with_nulls);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->normalized_hash.has_value());
  // Nulls read as absent, so writing the record again leaves those keys out and matches the plain
  // text exactly.
  EXPECT_EQ(keelstone::json::to_json(*read), plain);
}

TEST_F(EvidenceItemJsonTest, ReadsOnlyAFullArray) {
  const EvidenceItem original = item();
  const std::string title = keelstone::json::to_json(original.title_encrypted);
  // These are the positional values in field order, 15 in all, with null for the four empty
  // optionals. The evidence type is given in object form, with the variant word as the only key
  // and null as its content.
  const std::string values[] = {in_quotes(original.id.to_string()),
                                in_quotes(original.case_id.to_string()),
                                "null",
                                title,
                                "null",
                                R"({"web_archive":null})",
                                in_quotes(original.object_reference.to_string()),
                                in_quotes(original.original_hash.to_string()),
                                "null",
                                "null",
                                R"("2024-05-01T09:30:00Z")",
                                in_quotes(original.imported_by.to_string()),
                                R"("imported")",
                                R"("operational")",
                                R"("unredacted")"};
  std::string array = "[";
  // The size check skips the comma before the first value, while the text is still just the
  // opening bracket.
  for (const std::string& v : values) array += (array.size() == 1 ? "" : ",") + v;
  const auto read = keelstone::json::from_json<EvidenceItem>(array + "]");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(keelstone::json::to_json(*read), keelstone::json::to_json(original));

  // Cutting at the last comma drops the final redaction_state value and leaves 14 elements. The
  // reader refuses that array and names both the count found and the count expected.
  const std::string short_array = array.substr(0, array.rfind(',')) + "]";
  const auto refused = keelstone::json::from_json<EvidenceItem>(short_array);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message,
              StartsWith("invalid length 14, expected struct EvidenceItem with 15 elements"));
}

TEST_F(EvidenceItemJsonTest, RefusesMalformedRecords) {
  const std::string plain = keelstone::json::to_json(item());
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  };
  // Each case breaks one thing in the plain record. Renaming the key original_hash to x leaves
  // that field missing, and a null redaction state is refused as a non-identifier. The display
  // name WebArchive is refused where the word web_archive is read, with every word listed in
  // order. An md5 prefix is refused by naming the algorithm.
  const Case kCases[] = {
      {"missing hash", replaced(plain, R"("original_hash")", R"("x")"),
       "missing field `original_hash`"},
      {"redaction state null", replaced(plain, R"("unredacted")", "null"),
       "invalid type: null, expected variant identifier"},
      {"unknown evidence type", replaced(plain, R"("web_archive")", R"("WebArchive")"),
       "unknown variant `WebArchive`, expected one of `document`, `image`, `audio`, `video`, "
       "`web_archive`, `dataset`, `note`, `interview_record`, `external_reference`, "
       "`system_export`"},
      {"hash of another algorithm", replaced(plain, R"("blake3:)", R"("md5:)"),
       "unknown or rejected algorithm: md5"},
  };
  for (const Case& c : kCases) {
    const auto read = keelstone::json::from_json<EvidenceItem>(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    // Messages are matched by their start because the parser appends a position after " at line ".
    EXPECT_THAT(read.error().message, StartsWith(c.message + " at line ")) << c.name;
  }
}

TEST(EvidenceEnumerationTest, WordsAndDisplayNamesFollowTheTables) {
  struct TypeCase {
    EvidenceType type;
    std::string_view word;
    std::string_view name;
  };
  const TypeCase kTypes[] = {
      {EvidenceType::kDocument, "document", "Document"},
      {EvidenceType::kImage, "image", "Image"},
      {EvidenceType::kAudio, "audio", "Audio"},
      {EvidenceType::kVideo, "video", "Video"},
      {EvidenceType::kWebArchive, "web_archive", "WebArchive"},
      {EvidenceType::kDataset, "dataset", "Dataset"},
      {EvidenceType::kNote, "note", "Note"},
      {EvidenceType::kInterviewRecord, "interview_record", "InterviewRecord"},
      {EvidenceType::kExternalReference, "external_reference", "ExternalReference"},
      {EvidenceType::kSystemExport, "system_export", "SystemExport"},
  };
  // Repeats the EvidenceType and CustodyState rows of enumeration_test.cpp, checking position,
  // written JSON and display name for each value.
  for (std::size_t i = 0; i < std::size(kTypes); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kTypes[i].type), i);
    EXPECT_EQ(keelstone::json::to_json(kTypes[i].type), in_quotes(kTypes[i].word));
    EXPECT_EQ(keelstone::json::display_name(kTypes[i].type), kTypes[i].name);
  }

  struct StateCase {
    CustodyState state;
    std::string_view word;
    std::string_view name;
  };
  const StateCase kStates[] = {
      {CustodyState::kImported, "imported", "Imported"},
      {CustodyState::kUnderReview, "under_review", "UnderReview"},
      {CustodyState::kVerified, "verified", "Verified"},
      {CustodyState::kTamperSuspected, "tamper_suspected", "TamperSuspected"},
      {CustodyState::kArchived, "archived", "Archived"},
  };
  for (std::size_t i = 0; i < std::size(kStates); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kStates[i].state), i);
    EXPECT_EQ(keelstone::json::to_json(kStates[i].state), in_quotes(kStates[i].word));
    EXPECT_EQ(keelstone::json::display_name(kStates[i].state), kStates[i].name);
  }

  // RedactionState values are made by casting each index, so this relies on them being numbered 0
  // to 2 in the order of the words.
  const std::string_view kRedactionWords[] = {"unredacted", "partially_redacted", "fully_redacted"};
  for (std::size_t i = 0; i < std::size(kRedactionWords); ++i) {
    EXPECT_EQ(keelstone::json::to_json(static_cast<RedactionState>(i)),
              in_quotes(kRedactionWords[i]));
  }
}

TEST(CustodyActionTest, FixesTheEventActionRetentionAndCategory) {
  struct Case {
    CustodyAction action;
    std::string_view name;
    RetentionClass retention;
    keelstone::audit::AuditCategory category;
  };
  using keelstone::audit::AuditCategory;
  // Hash verification maps to security retention and the security category. Redaction for export
  // and export map to privacy-sensitive retention and the privacy category. Archive, restore and
  // deletion by retention are service-lifecycle events with operational retention, and the rest
  // are data-access events with operational retention.
  const Case kCases[] = {
      {CustodyAction::kImported, "evidence.imported", RetentionClass::kOperational,
       AuditCategory::kDataAccess},
      {CustodyAction::kViewed, "evidence.viewed", RetentionClass::kOperational,
       AuditCategory::kDataAccess},
      {CustodyAction::kAnnotated, "evidence.annotated", RetentionClass::kOperational,
       AuditCategory::kDataAccess},
      {CustodyAction::kHashVerified, "evidence.hash_verified", RetentionClass::kSecurity,
       AuditCategory::kSecurity},
      {CustodyAction::kRedactedForExport, "evidence.redacted_for_export",
       RetentionClass::kPrivacySensitive, AuditCategory::kPrivacy},
      {CustodyAction::kExported, "evidence.exported", RetentionClass::kPrivacySensitive,
       AuditCategory::kPrivacy},
      {CustodyAction::kArchived, "evidence.archived", RetentionClass::kOperational,
       AuditCategory::kServiceLifecycle},
      {CustodyAction::kRestored, "evidence.restored", RetentionClass::kOperational,
       AuditCategory::kServiceLifecycle},
      {CustodyAction::kDeletedByRetention, "evidence.deleted_by_retention",
       RetentionClass::kOperational, AuditCategory::kServiceLifecycle},
      {CustodyAction::kCorrected, "evidence.corrected", RetentionClass::kOperational,
       AuditCategory::kDataAccess},
  };
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kCases[i].action), i) << kCases[i].name;
  }
  for (const Case& c : kCases) {
    // The event name is evidence. followed by the action's snake_case word; for example,
    // kHashVerified gives evidence.hash_verified.
    EXPECT_EQ(action_name(c.action), c.name);
    EXPECT_EQ(retention_class(c.action), c.retention) << c.name;
    EXPECT_EQ(category(c.action), c.category) << c.name;
  }
}

}  // namespace
}  // namespace casewarden::contracts
