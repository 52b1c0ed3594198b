/*
 * Tests the case-level identifier types. It checks that they are distinct types that do not
 * convert into one another, and that new identifiers are random version-four UUIDs in lower-case
 * hyphenated text. It also checks how short and debug forms cut an identifier to its first eight
 * hex digits, which UUID text forms JSON reading accepts or refuses, and that ordering and map
 * keys follow the lower-case text.
 */
#include "casewarden/contracts/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include "keelstone/json/json.hpp"

namespace casewarden::contracts {
namespace {

namespace json = keelstone::json;

// Unlike a bare dereference, reports a text that fails to parse as a test failure that names the
// text.
template <class Id>
Id id_of(std::string_view text) {
  auto id = Id::parse(text);
  EXPECT_TRUE(id.has_value()) << text;
  return *id;
}

// Compile-time checks: any implicit conversion or construction between these identifier types
// would stop the test from building.
TEST(CaseIdsTest, TypesAreDistinct) {
  static_assert(!std::is_convertible_v<EvidenceId, SourceId>);
  static_assert(!std::is_constructible_v<SourceId, EvidenceId>);
  static_assert(!std::is_convertible_v<CaseId, ClaimId>);
  static_assert(!std::is_convertible_v<ExportId, CaseId>);
  static_assert(!std::is_convertible_v<CaseId, keelstone::contracts::TenantId>);
}

// Checks the layout of two fresh identifiers: 36 characters, hyphens at offsets 8, 13, 18 and 23,
// version digit '4' at offset 14, a variant digit of 8, 9, a or b at offset 19, and no upper-case
// letters. The two must also differ.
TEST(CaseIdsTest, NewIdIsRandomVersionFourInLowerCaseHyphenatedText) {
  const std::string a = CaseId::new_id().to_string();
  const std::string b = CaseId::new_id().to_string();
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 36u);
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(a[i], '-') << a;
  EXPECT_EQ(a[14], '4') << a;
  EXPECT_NE(std::string("89ab").find(a[19]), std::string::npos) << a;
  EXPECT_TRUE(std::none_of(a.begin(), a.end(), [](char c) { return c >= 'A' && c <= 'Z'; }));
}

TEST(CaseIdsTest, ShortAndDebugFormsNameTheFirstEightHexDigits) {
  const std::string text = "3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  // The short form is the first eight hex digits followed by an ellipsis (U+2026). `redacted()`
  // gives the same text, and the debug form wraps it in the type's name.
  EXPECT_EQ(id_of<CaseId>(text).short_form(), "3f2a9c41\u2026");
  EXPECT_EQ(id_of<CaseId>(text).short_form(), id_of<CaseId>(text).redacted());
  EXPECT_EQ(id_of<CaseId>(text).debug_form(), "CaseId(3f2a9c41\u2026)");
  EXPECT_EQ(id_of<SourceId>(text).debug_form(), "SourceId(3f2a9c41\u2026)");
  EXPECT_EQ(id_of<EvidenceId>(text).debug_form(), "EvidenceId(3f2a9c41\u2026)");
  EXPECT_EQ(id_of<ClaimId>(text).short_form(), "3f2a9c41\u2026");
  EXPECT_EQ(id_of<ExportId>(text).short_form(), "3f2a9c41\u2026");
}

// Printed forms keep only the prefix, so two identifiers can print alike yet compare unequal.
// Short or debug forms cannot stand in for the identifier.
TEST(CaseIdsTest, IdsSharingTheirPrefixPrintAlikeButDiffer) {
  const auto a = id_of<EvidenceId>("3f2a9c41-0000-4000-8000-000000000001");
  const auto b = id_of<EvidenceId>("3f2a9c41-ffff-4fff-bfff-ffffffffffff");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.short_form(), b.short_form());
  EXPECT_EQ(a.debug_form(), b.debug_form());
  EXPECT_NE(a.to_string(), b.to_string());
}

// Accepted forms are lower case, upper case, no hyphens, braces and the `urn:uuid:` prefix. Each
// reads as the same identifier and is written back as lower-case hyphenated text.
TEST(CaseIdsTest, JsonReadsEveryUuidTextFormAndWritesLowerCase) {
  const std::string lower = "3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5b";
  const char* forms[] = {
      R"("3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5b")",
      R"("3F2A9C41-5B6D-4E7F-8A9B-0C1D2E3F4A5B")",
      R"("3f2a9c415b6d4e7f8a9b0c1d2e3f4a5b")",
      R"("{3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5b}")",
      R"("urn:uuid:3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5b")",
  };
  for (const char* form : forms) {
    auto id = json::from_json<CaseId>(form);
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error().message;
    EXPECT_EQ(id->to_string(), lower) << form;
    EXPECT_EQ(id->short_form(), "3f2a9c41\u2026") << form;
    EXPECT_EQ(json::to_json(*id), "\"" + lower + "\"") << form;
  }
}

TEST(CaseIdsTest, JsonRefusesNonStringsAndNonUuids) {
  struct Case {
    const char* text;
    // Null message means any refusal passes; the exact text is checked only for non-string input,
    // whose wording the JSON reader produces.
    const char* message;  // nullptr: any refusal (the text comes from the UUID reader)
  };
  const Case cases[] = {
      {"17", "invalid type: integer `17`, expected a string at line 1 column 1"},
      {"null", "invalid type: null, expected a string at line 1 column 1"},
      {R"(["3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5b"])",
       "invalid type: sequence, expected a string at line 1 column 1"},
      {R"("not-a-uuid")", nullptr},
      {R"("3f2a9c41-5b6d-4e7f-8a9b-0c1d2e3f4a5")", nullptr},
      {R"("")", nullptr},
  };
  for (const auto& c : cases) {
    auto r = json::from_json<SourceId>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    if (c.message != nullptr) {
      EXPECT_EQ(r.error().message, c.message) << c.text;
    }
  }
}

// A list keeps its given order and its duplicates; three entries with one repeated come back as
// the same text.
TEST(CaseIdsTest, ListsKeepOrderAndDuplicates) {
  const std::string a = "00000000-0000-4000-8000-000000000002";
  const std::string b = "00000000-0000-4000-8000-000000000001";
  const std::string text = "[\"" + a + "\",\"" + b + "\",\"" + a + "\"]";
  auto ids = json::from_json<std::vector<EvidenceId>>(text);
  ASSERT_TRUE(ids.has_value()) << ids.error().message;
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_EQ(json::to_json(*ids), text);
}

// Ordering is by the bytes as an unsigned big-endian number: a first byte of 0x80 or more must
// not sort below 0x0a, and map keys come out in the order of their text.
TEST(CaseIdsTest, OrderingFollowsTheLowerCaseText) {
  // Lower-case hex text of equal length sorts the same way as the bytes read as an unsigned
  // number, so `std::sort` on the strings gives the expected key order.
  const std::vector<std::string> texts = {
      "ff000000-0000-4000-8000-000000000000", "0a000000-0000-4000-8000-000000000000",
      "80000000-0000-4000-8000-000000000000", "0a000000-0000-4000-8000-000000000001",
      "7f000000-0000-4000-8000-000000000000"};
  std::map<EvidenceId, int> by_id;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    by_id.emplace(id_of<EvidenceId>(texts[i]), static_cast<int>(i));
  }
  std::vector<std::string> sorted = texts;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> keys;
  for (const auto& [id, index] : by_id) keys.push_back(id.to_string());
  EXPECT_EQ(keys, sorted);

  const std::string written = json::to_json(by_id);
  // Each map value is the index in `texts`: in sorted order 0a…00 is 1, 0a…01 is 3, 7f is 4, 80 is
  // 2 and ff is 0.
  EXPECT_EQ(written, "{\"" + sorted[0] + "\":1,\"" + sorted[1] + "\":3,\"" + sorted[2] + "\":4,\"" +
                         sorted[3] + "\":2,\"" + sorted[4] + "\":0}");
  auto back = json::from_json<std::map<EvidenceId, int>>(written);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(*back, by_id);
}

}  // namespace
}  // namespace casewarden::contracts
