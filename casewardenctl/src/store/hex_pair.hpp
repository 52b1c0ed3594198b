#pragma once

#include <cstdint>
#include <optional>

#include "keelstone/crypto/hex.hpp"

namespace casewardenctl::store::detail {

// One byte written as two characters, read the way an unsigned integer parser reads them in
// base 16, which is how workspaces were always read: two hex digits of either case, or "+" and
// one hex digit. Nothing for anything else; a character that is part of a multi-byte one is
// never a digit or "+".
[[nodiscard]] inline std::optional<std::uint8_t> read_hex_pair(char first, char second) {
  const int low = keelstone::crypto::hex_digit_value(second);
  if (low < 0) return std::nullopt;
  if (first == '+') return static_cast<std::uint8_t>(low);
  const int high = keelstone::crypto::hex_digit_value(first);
  if (high < 0) return std::nullopt;
  return static_cast<std::uint8_t>(high * 16 + low);
}

}  // namespace casewardenctl::store::detail
