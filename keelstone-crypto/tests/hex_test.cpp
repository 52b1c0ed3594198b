/*
 * Tests the hex codec. hex_encode writes two lower-case digits per byte, high nibble first, and
 * hex_encode_into writes the same digits into a caller's buffer followed by a NUL. hex_digit_value
 * maps one character to 0–15, or to -1 for anything else. The middle test ties both directions
 * together over all 256 byte values.
 */
#include "keelstone/crypto/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace keelstone::crypto {
namespace {

TEST(HexTest, EncodesTwoLowerCaseDigitsPerByteHighNibbleFirst) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  };
  const Case kCases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xf0}, "0ff0"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, "0123456789abcdef"},
      {{0xff, 0xfe, 0x7f, 0x80}, "fffe7f80"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(hex_encode(c.bytes), c.text);
    // The same digits into a caller's buffer, NUL-terminated, and nothing past the terminator.
    std::array<char, 20> buffer{};
    // Filling with 'x' makes any write past the NUL visible at text.size() + 1. Twenty chars hold
    // the longest case: 16 digits, the NUL and one guard.
    buffer.fill('x');
    EXPECT_EQ(hex_encode_into(c.bytes, buffer), c.text);
    EXPECT_EQ(buffer[c.text.size()], '\0');
    EXPECT_EQ(buffer[c.text.size() + 1], 'x');
  }
}

TEST(HexTest, EveryByteReadsBackThroughTheDigitValues) {
  std::vector<std::uint8_t> all(256);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  const std::string text = hex_encode(all);
  ASSERT_EQ(text.size(), 512u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const int high = hex_digit_value(text[2 * i]);
    const int low = hex_digit_value(text[2 * i + 1]);
    ASSERT_GE(high, 0) << i;
    ASSERT_GE(low, 0) << i;
    // Two digit values rebuild the byte. For example, 'f' and 'e' give 15 * 16 + 14 = 254.
    EXPECT_EQ(high * 16 + low, static_cast<int>(i));
  }
}

TEST(HexTest, DigitValuesTakeEitherCaseAndNothingElse) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // The neighbours of each digit range ('/' ':' '@' 'G' '`' 'g'), signs, space, NUL and non-ASCII
  // bytes must all give -1.
  for (const char c : {'/', ':', '@', 'G', '`', 'g', '+', '-', ' ', '\0', '\xC3', '\x80'}) {
    EXPECT_EQ(hex_digit_value(c), -1) << static_cast<int>(c);
  }
}

}  // namespace
}  // namespace keelstone::crypto
