/*
 * Checks how Sensitivity turns into JSON and display text and back, using a table that lists each
 * level with its JSON word and display name, from lowest to highest. JSON can be read either as
 * the quoted word or as an object whose one key is the word and whose value is null. Any other
 * spelling or shape is refused with a fixed message that ends with a line-and-column position.
 */
#include "casewarden/contracts/sensitivity.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "keelstone/json/json.hpp"

namespace casewarden::contracts {
namespace {

namespace json = keelstone::json;

TEST(SensitivityTest, WordsNamesAndOrderFollowTheTable) {
  struct Case {
    Sensitivity level;
    const char* word;
    const char* debug;
  };
  const Case cases[] = {
      {Sensitivity::kLow, "low", "Low"},
      {Sensitivity::kInternal, "internal", "Internal"},
      {Sensitivity::kConfidential, "confidential", "Confidential"},
      {Sensitivity::kSourceSensitive, "source_sensitive", "SourceSensitive"},
      {Sensitivity::kHighRisk, "high_risk", "HighRisk"},
      {Sensitivity::kLegalHold, "legal_hold", "LegalHold"},
  };
  // ASSERT rather than EXPECT, so a table that falls out of step with the enumerators stops the
  // test before the loop indexes enum_values past its end.
  ASSERT_EQ(std::size(cases), json::enum_values<Sensitivity>().size());
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(json::enum_values<Sensitivity>()[i], c.level);
    EXPECT_EQ(json::json_word(c.level), c.word);
    EXPECT_EQ(json::display_name(c.level), c.debug);
    // to_json gives the bare word in double quotes, so "high_risk" comes out as "\"high_risk\"".
    EXPECT_EQ(json::to_json(c.level), std::string("\"") + c.word + "\"");
    EXPECT_EQ(json::to_value(c.level), json::Value(c.word));
    if (i > 0) {
      // Each level must compare below the next one, so declaration order ranks the levels from low
      // up to legal_hold.
      EXPECT_LT(cases[i - 1].level, c.level) << c.word;
    }
  }
}

TEST(SensitivityTest, DisplayOptionalPrintsNoneOrSome) {
  // The optional is shown as "None" or as "Some(" plus the display name plus ")", never as the
  // JSON word.
  EXPECT_EQ(json::display_optional<Sensitivity>(std::nullopt), "None");
  EXPECT_EQ(json::display_optional<Sensitivity>(Sensitivity::kLow), "Some(Low)");
  EXPECT_EQ(json::display_optional<Sensitivity>(Sensitivity::kHighRisk), "Some(HighRisk)");
  EXPECT_EQ(json::display_optional<Sensitivity>(Sensitivity::kSourceSensitive),
            "Some(SourceSensitive)");
}

// The object form accepts a key holding the exact word, with or without white space around the
// colon.
TEST(SensitivityTest, JsonReadsTheWordAsStringOrUnitObject) {
  struct Case {
    const char* text;
    Sensitivity level;
  };
  const Case cases[] = {
      {R"("low")", Sensitivity::kLow},
      {R"("source_sensitive")", Sensitivity::kSourceSensitive},
      {R"("legal_hold")", Sensitivity::kLegalHold},
      {R"({"legal_hold": null})", Sensitivity::kLegalHold},
      {R"({"high_risk":null})", Sensitivity::kHighRisk},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Sensitivity>(c.text);
    // ASSERT keeps *r from being read when parsing failed, and puts the parser's message in the
    // failure output.
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message;
    EXPECT_EQ(*r, c.level) << c.text;
  }
}

// Word matching is exact: a change of case, a hyphen or an empty string gives "unknown variant",
// listing the six words in table order. The position is column 1 for a plain string and column 16
// inside the object. A non-null value, an empty object or a non-string each gets its own type or
// length message.
TEST(SensitivityTest, JsonRefusesAnyOtherSpelling) {
  const std::string expected =
      "expected one of `low`, `internal`, `confidential`, `source_sensitive`, `high_risk`, "
      "`legal_hold`";
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {R"("Legal_Hold")", "unknown variant `Legal_Hold`, " + expected + " at line 1 column 1"},
      {R"("legal-hold")", "unknown variant `legal-hold`, " + expected + " at line 1 column 1"},
      {R"("")", "unknown variant ``, " + expected + " at line 1 column 1"},
      {R"({"legal_hold": {}})", "invalid type: map, expected unit at line 1 column 16"},
      {R"({"Legal_Hold": null})",
       "unknown variant `Legal_Hold`, " + expected + " at line 1 column 16"},
      {R"({})", "invalid length 0, expected map with a single key at line 1 column 1"},
      {"5", "invalid type: integer `5`, expected variant identifier at line 1 column 1"},
      {"null", "invalid type: null, expected variant identifier at line 1 column 1"},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<Sensitivity>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace casewarden::contracts
