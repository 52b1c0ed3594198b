#pragma once

// Checking that bytes are well-formed UTF-8, the only encoding a document may be in.

#include <cstddef>
#include <string_view>

namespace keelstone::json {

// True when `text` is well-formed UTF-8 throughout: no overlong forms, no surrogates
// (U+D800..U+DFFF), nothing above U+10FFFF and no sequence cut short. The empty text is valid.
[[nodiscard]] bool is_valid_utf8(std::string_view text) noexcept;

// The offset of the first byte of the first character that is not well-formed UTF-8 in the sense
// of is_valid_utf8; text.size() when there is none.
[[nodiscard]] std::size_t first_invalid_utf8(std::string_view text) noexcept;

}  // namespace keelstone::json
