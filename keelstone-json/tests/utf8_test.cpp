#include "keelstone/json/utf8.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace keelstone::json {
namespace {

TEST(Utf8Test, FindsTheFirstCharacterThatIsNotWellFormed) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::size_t first_invalid;  // text.size() when the whole text is valid
  };
  const Case kCases[] = {
      {""sv, 0},
      {"plain ascii"sv, 11},
      {"nul \0 inside"sv, 12},
      {"\xC3\xA9t\xC3\xA9"sv, 5},                 // é, two bytes
      {"\xE2\x82\xAC \xEF\xBF\xBF"sv, 7},         // €, and U+FFFF (a noncharacter, still valid)
      {"\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"sv, 8},  // U+1F600 and U+10FFFF
      {"ab\x80"sv, 2},                            // a continuation byte on its own
      {"ab\xC0\x80"sv, 2},                        // overlong NUL
      {"\xE0\x80\xAF"sv, 0},                      // overlong "/"
      {"x\xF0\x80\x80\xAF"sv, 1},                 // overlong in four bytes
      {"ok\xED\xA0\x80"sv, 2},                    // U+D800, a surrogate
      {"\xED\xBF\xBF"sv, 0},                      // U+DFFF
      {"\xF4\x90\x80\x80"sv, 0},                  // above U+10FFFF
      {"abc\xF8\x88\x80\x80\x80"sv, 3},           // five-byte form
      {"\xFF"sv, 0},
      {"\xC3\xA9\xC3"sv, 2},           // cut short at the end
      {"\xE2\x82x\xE2\x82\xAC"sv, 0},  // cut short before an ASCII byte
      {"\xC3\xA9\xF0\x9F\x98"sv, 2},   // four-byte form cut short at the end
  };
  for (const Case& c : kCases) {
    const std::string shown(c.text.begin(), c.text.end());
    EXPECT_EQ(first_invalid_utf8(c.text), c.first_invalid) << testing::PrintToString(shown);
    EXPECT_EQ(is_valid_utf8(c.text), c.first_invalid == c.text.size())
        << testing::PrintToString(shown);
  }
}

// The validator works on blocks; a fault must be found wherever a block boundary falls.
TEST(Utf8Test, FindsAFaultAtEveryOffsetOfALongText) {
  const std::string euro = "\xE2\x82\xAC";
  for (std::size_t at = 0; at < 200; ++at) {
    std::string text(at, 'a');
    text += "\xED\xA0\x80";  // a surrogate
    text += euro + std::string(100, 'b');
    EXPECT_FALSE(is_valid_utf8(text)) << at;
    EXPECT_EQ(first_invalid_utf8(text), at) << at;
    text.replace(at, 3, euro);
    EXPECT_TRUE(is_valid_utf8(text)) << at;
    EXPECT_EQ(first_invalid_utf8(text), text.size()) << at;
  }
}

}  // namespace
}  // namespace keelstone::json
