#pragma once

#include <string>
#include <string_view>

namespace keelstone::contracts {

// The quoted debug form in which messages show a text taken from input: the text between double
// quotes, where
//   - a double quote or a backslash is preceded by a backslash;
//   - NUL, tab, carriage return and line feed are written \0, \t, \r and \n;
//   - every other control character, every character that is not printable (general category
//     Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs, except U+0020 SPACE) and every character that extends the
//     preceding grapheme (Grapheme_Extend, such as U+0301), wherever it stands, is written
//     \u{...} with its code point in lower-case hex without leading zeros;
//   - each byte that is not part of well-formed UTF-8 is written \x{hh} (two lower-case hex
//     digits);
//   - every other character is written unchanged.
// Example: the text a, tab, e, U+0301 is shown as "a\te\u{301}", quotes included. Never fails.
[[nodiscard]] std::string debug_quote(std::string_view text);

// A stored text as a result line or a listing column shows it: no quotes around it, and only
// what could act on the terminal escaped as debug_quote writes it, so that nothing in the text
// can move the cursor, repaint a line or change the terminal's state:
//   - every control character (U+0000..U+001F, U+007F..U+009F) is written \0, \t, \r, \n or
//     \u{...};
//   - each byte that is not part of well-formed UTF-8 is written \x{hh};
//   - every other character, a double quote and a backslash included, is written unchanged.
// Example: the text x, carriage return, ESC [2K is shown as x\r\u{1b}[2K. Never fails.
[[nodiscard]] std::string debug_escape_controls(std::string_view text);

}  // namespace keelstone::contracts
