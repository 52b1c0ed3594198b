/*
 * Tests the UTF-8 and white-space helpers. decode_utf8 reads one character at a byte offset and
 * reports whether it was well formed, its code point and how many bytes it used.
 * is_unicode_white_space checks a code point against the White_Space property.
 * trim_unicode_white_space removes such characters from both ends of a string_view.
 */
#include "keelstone/contracts/text.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace keelstone::contracts {
namespace {

using namespace std::string_view_literals;

// Each row is the first or last code point of an encoding length. The rows include both sides of
// the surrogate gap (U+D7FF and U+E000) and the top of Unicode, so an off-by-one in a range check
// fails here.
TEST(DecodeUtf8Test, DecodesWellFormedSequencesAtTheirBoundaries) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;
    std::size_t size;
  };
  constexpr Case kCases[] = {
      {"\x00"sv, U'\0', 1},
      {"\x7f"sv, 0x7F, 1},
      {"\xc2\x80"sv, 0x80, 2},
      {"\xdf\xbf"sv, 0x7FF, 2},
      {"\xe0\xa0\x80"sv, 0x800, 3},
      {"\xed\x9f\xbf"sv, 0xD7FF, 3},
      {"\xee\x80\x80"sv, 0xE000, 3},
      {"\xef\xbf\xbf"sv, 0xFFFF, 3},
      {"\xf0\x90\x80\x80"sv, 0x10000, 4},
      {"\xf4\x8f\xbf\xbf"sv, 0x10FFFF, 4},
  };
  for (const Case& c : kCases) {
    const Utf8Char ch = decode_utf8(c.bytes, 0);
    EXPECT_TRUE(ch.valid) << std::hex << std::uint32_t{c.code_point};
    EXPECT_EQ(ch.code_point, c.code_point);
    EXPECT_EQ(ch.size, c.size) << std::hex << std::uint32_t{c.code_point};
  }
}

// Every refusal reports size 1 and U+FFFD, so a caller steps past a single byte and tries again.
// In \xe2\x28\xa1, the ( after the lead byte is therefore read again as its own character rather
// than swallowed.
TEST(DecodeUtf8Test, RefusesMalformedSequencesOneByteAtATime) {
  constexpr std::string_view kCases[] = {
      "\x80"sv,  // continuation without a lead
      "\xbf"sv,
      "\xc0\x80"sv,  // overlong encodings
      "\xc1\xbf"sv,
      "\xe0\x9f\xbf"sv,
      "\xf0\x8f\xbf\xbf"sv,
      "\xed\xa0\x80"sv,  // surrogates
      "\xed\xbf\xbf"sv,
      "\xf4\x90\x80\x80"sv,  // above U+10FFFF
      "\xf5\x80\x80\x80"sv,
      "\xff"sv,
      "\xc3"sv,  // cut short by the end of the text
      "\xe2\x82"sv,
      "\xf0\x9f\x98"sv,
      "\xe2\x28\xa1"sv,  // a non-continuation byte inside
      "\xf0\x9f\x98\x28"sv,
  };
  for (std::string_view bytes : kCases) {
    const Utf8Char ch = decode_utf8(bytes, 0);
    EXPECT_FALSE(ch.valid) << testing::PrintToString(bytes);
    EXPECT_EQ(ch.size, 1U) << testing::PrintToString(bytes);
    EXPECT_EQ(ch.code_point, U'\uFFFD');
  }
}

// Offsets count bytes: é starts at 1 and the emoji at 3. Offset 2 is é's continuation byte, which
// is malformed when read on its own.
TEST(DecodeUtf8Test, DecodesFromTheGivenPosition) {
  const std::string_view text = "a\u00e9\U0001F600"sv;
  EXPECT_EQ(decode_utf8(text, 1).code_point, U'\u00e9');
  EXPECT_EQ(decode_utf8(text, 3).code_point, U'\U0001F600');
  EXPECT_EQ(decode_utf8(text, 3).size, 4U);
  // The cut-off tail of a character read from its middle.
  EXPECT_FALSE(decode_utf8(text, 2).valid);
}

// Only the property counts. The second list holds characters that look blank but lack White_Space,
// along with neighbours of true entries such as 0x08, 0x0E, 0x84 and 0x86.
TEST(UnicodeWhiteSpaceTest, FollowsTheWhiteSpaceProperty) {
  constexpr char32_t kWhite[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,
                                 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
  for (char32_t c : kWhite) EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << std::uint32_t{c};
  // Look-alikes that are not White_Space: zero-width space and joiners, the byte order mark,
  // the Mongolian vowel separator, other controls.
  constexpr char32_t kNotWhite[] = {0x00,   0x08,   0x0E,   0x1F,   0x21,   0x7F,   0x84, 0x86,
                                    0x180E, 0x200B, 0x200C, 0x200D, 0x2060, 0xFEFF, 'a',  0x10FFFF};
  for (char32_t c : kNotWhite)
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << std::uint32_t{c};
}

// White space inside the text stays, and zero-width space is not trimmed. A malformed byte is
// neither white space nor dropped: in x \xc2 the bad trailing byte stops the trim, so the space
// before it survives.
TEST(TrimUnicodeWhiteSpaceTest, TrimsBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  constexpr Case kCases[] = {
      {""sv, ""sv},
      {" \t\n "sv, ""sv},
      {"label"sv, "label"sv},
      {"  two words \r\n"sv, "two words"sv},
      {"\u3000\u00a0label\u2029\u0085"sv, "label"sv},
      {"a\u2028b"sv, "a\u2028b"sv},
      {"\u200blabel\u200b"sv, "\u200blabel\u200b"sv},
      {" \xff "sv, "\xff"sv},
      {"x \xc2"sv, "x \xc2"sv},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(trim_unicode_white_space(c.text), c.trimmed) << testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace keelstone::contracts
