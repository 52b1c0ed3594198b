/*
 * Tests Slug, a checked text identifier that accepts lowercase ASCII letters, digits and single
 * inner hyphens, up to 64 bytes. The tests cover which texts validate and try_from accept, which
 * rule each refusal names, how a refusal displays, and how slugs travel through JSON as strings
 * and as map keys.
 */
#include "keelstone/contracts/slug.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "keelstone/json/json.hpp"

namespace keelstone::contracts {
namespace {

using error::CoreError;

// These rows sit at the boundaries: a single character, digits only or leading, and exactly 64
// bytes, both as one repeated letter and with a hyphen. as_str must return the text unchanged.
TEST(SlugTest, AcceptsValidSlugsAndKeepsTheText) {
  const std::string kValid[] = {"casewarden",
                                "a",
                                "7",
                                "a-b",
                                "abc-123-x9",
                                "0-0",
                                std::string(64, 'z'),
                                "a-" + std::string(62, 'b')};
  for (const std::string& text : kValid) {
    EXPECT_TRUE(Slug::validate(text).has_value()) << text;
    auto slug = Slug::try_from(text);
    ASSERT_TRUE(slug.has_value()) << text << ": " << slug.error();
    EXPECT_EQ(slug->as_str(), text);
  }
}

// Rules are tried in a fixed order and only the first broken one is reported: empty, then length,
// then character set, then a hyphen at either end, then a double hyphen. So 300 hyphens fail on
// length, and -A and a--B fail on the character set. Only inputs made entirely of allowed
// characters reach the hyphen rules. validate and try_from must give equal errors.
TEST(SlugTest, RefusesWithTheFirstBrokenRule) {
  struct Case {
    std::string text;
    std::string_view reason;
  };
  const Case kCases[] = {
      {"", "must not be empty"},
      {std::string(65, 'a'), "must be at most 64 bytes, got 65"},
      {std::string(65, 'A'), "must be at most 64 bytes, got 65"},
      {std::string(300, '-'), "must be at most 64 bytes, got 300"},
      {"Abc", "may contain only lowercase ASCII letters, digits and hyphens"},
      {"a_b", "may contain only lowercase ASCII letters, digits and hyphens"},
      {"a b", "may contain only lowercase ASCII letters, digits and hyphens"},
      {"caf\u00e9", "may contain only lowercase ASCII letters, digits and hyphens"},
      {std::string("a\0b", 3), "may contain only lowercase ASCII letters, digits and hyphens"},
      {"-A", "may contain only lowercase ASCII letters, digits and hyphens"},
      {"a--B", "may contain only lowercase ASCII letters, digits and hyphens"},
      {"-abc", "must not start or end with a hyphen"},
      {"abc-", "must not start or end with a hyphen"},
      {"-", "must not start or end with a hyphen"},
      {"--", "must not start or end with a hyphen"},
      {"--a", "must not start or end with a hyphen"},
      {"a--b", "must not contain consecutive hyphens"},
      {"a-b---c", "must not contain consecutive hyphens"},
  };
  for (const Case& c : kCases) {
    const auto checked = Slug::validate(c.text);
    ASSERT_FALSE(checked.has_value()) << c.text;
    // The error is a CoreError variant, and get_if gives null unless it holds InvalidIdentifier.
    // kind names the type and reason holds the rule text.
    const auto* e = checked.error().get_if<CoreError::InvalidIdentifier>();
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->kind, "Slug");
    EXPECT_EQ(e->reason, c.reason) << c.text;

    const auto made = Slug::try_from(c.text);
    ASSERT_FALSE(made.has_value()) << c.text;
    EXPECT_EQ(made.error(), checked.error());
  }
}

// message() renders the error as invalid, then the kind, then identifier:, then the reason.
TEST(SlugTest, DisplaysAsAnInvalidIdentifier) {
  EXPECT_EQ(Slug::try_from("").error().message(), "invalid Slug identifier: must not be empty");
  EXPECT_EQ(Slug::try_from(std::string(65, 'a')).error().message(),
            "invalid Slug identifier: must be at most 64 bytes, got 65");
}

// A slug is written as a plain JSON string, and as a map key it becomes an object member name.
TEST(SlugJsonTest, RoundTripsAsAString) {
  const auto read = json::from_json<Slug>(R"("casewarden")");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->as_str(), "casewarden");
  EXPECT_EQ(json::to_json(*read), R"("casewarden")");

  const std::map<Slug, int> by_slug{{*read, 1}};
  EXPECT_EQ(json::to_json(by_slug), R"({"casewarden":1})");
  const auto map = json::from_json<std::map<Slug, int>>(R"({"casewarden":1})");
  ASSERT_TRUE(map.has_value()) << map.error().message;
  EXPECT_EQ(*map, by_slug);
}

// JSON errors carry the same display text plus the position of the failing string. In the list,
// column 8 is the opening quote of the empty second element.
TEST(SlugJsonTest, RefusalCarriesTheDisplayText) {
  const auto single = json::from_json<Slug>(R"("Case-Warden")");
  ASSERT_FALSE(single.has_value());
  EXPECT_EQ(single.error().message,
            "invalid Slug identifier: may contain only lowercase ASCII letters, digits and "
            "hyphens at line 1 column 1");

  const auto list = json::from_json<std::vector<Slug>>(R"(["ok", ""])");
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error().message, "invalid Slug identifier: must not be empty at line 1 column 8");
}

}  // namespace
}  // namespace keelstone::contracts
