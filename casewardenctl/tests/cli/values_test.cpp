/*
 * Tests the command-line value parsers: enumeration words, case identifiers, free text and file
 * paths. Each enumeration parser accepts exactly the kebab-case words that json::cli_word gives
 * for its values. Any other input is refused with a message that quotes the input, names the
 * option and lists every accepted word. Identifier parsing hands the text to the identifier type's
 * own parser and wraps that parser's message. Text must be valid UTF-8 and is then kept byte for
 * byte, while a path takes any non-empty bytes.
 */
#include "casewardenctl/cli/values.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keelstone/json/enumeration.hpp"

namespace casewardenctl::cli {
namespace {

namespace cc = casewarden::contracts;
namespace json = keelstone::json;
using keelstone::redaction::RedactionReason;

// The words of every enumeration, in declaration order, and its refusal's kind word.
template <class E>
std::vector<std::string> words() {
  // Maps each value from enum_values, in the order that function yields them, to its CLI word, so
  // the list tracks the enumeration itself rather than a copy kept in the parser.
  std::vector<std::string> out;
  for (E e : json::enum_values<E>()) out.push_back(std::string(json::cli_word(e)));
  return out;
}

// Each row compares the generated words with a literal list, so adding, renaming or reordering an
// enumerator fails this test until the list is updated.
TEST(EnumParserTest, AcceptsExactlyTheKebabWordsInDeclarationOrder) {
  struct Row {
    std::vector<std::string> words;
    std::vector<std::string> expected;
  };
  const std::vector<Row> rows = {
      {words<cc::ClaimType>(),
       {"observation", "assertion", "hypothesis", "conclusion", "question", "contradiction"}},
      {words<cc::Confidence>(),
       {"confirmed", "high", "medium", "low", "unknown", "disputed", "contradicted"}},
      {words<cc::RiskLevel>(), {"low", "medium", "high", "critical"}},
      {words<cc::CaseStatus>(),
       {"draft", "active", "review", "reporting", "closed", "archived", "deleted"}},
      {words<cc::Sensitivity>(),
       {"low", "internal", "confidential", "source-sensitive", "high-risk", "legal-hold"}},
      {words<cc::SourceType>(),
       {"human", "public-document", "official-record", "website", "dataset", "interview",
        "sensor-record", "internal-system", "anonymous-submission", "unknown"}},
      {words<cc::EvidenceType>(),
       {"document", "image", "audio", "video", "web-archive", "dataset", "note", "interview-record",
        "external-reference", "system-export"}},
      {words<RedactionReason>(),
       {"personal-data", "secret", "location", "user-content", "policy-required", "subject-request",
        "audience-restricted", "oversized"}},
      {words<cc::ReliabilityRating>(),
       {"unknown", "usually-reliable", "mixed", "unreliable", "official-but-unverified",
        "anonymous", "protected-source"}},
  };
  for (const Row& row : rows) EXPECT_EQ(row.words, row.expected);

  // Each word gives the value at its position.
  std::size_t i = 0;
  // Checks that the nth word parses to the value whose underlying number is n. For example,
  // "human" gives 0 and "unknown" gives 9.
  for (const std::string& w : words<cc::SourceType>()) {
    // The first argument is only the option text that appears in a refusal message; it has no
    // effect on a successful parse.
    auto parsed = parse_source_type("--type <SOURCE_TYPE>", w);
    ASSERT_TRUE(parsed.has_value()) << w;
    EXPECT_EQ(static_cast<std::size_t>(*parsed), i++);
  }
  // Spot-checks the last word of Sensitivity and CaseStatus and a middle word of RedactionReason
  // through their own parsers.
  EXPECT_EQ(parse_sensitivity("--to <TO>", "legal-hold"), cc::Sensitivity::kLegalHold);
  EXPECT_EQ(parse_case_status("--to <TO>", "deleted"), cc::CaseStatus::kDeleted);
  EXPECT_EQ(parse_redaction_reason("--reason <REASON>", "subject-request"),
            RedactionReason::kSubjectRequest);
}

TEST(EnumParserTest, RefusesAnythingElseWithTheFullListOfWords) {
  // Turns each enum-typed result into ArgResult<int> and passes the error through unchanged, so
  // results of different enumerations can be handled by the same code.
  auto as_int = [](auto result) -> ArgResult<int> {
    if (!result) return std::unexpected(result.error());
    return static_cast<int>(*result);
  };
  struct Case {
    std::string got;
    std::string want;
  };
  // The refusals show the rules: matching is case-sensitive ("Human", "Draft"), the underscore
  // form is refused even though json_word uses it, and nothing is trimmed or prefix-matched ("
  // low", "lo"). The empty string is refused too. The raw input is quoted as-is in single quotes
  // and escaped inside the double quotes.
  const std::vector<Case> cases = {
      {as_int(parse_source_type("--type <SOURCE_TYPE>", "Human")).error().message,
       "invalid value 'Human' for '--type <SOURCE_TYPE>': unknown source type \"Human\"; "
       "expected one of: human, public-document, official-record, website, dataset, interview, "
       "sensor-record, internal-system, anonymous-submission, unknown"},
      {as_int(parse_sensitivity("--sensitivity <SENSITIVITY>", "source_sensitive")).error().message,
       "invalid value 'source_sensitive' for '--sensitivity <SENSITIVITY>': unknown sensitivity "
       "\"source_sensitive\"; expected one of: low, internal, confidential, source-sensitive, "
       "high-risk, legal-hold"},
      {as_int(parse_sensitivity("--sensitivity <SENSITIVITY>", " low")).error().message,
       "invalid value ' low' for '--sensitivity <SENSITIVITY>': unknown sensitivity \" low\"; "
       "expected one of: low, internal, confidential, source-sensitive, high-risk, legal-hold"},
      {as_int(parse_risk_level("--risk <RISK>", "lo")).error().message,
       "invalid value 'lo' for '--risk <RISK>': unknown risk level \"lo\"; expected one of: low, "
       "medium, high, critical"},
      {as_int(parse_claim_type("--type <CLAIM_TYPE>", "a\"b\\c\n")).error().message,
       "invalid value 'a\"b\\c\n' for '--type <CLAIM_TYPE>': unknown claim type "
       "\"a\\\"b\\\\c\\n\"; expected one of: observation, assertion, hypothesis, conclusion, "
       "question, contradiction"},
      {as_int(parse_confidence("...", "")).error().message,
       "invalid value '' for '...': unknown confidence \"\"; expected one of: confirmed, high, "
       "medium, low, unknown, disputed, contradicted"},
      {as_int(parse_case_status("--to <TO>", "Draft")).error().message,
       "invalid value 'Draft' for '--to <TO>': unknown case status \"Draft\"; expected one of: "
       "draft, active, review, reporting, closed, archived, deleted"},
      {as_int(parse_evidence_type("--type <EVIDENCE_TYPE>", "pdf")).error().message,
       "invalid value 'pdf' for '--type <EVIDENCE_TYPE>': unknown evidence type \"pdf\"; "
       "expected one of: document, image, audio, video, web-archive, dataset, note, "
       "interview-record, external-reference, system-export"},
      {as_int(parse_redaction_reason("--reason <REASON>", "pii")).error().message,
       "invalid value 'pii' for '--reason <REASON>': unknown redaction reason \"pii\"; expected "
       "one of: personal-data, secret, location, user-content, policy-required, subject-request, "
       "audience-restricted, oversized"},
      {as_int(parse_reliability_rating("--reliability <RELIABILITY>", "good")).error().message,
       "invalid value 'good' for '--reliability <RELIABILITY>': unknown reliability rating "
       "\"good\"; expected one of: unknown, usually-reliable, mixed, unreliable, "
       "official-but-unverified, anonymous, protected-source"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);

  // "lo\xffw" is not valid UTF-8, so the parser returns the kInvalidUtf8 kind with its fixed
  // message instead of an unknown-value message listing the words.
  auto bad_utf8 = parse_sensitivity("--to <TO>", "lo\xffw");
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error(),
            (ArgError{ArgError::Kind::kInvalidUtf8, std::string(kInvalidUtf8Message)}));
}

// Lowercase, uppercase, unhyphenated, braced and urn:uuid: spellings all parse to one identifier.
// Its to_string is the lowercase hyphenated form.
TEST(IdParserTest, AcceptsTheFourUuidFormsAndPrintsTheCanonicalOne) {
  const std::string canonical = "0123abcd-89ab-4def-8123-456789abcdef";
  for (const std::string raw :
       {"0123abcd-89ab-4def-8123-456789abcdef", "0123ABCD-89AB-4DEF-8123-456789ABCDEF",
        "0123abcd89ab4def8123456789abcdef", "{0123abcd-89ab-4def-8123-456789abcdef}",
        "urn:uuid:0123abcd-89ab-4def-8123-456789abcdef"}) {
    auto id = parse_id_arg<cc::CaseIdTag>("--case <CASE>", raw);
    ASSERT_TRUE(id.has_value()) << raw;
    EXPECT_EQ(id->to_string(), canonical);
  }
}

TEST(IdParserTest, RefusalCarriesTheIdentifierParsersText) {
  // Covers empty input, non-hex text, a 'g' as the last digit and one digit too many. The expected
  // text is whatever CaseId::parse reports, behind the same invalid-value prefix.
  for (const std::string raw : {"", "xyz", "0123abcd-89ab-4def-8123-456789abcdeg",
                                "0123abcd-89ab-4def-8123-456789abcdef0"}) {
    auto id = parse_id_arg<cc::CaseIdTag>("--case <CASE>", raw);
    ASSERT_FALSE(id.has_value()) << raw;
    const auto cause = cc::CaseId::parse(raw).error();
    EXPECT_EQ(id.error(), invalid_value("--case <CASE>", raw, cause));
    EXPECT_EQ(id.error().message, "invalid value '" + raw + "' for '--case <CASE>': " + cause);
  }
  // A lone 0xFF byte is caught as invalid UTF-8 before the identifier parser could give its own
  // message.
  auto bad = parse_id_arg<cc::CaseIdTag>("--case <CASE>", "\xff");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, ArgError::Kind::kInvalidUtf8);
}

TEST(TextAndPathParserTest, TextKeptExactlyPathAnyNonEmptyBytes) {
  // Empty text is accepted, and spaces, tabs and non-ASCII characters come back exactly as given.
  EXPECT_EQ(parse_text("--title <TITLE>", ""), std::string());
  EXPECT_EQ(parse_text("--title <TITLE>", "  a\tb é "), std::string("  a\tb é "));
  EXPECT_EQ(parse_text("--label <LABEL>", "a\xff").error(),
            (ArgError{ArgError::Kind::kInvalidUtf8, "invalid UTF-8 was detected"}));

  // Unlike text, a path accepts bytes that are not UTF-8, and native() returns them unchanged.
  EXPECT_EQ(parse_path("--file <FILE>", "dir/a\xff.bin")->native(), "dir/a\xff.bin");
  // The empty string is the one path refused; it yields kEmptyValue, which names the option.
  EXPECT_EQ(parse_path("--file <FILE>", "").error(),
            (ArgError{ArgError::Kind::kEmptyValue,
                      "a value is required for '--file <FILE>' but none was supplied"}));
}

// Shows how the three spellings of one value relate: display_name in CamelCase, json_word with
// underscores, cli_word with hyphens.
TEST(EnumWordsTest, DisplayNamesAreCamelCaseOfTheJsonWords) {
  EXPECT_EQ(json::display_name(cc::SourceType::kPublicDocument), "PublicDocument");
  EXPECT_EQ(json::display_name(cc::Sensitivity::kSourceSensitive), "SourceSensitive");
  EXPECT_EQ(json::display_name(RedactionReason::kSubjectRequest), "SubjectRequest");
  EXPECT_EQ(json::json_word(cc::Sensitivity::kHighRisk), "high_risk");
  EXPECT_EQ(json::cli_word(cc::ReliabilityRating::kOfficialButUnverified),
            "official-but-unverified");
  // An engaged optional prints as Some(name) and an empty one as None.
  EXPECT_EQ(json::display_optional(std::optional(cc::Sensitivity::kLow)), "Some(Low)");
  EXPECT_EQ(json::display_optional(std::optional<cc::Sensitivity>()), "None");
}

}  // namespace
}  // namespace casewardenctl::cli
