/*
 * Checks how HexBytes reads from and writes to JSON strings. Reading takes the text two characters
 * at a time and parses each pair like an integer parser, so a leading plus is accepted, and the
 * first bad pair decides the error. Writing gives two lower-case digits per byte.
 */
#include "casewardenctl/store/workspace.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "keelstone/json/json.hpp"
#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace json = keelstone::json;
using testing::without_position;

TEST(HexBytesTest, ReadsPairsLikeAnIntegerParser) {
  struct Case {
    // Holds no quote or backslash, so wrapping it in quotes gives a valid JSON string literal.
    std::string text;  // the JSON string's content
    std::vector<std::uint8_t> bytes;
    std::string error;  // without position; empty when the read succeeds
  };
  // Odd-length text and a pair that splits a multi-byte character both end in the empty-string
  // message; "abc" fails on its lone trailing "c", not on "ab".
  const Case cases[] = {
      {"", {}, ""},
      {"00ff7f", {0x00, 0xff, 0x7f}, ""},
      {"ABcdEf", {0xab, 0xcd, 0xef}, ""},
      {"+a+F", {0x0a, 0x0f}, ""},
      {"abc", {}, "cannot parse integer from empty string"},
      {"a", {}, "cannot parse integer from empty string"},
      {"0g", {}, "invalid digit found in string"},
      {"zzz", {}, "invalid digit found in string"},  // the first bad pair decides
      {"++", {}, "invalid digit found in string"},
      {"+", {}, "cannot parse integer from empty string"},
      {"-1", {}, "invalid digit found in string"},
      {" 1", {}, "invalid digit found in string"},
      {"0x", {}, "invalid digit found in string"},
      {"a\xc3\xa9", {}, "cannot parse integer from empty string"},  // pair cuts "é"
      {"\xc3\xa9"
       "00",
       {},
       "invalid digit found in string"},                                // "é" is a whole pair
      {"0\xe2\x82\xac", {}, "cannot parse integer from empty string"},  // pair cuts "€"
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case is read as a complete JSON document holding one string value.
    auto r = json::from_json<HexBytes>("\"" + c.text + "\"");
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->bytes, c.bytes);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error + " at line 1 column 1");
    }
  }
}

TEST(HexBytesTest, WritesLowerCaseAndRefusesNonStrings) {
  // Each byte is written as two digits with its leading zero kept, so 0x0a becomes "0a", not "a".
  EXPECT_EQ(json::to_json(HexBytes{{0x0a, 0xff, 0x00, 0xb7}}), "\"0aff00b7\"");
  EXPECT_EQ(json::to_json(HexBytes{}), "\"\"");
  auto r = json::from_json<HexBytes>("[1,2]");
  ASSERT_FALSE(r);
  // without_position strips the position suffix, so only the reason is compared.
  EXPECT_EQ(without_position(r.error().message), "invalid type: sequence, expected a string");
}

}  // namespace
}  // namespace casewardenctl::store
