#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace keelstone::contracts {

// One step of decoding UTF-8.
struct Utf8Char {
  char32_t code_point;  // U+FFFD when !valid
  std::size_t size;     // bytes taken: 1 to 4, always 1 when !valid
  bool valid;
};

// Decodes the character that starts at byte `pos` of `text` (precondition: pos < text.size()).
// Only well-formed UTF-8 is valid: no overlong forms, no surrogates (U+D800..U+DFFF), nothing
// above U+10FFFF and no sequence cut short. Anything else yields !valid with size 1, so a caller
// stepping on by `size` meets every byte of a malformed sequence on its own.
[[nodiscard]] Utf8Char decode_utf8(std::string_view text, std::size_t pos);

namespace detail {
inline constexpr std::array<std::int8_t, 256> kHexDigitValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int d = 0; d < 10; ++d) values['0' + d] = static_cast<std::int8_t>(d);
  for (int d = 0; d < 6; ++d) {
    values['a' + d] = static_cast<std::int8_t>(10 + d);
    values['A' + d] = static_cast<std::int8_t>(10 + d);
  }
  return values;
}();
}  // namespace detail

// The value of one hex digit of either case, 0 to 15; -1 for any other character. A table
// lookup: identifiers and digests are read by the hundred thousand when a workspace loads.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  return detail::kHexDigitValues[static_cast<unsigned char>(c)];
}

// The Unicode White_Space property (tab, line feed, space, U+00A0, U+2028, U+3000, ...).
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// `text` without the White_Space characters at either end. Bytes that are not valid UTF-8 are
// never white space, so they stop the trimming.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace keelstone::contracts
