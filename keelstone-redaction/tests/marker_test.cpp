/*
 * Tests the JSON form of RedactionReason, RedactionMarker and RedactionMarkers in both directions,
 * and the list operations of RedactionMarkers. Each test walks a table of cases. Failing reads are
 * compared against the reader's exact message, position included. at_column builds that position
 * from where a marker substring first occurs in the input. Successful reads are also written back,
 * so a null optional and an absent one must produce the same text.
 */
#include "keelstone/redaction/marker.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::redaction {
namespace {

using casewarden::test_support::in_quotes;

// Fixed texts that full_marker parses; the write test splices them unchanged into the expected
// JSON, so each must write back exactly as given here.
constexpr std::string_view kPolicyText = "0b6f2c3e-8d4a-4f1e-9c2b-7a5d3e1f0a9b";
constexpr std::string_view kIdentityText = "5e8c1a2b-3d4f-4a6b-8c9d-0e1f2a3b4c5d";
constexpr std::string_view kTimeText = "2024-05-01T09:30:00Z";

// All optional fields are empty, so the written form holds only field_path and reason.
RedactionMarker minimal_marker(std::string path, RedactionReason reason) {
  return RedactionMarker{.field_path = std::move(path),
                         .reason = reason,
                         .redaction_policy_id = std::nullopt,
                         .applied_at = std::nullopt,
                         .applied_by = std::nullopt};
}

// Sets all five fields; value() throws if any text fails to parse, which stops the test that
// called it.
RedactionMarker full_marker() {
  RedactionMarker m = minimal_marker("metadata.gps", RedactionReason::kLocation);
  m.redaction_policy_id = contracts::PolicyId::parse(kPolicyText).value();
  m.applied_at = contracts::Timestamp::from_str(kTimeText).value();
  m.applied_by = contracts::IdentityId::parse(kIdentityText).value();
  return m;
}

// The column of the first occurrence of `at` in `text`, as the reader reports positions.
std::string at_column(std::string_view text, std::string_view at) {
  return " at line 1 column " + std::to_string(text.find(at) + 1);
}

// For each reason, three checks: the written word, the display name, and reading the quoted word
// back. Table rows follow declaration order.
TEST(RedactionReasonTest, HasItsWordAndDisplayNameInDeclarationOrder) {
  struct Case {
    RedactionReason reason;
    std::string_view word;
    std::string_view display;
  };
  const Case cases[] = {
      {RedactionReason::kPersonalData, "personal_data", "PersonalData"},
      {RedactionReason::kSecret, "secret", "Secret"},
      {RedactionReason::kLocation, "location", "Location"},
      {RedactionReason::kUserContent, "user_content", "UserContent"},
      {RedactionReason::kPolicyRequired, "policy_required", "PolicyRequired"},
      {RedactionReason::kSubjectRequest, "subject_request", "SubjectRequest"},
      {RedactionReason::kAudienceRestricted, "audience_restricted", "AudienceRestricted"},
      {RedactionReason::kOversized, "oversized", "Oversized"},
  };
  for (const Case& c : cases) {
    // Plain quoting suffices because no enumeration word needs escaping.
    const std::string quoted = in_quotes(c.word);
    EXPECT_EQ(json::to_json(c.reason), quoted);
    EXPECT_EQ(json::display_name(c.reason), c.display);
    auto read = json::from_json<RedactionReason>(quoted);
    ASSERT_TRUE(read.has_value()) << c.word << ": " << read.error().message;
    EXPECT_EQ(*read, c.reason) << c.word;
  }
}

// Besides a bare string, the reader takes a variant as an object whose only key is the word and
// whose value is null.
TEST(RedactionReasonTest, ReadsTheWordAsTheOnlyKeyOfAnObjectWithNull) {
  auto read = json::from_json<RedactionReason>(R"({"secret": null})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, RedactionReason::kSecret);
}

// Hyphenated, recased and display-name spellings are all refused. The message lists all eight
// words in declaration order and points at column 1, the opening quote.
TEST(RedactionReasonTest, RefusesOtherSpellingsAndDisplayNames) {
  const std::string accepted =
      ", expected one of `personal_data`, `secret`, `location`, `user_content`, "
      "`policy_required`, `subject_request`, `audience_restricted`, `oversized` at line 1 column 1";
  const std::string_view cases[] = {"subject-request", "Subject_request", "SUBJECT_REQUEST",
                                    "SubjectRequest", "Secret"};
  for (std::string_view word : cases) {
    auto read = json::from_json<RedactionReason>(in_quotes(word));
    ASSERT_FALSE(read.has_value()) << word;
    EXPECT_EQ(read.error().message, "unknown variant `" + std::string(word) + "`" + accepted);
  }
}

// Keys appear in declaration order with no whitespace. Empty optionals are left out entirely
// rather than written as null.
TEST(RedactionMarkerTest, WritesOnlyThePresentFieldsInDeclarationOrder) {
  EXPECT_EQ(json::to_json(minimal_marker("title", RedactionReason::kPersonalData)),
            R"({"field_path":"title","reason":"personal_data"})");
  EXPECT_EQ(json::to_json(full_marker()),
            R"({"field_path":"metadata.gps","reason":"location","redaction_policy_id":")" +
                std::string(kPolicyText) + R"(","applied_at":")" + std::string(kTimeText) +
                R"(","applied_by":")" + std::string(kIdentityText) + R"("})");
}

// The reader takes a positional array of two to five values (trailing nulls allowed) or an object.
// In an object, keys may come in any order, undeclared keys are skipped, and optional fields may
// be null.
TEST(RedactionMarkerTest, ReadsObjectAndArrayForms) {
  const std::string policy(kPolicyText);
  const std::string identity(kIdentityText);
  const std::string time(kTimeText);
  struct Case {
    std::string name;
    std::string text;
    RedactionMarker expected;
  };
  const RedactionMarker minimal = minimal_marker("title", RedactionReason::kSecret);
  // A full marker with only the middle optional removed, to show that a null between present
  // fields still reads as absent.
  RedactionMarker no_time = full_marker();
  no_time.applied_at.reset();
  const Case cases[] = {
      {"two-element array", R"(["title", "secret"])", minimal},
      {"array with null tail", R"(["title", "secret", null, null, null])", minimal},
      {"five-element array",
       R"(["metadata.gps", "location", ")" + policy + R"(", ")" + time + R"(", ")" + identity +
           R"("])",
       full_marker()},
      {"object with keys in any order and an undeclared key",
       R"({"reason": "secret", "note": {"x": [1, 2]}, "field_path": "title"})", minimal},
      {"object with optional fields null",
       R"({"field_path": "title", "reason": "secret", "redaction_policy_id": null,
           "applied_at": null, "applied_by": null})",
       minimal},
      {"applied_at null among present fields",
       R"({"field_path": "metadata.gps", "reason": "location", "redaction_policy_id": ")" + policy +
           R"(", "applied_at": null, "applied_by": ")" + identity + R"("})",
       no_time},
      {"free-form field path", R"(["", {"secret": null}])",
       minimal_marker("", RedactionReason::kSecret)},
  };
  for (const Case& c : cases) {
    auto read = json::from_json<RedactionMarker>(c.text);
    ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error().message;
    EXPECT_EQ(*read, c.expected) << c.name;
    // What was null is written back without its key.
    EXPECT_EQ(json::to_json(*read), json::to_json(c.expected)) << c.name;
  }
}

// Each case names the substring where the reader reports the fault. Missing fields point at the
// opening brace, and a duplicate key points at its second value. Length errors point at the
// opening bracket and say "with 5 elements" even for too-short arrays, although two elements are
// accepted.
TEST(RedactionMarkerTest, RefusesMalformedRecords) {
  struct Case {
    std::string text;
    std::string message;
    std::string_view at;  // where the reader reports the fault
  };
  const Case cases[] = {
      {R"({"field_path": "title"})", "missing field `reason`", "{"},
      {R"({"reason": "secret"})", "missing field `field_path`", "{"},
      {R"({"field_path": "a", "reason": "secret", "field_path": "b"})",
       "duplicate field `field_path`", "\"b\""},
      {R"(["title"])", "invalid length 1, expected struct RedactionMarker with 5 elements", "["},
      {R"([])", "invalid length 0, expected struct RedactionMarker with 5 elements", "["},
      {R"(["t", "secret", null, null, null, null])",
       "invalid length 6, expected struct RedactionMarker with 5 elements", "["},
      {R"("title")", "invalid type: string \"title\", expected struct RedactionMarker", "\""},
      {R"({"field_path": "t", "reason": null})", "invalid type: null, expected variant identifier",
       "null"},
      {R"({"field_path": null, "reason": "secret"})", "invalid type: null, expected a string",
       "null"},
  };
  for (const Case& c : cases) {
    auto read = json::from_json<RedactionMarker>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message + at_column(c.text, c.at)) << c.text;
  }
}

// Only kSubjectRequest makes the result true. The last case lists the seven other reasons, so none
// of them can trigger it.
TEST(RedactionMarkersTest, ContainsErasureOnlyWithASubjectRequest) {
  using R = RedactionReason;
  struct Case {
    std::string name;
    std::vector<R> reasons;
    bool expected;
  };
  const Case cases[] = {
      {"empty", {}, false},
      {"subject request among others", {R::kPersonalData, R::kSubjectRequest, R::kSecret}, true},
      {"subject request alone", {R::kSubjectRequest}, true},
      {"personal data and secret", {R::kPersonalData, R::kSecret}, false},
      {"every other reason",
       {R::kPersonalData, R::kSecret, R::kLocation, R::kUserContent, R::kPolicyRequired,
        R::kAudienceRestricted, R::kOversized},
       false},
  };
  for (const Case& c : cases) {
    RedactionMarkers markers;
    // Every marker shares the path "f", so only the reason can decide the result.
    for (R reason : c.reasons) markers.push(minimal_marker("f", reason));
    EXPECT_EQ(markers.contains_erasure(), c.expected) << c.name;
  }
}

// push neither sorts nor deduplicates; the third marker equals the first by value.
TEST(RedactionMarkersTest, PushKeepsOrderAndDuplicates) {
  RedactionMarkers markers;
  markers.push(minimal_marker("b", RedactionReason::kSecret));
  markers.push(minimal_marker("a", RedactionReason::kSecret));
  markers.push(minimal_marker("b", RedactionReason::kSecret));
  ASSERT_EQ(markers.size(), 3U);
  EXPECT_EQ(markers[0].field_path, "b");
  EXPECT_EQ(markers[1].field_path, "a");
  EXPECT_EQ(markers[2], markers[0]);
}

TEST(RedactionMarkersTest, JsonIsAPlainArrayOfMarkers) {
  // Even an empty list is written as "[]", not left out; only records declaring the list defaulted
  // omit it.
  EXPECT_EQ(json::to_json(RedactionMarkers{}), "[]");

  RedactionMarkers markers;
  markers.push(minimal_marker("title", RedactionReason::kSecret));
  markers.push(full_marker());
  const std::string text = json::to_json(markers);
  // The first 50 characters are the 41-character minimal marker, a comma, and the start of the
  // second object, which pins both the order and the compact form.
  EXPECT_EQ(text.substr(0, 50), R"([{"field_path":"title","reason":"secret"},{"field_)");
  auto read = json::from_json<RedactionMarkers>(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, markers);

  auto empty = json::from_json<RedactionMarkers>("[]");
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->empty());
}

// Unlike an optional field, a null list is refused. An error from an element keeps the element's
// own position, column 2 here.
TEST(RedactionMarkersTest, RefusesAnythingButAnArray) {
  struct Case {
    std::string_view text;
    std::string message;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected a sequence at line 1 column 1"},
      {R"({"field_path": "t", "reason": "secret"})",
       "invalid type: map, expected a sequence at line 1 column 1"},
      {R"([["t"]])",
       "invalid length 1, expected struct RedactionMarker with 5 elements at line 1 column 2"},
  };
  for (const Case& c : cases) {
    auto read = json::from_json<RedactionMarkers>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace keelstone::redaction
