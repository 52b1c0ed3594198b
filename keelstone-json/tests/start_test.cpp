#include "keelstone/json/start.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "keelstone/json/input.hpp"
#include "keelstone/json/utf8.hpp"

namespace keelstone::json {
namespace {

// Starting twice is harmless and leaves simdjson on an implementation that parses and checks
// UTF-8, accepting and refusing as it should.
TEST(StartParserTest, SucceedsAgainAndParsingWorksAfter) {
  for (int i = 0; i < 2; ++i) {
    const auto started = start_parser();
    ASSERT_TRUE(started.has_value()) << started.error().message();
  }
  struct Case {
    std::string_view text;
    bool valid_json;
    bool valid_utf8;
  };
  const Case kCases[] = {
      {R"({"a":[1,"\u00e9"]})", true, true},
      {R"({"a":)", false, true},
      {"\"\xc3\xa9\"", true, true},
      {"\"\xff\"", false, false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(validate(c.text).has_value(), c.valid_json) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.valid_utf8) << c.text;
  }
}

}  // namespace
}  // namespace keelstone::json
