#pragma once

namespace keelstone::contracts::detail {

// General category Cc, Cf, Cs, Co, Cn, Zl, Zp or Zs, except U+0020 SPACE.
[[nodiscard]] bool is_non_printable(char32_t c);
// The Grapheme_Extend property.
[[nodiscard]] bool is_grapheme_extend(char32_t c);

}  // namespace keelstone::contracts::detail
