/*
 * Tests the JSON words of RetentionClass. Each value must write as its quoted word and read back
 * to the same value, and the object-with-null form must read too. Any other spelling, the empty
 * string, null or a number must be refused with the reader's exact message.
 */
#include "keelstone/retention/retention_class.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::retention {
namespace {

using casewarden::test_support::in_quotes;

// Rows follow declaration order, so each word is checked both as output and as input.
TEST(RetentionClassTest, WritesAndReadsEachWord) {
  struct Case {
    RetentionClass value;
    std::string_view word;
  };
  const Case cases[] = {
      {RetentionClass::kEphemeral, "ephemeral"},
      {RetentionClass::kOperational, "operational"},
      {RetentionClass::kSecurity, "security"},
      {RetentionClass::kCompliance, "compliance"},
      {RetentionClass::kPrivacySensitive, "privacy_sensitive"},
      {RetentionClass::kDebug, "debug"},
      {RetentionClass::kUserControlled, "user_controlled"},
      {RetentionClass::kLegalHold, "legal_hold"},
  };
  for (const Case& c : cases) {
    const std::string quoted = in_quotes(c.word);
    EXPECT_EQ(json::to_json(c.value), quoted);
    auto read = json::from_json<RetentionClass>(quoted);
    ASSERT_TRUE(read.has_value()) << c.word << ": " << read.error().message;
    EXPECT_EQ(*read, c.value) << c.word;
  }
}

// A single-key object whose value is null reads the same as the bare word.
TEST(RetentionClassTest, ReadsTheWordAsTheOnlyKeyOfAnObjectWithNull) {
  auto read = json::from_json<RetentionClass>(R"({"legal_hold": null})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, RetentionClass::kLegalHold);
}

TEST(RetentionClassTest, RefusesAnyOtherSpellingNamingTheAcceptedWords) {
  const std::string accepted =
      "expected one of `ephemeral`, `operational`, `security`, `compliance`, "
      "`privacy_sensitive`, `debug`, `user_controlled`, `legal_hold`";
  struct Case {
    std::string_view text;
    std::string message;
  };
  // Unknown strings, including the empty string and other casings, report every accepted word. A
  // null or a number is refused as the wrong type before any word is compared. All faults point at
  // column 1.
  const Case cases[] = {
      {R"("Legal_hold")", "unknown variant `Legal_hold`, " + accepted + " at line 1 column 1"},
      {R"("legal-hold")", "unknown variant `legal-hold`, " + accepted + " at line 1 column 1"},
      {R"("LegalHold")", "unknown variant `LegalHold`, " + accepted + " at line 1 column 1"},
      {R"("")", "unknown variant ``, " + accepted + " at line 1 column 1"},
      {"null", "invalid type: null, expected variant identifier at line 1 column 1"},
      {"3", "invalid type: integer `3`, expected variant identifier at line 1 column 1"},
  };
  for (const Case& c : cases) {
    auto read = json::from_json<RetentionClass>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace keelstone::retention
