#pragma once

#include <cstddef>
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

// The Unicode White_Space property (tab, line feed, space, U+00A0, U+2028, U+3000, ...).
[[nodiscard]] bool is_unicode_white_space(char32_t c);

// `text` without the White_Space characters at either end. Bytes that are not valid UTF-8 are
// never white space, so they stop the trimming.
[[nodiscard]] std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace keelstone::contracts
