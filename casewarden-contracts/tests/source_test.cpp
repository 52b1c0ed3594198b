/*
 * Tests source records and their parts. SourceLabel is checked for what it keeps, for blank text
 * and for its 128-byte limit, and SourceLabelError for equality. The enumerations are checked for
 * their words and names. The JSON tests build one fixed Source and compare its exact serialised
 * text, key order included, against what is read from and written to an object or an array. Bad
 * records must fail with a message that starts with a fixed text, followed by a position.
 */
#include "casewarden/contracts/source.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"

namespace casewarden::contracts {
namespace {

using casewarden::test_support::in_quotes;
using keelstone::contracts::KeyId;
using keelstone::contracts::Timestamp;
using keelstone::crypto::EncryptedEnvelope;
using testing::StartsWith;

// `text` with the first occurrence of `from` replaced by `to`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  // When `from` does not occur, the text is returned unchanged, so a test that edits the wrong
  // pattern would then run on the untouched record.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Gives `part` repeated `times` times; zero times gives the empty string.
std::string repeat(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

TEST(SourceLabelTest, AcceptsAndKeepsTheTextAsGiven) {
  // Leading and trailing white space is accepted once something else remains, and a zero-width
  // space counts as that something. The ASCII and three-byte entries both sit exactly at the
  // 128-byte limit.
  const std::string kAccepted[] = {
      "a",
      "Informant A",
      std::string(128, 'x'),
      repeat("\u20ac", 42) + "xy",  // 128 bytes in 44 characters
      "  padded\t",
      "\u3000left ideographic space",
      "\u200b",  // a zero-width space is not white space
      "\u00e9",
  };
  for (const std::string& text : kAccepted) {
    const auto label = SourceLabel::try_from(text);
    ASSERT_TRUE(label.has_value()) << text << ": " << label.error();
    // as_str gives back the text byte for byte, with no trimming, so "  padded\t" keeps its spaces
    // and tab.
    EXPECT_EQ(label->as_str(), text);
  }
}

TEST(SourceLabelTest, RefusesBlankTextBeforeLookingAtItsLength) {
  struct Case {
    std::string name;
    std::string text;
  };
  // Blank means made of nothing but Unicode white space, including next line, no-break and
  // ideographic spaces, not just ASCII. The 200-byte case (66 × 3 + 2) and the 300 spaces go past
  // 128 bytes yet still report Empty, so blankness is tested before length.
  const Case kCases[] = {
      {"empty", ""},
      {"spaces", "   "},
      {"tab, line feed, vertical tab, form feed, carriage return", "\t\n\v\f\r"},
      {"next line and no-break space", "\u0085\u00a0"},
      {"ogham, en quad to hair space", "\u1680\u2000\u2005\u200a"},
      {"line and paragraph separators", "\u2028\u2029"},
      {"narrow no-break, medium mathematical", "\u202f\u205f"},
      {"200 bytes of ideographic space and tabs", repeat("\u3000", 66) + "\t\t"},
      {"300 spaces", std::string(300, ' ')},
  };
  for (const Case& c : kCases) {
    const auto label = SourceLabel::try_from(c.text);
    ASSERT_FALSE(label.has_value()) << c.name;
    EXPECT_TRUE(label.error().is<SourceLabelError::Empty>()) << c.name;
    EXPECT_EQ(label.error().message(), "source label must not be empty") << c.name;
  }
}

TEST(SourceLabelTest, RefusesMoreThan128BytesOfUntrimmedText) {
  struct Case {
    std::string name;
    std::string text;
    std::size_t length;
  };
  // The spaced text is appended: g++ 12 misreads `" " + std::string(127, 'x')` as an overlapping
  // copy (-Wrestrict) when optimising.
  const Case kCases[] = {
      {"129 ASCII bytes", std::string(129, 'x'), 129},
      {"43 three-byte characters", repeat("\u20ac", 43), 129},
      {"127 bytes between two spaces", std::string(" ").append(127, 'x').append(" "), 129},
      {"one letter in white space", repeat("\u3000", 50) + "a", 151},
  };
  for (const Case& c : kCases) {
    const auto label = SourceLabel::try_from(c.text);
    ASSERT_FALSE(label.has_value()) << c.name;
    // get_if returns null unless the error holds TooLong, and the ASSERT keeps the null pointer
    // from being dereferenced below.
    const auto* too_long = label.error().get_if<SourceLabelError::TooLong>();
    ASSERT_NE(too_long, nullptr) << c.name;
    EXPECT_EQ(too_long->length, c.length) << c.name;
    // The message gives the untrimmed byte count, for example "source label too long: 151 bytes
    // (max 128)".
    EXPECT_EQ(label.error().message(),
              "source label too long: " + std::to_string(c.length) + " bytes (max 128)")
        << c.name;
  }
}

// Equality compares the alternative and then its payload. Each copy equals its source, Empty
// differs from any TooLong, and TooLong{129} differs from TooLong{130}.
TEST(SourceLabelErrorTest, ComparesByAlternativeAndLength) {
  const SourceLabelError errors[] = {
      SourceLabelError::Empty{},
      SourceLabelError::TooLong{129},
      SourceLabelError::TooLong{130},
  };
  for (std::size_t i = 0; i < std::size(errors); ++i) {
    const SourceLabelError copy = errors[i];
    EXPECT_EQ(copy, errors[i]);
    for (std::size_t j = 0; j < std::size(errors); ++j) {
      if (i == j) continue;
      EXPECT_NE(errors[i], errors[j]) << i << " vs " << j;
    }
  }
}

// Each SourceType's underlying value equals its position in the table, 0 to 9. Its JSON word is
// snake_case and its display name is CamelCase.
TEST(SourceEnumerationTest, WordsAndNamesFollowTheTables) {
  struct TypeCase {
    SourceType type;
    std::string_view word;
    std::string_view name;
  };
  const TypeCase kTypes[] = {
      {SourceType::kHuman, "human", "Human"},
      {SourceType::kPublicDocument, "public_document", "PublicDocument"},
      {SourceType::kOfficialRecord, "official_record", "OfficialRecord"},
      {SourceType::kWebsite, "website", "Website"},
      {SourceType::kDataset, "dataset", "Dataset"},
      {SourceType::kInterview, "interview", "Interview"},
      {SourceType::kSensorRecord, "sensor_record", "SensorRecord"},
      {SourceType::kInternalSystem, "internal_system", "InternalSystem"},
      {SourceType::kAnonymousSubmission, "anonymous_submission", "AnonymousSubmission"},
      {SourceType::kUnknown, "unknown", "Unknown"},
  };
  for (std::size_t i = 0; i < std::size(kTypes); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(kTypes[i].type), i);
    EXPECT_EQ(keelstone::json::to_json(kTypes[i].type), in_quotes(kTypes[i].word));
    EXPECT_EQ(keelstone::json::display_name(kTypes[i].type), kTypes[i].name);
  }

  // The other three have JSON words only, in declaration order.
  const auto words_of = [](auto first, std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
      out.push_back(keelstone::json::to_json(static_cast<decltype(first)>(i)));
    }
    return out;
  };
  EXPECT_EQ(words_of(VerificationState{}, 7),
            (std::vector<std::string>{R"("unverified")", R"("partially_verified")", R"("verified")",
                                      R"("contradicted")", R"("disputed")", R"("revoked")",
                                      R"("unknown")"}));
  EXPECT_EQ(words_of(ReliabilityRating{}, 7),
            (std::vector<std::string>{R"("unknown")", R"("usually_reliable")", R"("mixed")",
                                      R"("unreliable")", R"("official_but_unverified")",
                                      R"("anonymous")", R"("protected_source")"}));
  EXPECT_EQ(words_of(RiskLevel{}, 4),
            (std::vector<std::string>{R"("low")", R"("medium")", R"("high")", R"("critical")"}));
}

class SourceJsonTest : public ::testing::Test {
 protected:
  // Both strings must parse as identifiers, since plain_source calls value() on the results.
  static constexpr std::string_view kId = "11111111-2222-4333-8444-555555555555";
  static constexpr std::string_view kCaseId = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

  // A source with no identity, no revocation and no notes.
  static Source plain_source() {
    // The fields are given in declaration order. The optional ones, the sealed identity (fourth)
    // and the revocation time and notes (last two), are empty.
    return Source{SourceId::parse(kId).value(),
                  CaseId::parse(kCaseId).value(),
                  SourceLabel::try_from("Informant A").value(),
                  std::nullopt,
                  SourceType::kPublicDocument,
                  VerificationState::kUnverified,
                  ReliabilityRating::kUsuallyReliable,
                  RiskLevel::kHigh,
                  Timestamp::from_str("2024-05-01T09:30:00Z").value(),
                  Timestamp::from_str("2024-05-01T09:30:00Z").value(),
                  std::nullopt,
                  std::nullopt};
  }

  // Seals the bytes of `text`. Each call takes a fresh KeyId, so two envelopes of the same text
  // still differ. value() ends the test with an exception if sealing fails.
  static EncryptedEnvelope envelope(std::string_view text) {
    const std::array<std::uint8_t, 32> key{};
    return EncryptedEnvelope::seal(
               {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, key,
               KeyId::new_id(), Timestamp::from_unix_seconds(1'700'000'000), std::nullopt,
               {"source-identity"})
        .value();
  }

  // The stored form of plain_source(), keys in field order.
  static std::string plain_json() {
    return std::string(R"({"id":")") + std::string(kId) + R"(","case_id":")" +
           std::string(kCaseId) +
           R"(","source_label":"Informant A","source_type":"public_document",)"
           R"("verification_state":"unverified","reliability_rating":"usually_reliable",)"
           R"("risk_level":"high","created_at":"2024-05-01T09:30:00Z",)"
           R"("updated_at":"2024-05-01T09:30:00Z"})";
  }

  // plain_source() as an array of its first `n` values (identity_sealed as null).
  static std::string plain_array(std::size_t n) {
    // The values sit at the field positions, with null at index 3 (identity) and at indexes 10 and
    // 11. `n` must not exceed 12, because values[i] is read for every i < n.
    const std::vector<std::string> values = {in_quotes(kId),
                                             in_quotes(kCaseId),
                                             R"("Informant A")",
                                             "null",
                                             R"("public_document")",
                                             R"("unverified")",
                                             R"("usually_reliable")",
                                             R"("high")",
                                             R"("2024-05-01T09:30:00Z")",
                                             R"("2024-05-01T09:30:00Z")",
                                             "null",
                                             "null"};
    std::string out = "[";
    for (std::size_t i = 0; i < n; ++i) out += (i == 0 ? "" : ",") + values[i];
    return out + "]";
  }
};

// The whole serialised text is compared, so any change in key order or in how an absent field is
// written fails here.
TEST_F(SourceJsonTest, WritesKeysInFieldOrderLeavingOutAbsentOnes) {
  EXPECT_EQ(keelstone::json::to_json(plain_source()), plain_json());
}

// The round trip is judged by writing the read-back record again and comparing texts, plus the
// envelope_id of the sealed identity.
TEST_F(SourceJsonTest, RoundTripsEveryField) {
  Source full = plain_source();
  full.identity_sealed = envelope("Jane Doe");
  full.revoked_at = Timestamp::from_str("2024-06-01T00:00:00Z").value();
  full.notes_encrypted = envelope("met twice");
  const std::string text = keelstone::json::to_json(full);
  EXPECT_THAT(text, testing::HasSubstr(R"("identity_sealed":{)"));
  EXPECT_THAT(text, testing::HasSubstr(R"("revoked_at":"2024-06-01T00:00:00Z")"));
  EXPECT_THAT(text, testing::HasSubstr(R"("notes_encrypted":{)"));

  const auto back = keelstone::json::from_json<Source>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(keelstone::json::to_json(*back), text);
  ASSERT_TRUE(back->identity_sealed.has_value());
  EXPECT_EQ(back->identity_sealed->envelope_id, full.identity_sealed->envelope_id);
}

TEST_F(SourceJsonTest, ReadsNullOptionalsAsAbsentAndWritesThemBackWithoutTheirKeys) {
  // plain_json has a single "}", its closing one, so the extra keys go just before it. The unknown
  // key "x", even with a nested value, is skipped when reading.
  const std::string text =
      replaced(plain_json(), "}",
               R"(,"identity_sealed":null,"revoked_at":null,"notes_encrypted":null,"x":[1,{}]})");
  const auto read = keelstone::json::from_json<Source>(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->identity_sealed.has_value());
  EXPECT_FALSE(read->revoked_at.has_value());
  EXPECT_EQ(keelstone::json::to_json(*read), plain_json());
}

TEST_F(SourceJsonTest, ReadsArraysOfTenToTwelveValues) {
  // Arrays with 10 to 12 values are read, and any missing trailing optionals count as absent. Each
  // result writes back as the plain object text.
  for (std::size_t n : {10U, 11U, 12U}) {
    const auto read = keelstone::json::from_json<Source>(plain_array(n));
    ASSERT_TRUE(read.has_value()) << n << ": " << read.error().message;
    EXPECT_EQ(keelstone::json::to_json(*read), plain_json()) << n;
  }
}

TEST_F(SourceJsonTest, RefusesMalformedRecords) {
  struct Case {
    std::string name;
    std::string text;
    std::string message;  // up to the position
  };
  const Case kCases[] = {
      {"nine values", plain_array(9), "invalid length 9, expected struct Source with 12 elements"},
      {"thirteen values", replaced(plain_array(12), "null]", "null,null]"),
       "invalid length 13, expected struct Source with 12 elements"},
      {"not a record", R"("source")", R"(invalid type: string "source", expected struct Source)"},
      {"duplicate key", replaced(plain_json(), "}", R"(,"risk_level":"low"})"),
       "duplicate field `risk_level`"},
      {"missing type", replaced(plain_json(), R"("source_type":"public_document",)", ""),
       "missing field `source_type`"},
      {"label as a number", replaced(plain_json(), R"("Informant A")", "7"),
       "invalid type: integer `7`, expected a string"},
      {"over-long label", replaced(plain_json(), "Informant A", std::string(129, 'x')),
       "source label too long: 129 bytes (max 128)"},
      {"blank label", replaced(plain_json(), "Informant A", R"(\u3000\t )"),
       "source label must not be empty"},
      {"blank label in an array", replaced(plain_array(10), "Informant A", ""),
       "source label must not be empty"},
      {"enumeration word in CamelCase", replaced(plain_json(), R"("high")", R"("High")"),
       "unknown variant `High`, expected one of `low`, `medium`, `high`, `critical`"},
  };
  for (const Case& c : kCases) {
    const auto read = keelstone::json::from_json<Source>(c.text);
    ASSERT_FALSE(read.has_value()) << c.name;
    // Only the start of the message is compared, because the column where the parser stops differs
    // from case to case.
    EXPECT_THAT(read.error().message, StartsWith(c.message + " at line 1 column ")) << c.name;
  }
}

// Inside a record an enumeration may also take the object form, a single word key with the value
// null.
TEST_F(SourceJsonTest, ReadsEnumerationsFromTheirObjectForm) {
  const std::string text =
      replaced(plain_json(), R"("public_document")", R"({"anonymous_submission":null})");
  const auto read = keelstone::json::from_json<Source>(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->source_type, SourceType::kAnonymousSubmission);
  EXPECT_EQ(keelstone::json::display_name(read->source_type), "AnonymousSubmission");
}

}  // namespace
}  // namespace casewarden::contracts
