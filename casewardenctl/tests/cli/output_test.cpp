#include "casewardenctl/cli/output.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace casewardenctl::cli {
namespace {

TEST(PadTest, CountsUnicodeScalarValuesAndNeverCuts) {
  struct Case {
    std::string text;
    std::size_t width;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"draft", 10, "draft     "},
      {"source_sensitive", 16, "source_sensitive"},
      {"PublicDocument", 12, "PublicDocument"},
      {"é", 3, "é  "},                 // two bytes, one character
      {"e\xCC\x81", 3, "e\xCC\x81 "},  // a combining accent is a character of its own
      {"日本", 4, "日本  "},
      {"", 2, "  "},
      {"a\xff", 3, "a\xff "},  // a stray byte counts as one
  };
  for (const Case& c : cases) EXPECT_EQ(pad(c.text, c.width), c.want) << c.text;
}

TEST(LossyUtf8Test, EachIllFormedPartBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain é", "plain é"},
      {"a\xff"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // a cut-short sequence is one part
      {"\xE2\x82"
       "A",
       r + "A"},
      {"\xF0\x9F\x98", r},
      {"\xED\xA0\x80", r + r + r},  // a surrogate: no valid prefix beyond its first byte
      {"\xC0\xAF", r + r},          // overlong
      {"\xF4\x90\x80\x80", r + r + r + r},
  };
  for (const Case& c : cases) EXPECT_EQ(lossy_utf8(c.bytes), c.want);
}

TEST(JsonQuoteTest, EscapesExactlyWhatJsonRequires) {
  EXPECT_EQ(json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(json_quote("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
  EXPECT_EQ(json_quote(std::string("\x00\x01\x1f", 3)), "\"\\u0000\\u0001\\u001f\"");
  EXPECT_EQ(json_quote("\x7f é / <cannot decrypt>"), "\"\x7f é / <cannot decrypt>\"");
}

TEST(ColourTest, FollowsTheUsualConventions) {
  struct Case {
    ColourEnv env;
    bool terminal;
    bool want;
  };
  const std::vector<Case> cases = {
      {{nullptr, nullptr, nullptr, "xterm", nullptr}, true, true},
      {{nullptr, nullptr, nullptr, "xterm", nullptr}, false, false},
      {{"1", nullptr, nullptr, "xterm", nullptr}, true, false},
      {{"", nullptr, nullptr, "xterm", nullptr}, true, true},  // NO_COLOR empty: not set
      {{"1", nullptr, "1", "xterm", nullptr}, true, false},    // NO_COLOR wins
      {{nullptr, nullptr, "1", nullptr, nullptr}, false, true},
      {{nullptr, nullptr, "0", "xterm", nullptr}, false, false},
      {{nullptr, "0", nullptr, "xterm", nullptr}, true, false},
      {{nullptr, nullptr, nullptr, "dumb", nullptr}, true, false},
      {{nullptr, "1", nullptr, "dumb", nullptr}, true, true},
      {{nullptr, nullptr, nullptr, nullptr, "true"}, true, true},
      {{nullptr, nullptr, nullptr, nullptr, nullptr}, true, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(use_colour(cases[i].env, cases[i].terminal), cases[i].want) << "case " << i;
  }
}

}  // namespace
}  // namespace casewardenctl::cli
