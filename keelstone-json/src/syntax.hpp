#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace keelstone::json::detail {

// Where a text stops being one JSON value, and what is wrong there.
struct SyntaxFault {
  // The offending byte, or the text's size when the text ends too early.
  std::size_t offset;
  // "expected value", "expected ident" (a misspelt true, false or null), "trailing comma",
  // "expected `:`", "expected `,` or `]`", "expected `,` or `}`", "key must be a string",
  // "invalid number", "invalid escape", "control character (\u0000-\u001F) found while parsing a
  // string", "trailing characters", or "EOF while parsing a value" (a list, an object, a string:
  // the innermost thing left open).
  std::string_view what;
};

// The first syntax fault of `text` read as exactly one JSON value with whitespace around it, or
// nothing when the text is well-formed up to that point. Faults that lie past `limit` are not
// looked for. Only the grammar is checked: not UTF-8, not nesting depth, not what escapes or
// numbers stand for.
[[nodiscard]] std::optional<SyntaxFault> first_syntax_fault(
    std::string_view text, std::size_t limit = static_cast<std::size_t>(-1));

}  // namespace keelstone::json::detail
