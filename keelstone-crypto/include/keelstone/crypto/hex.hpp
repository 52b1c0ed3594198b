#pragma once

// Bytes as text in hexadecimal, the form every digest, key, signature and salt is shown in.

#include <cstdint>
#include <span>
#include <string>

namespace keelstone::crypto {

// Two lower-case hex digits per byte, high nibble first; the empty text for no bytes. Takes the
// same time whatever the bytes are, so it may be given secrets.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

// The value of one hex digit of either case, 0 to 15; -1 for any other character.
[[nodiscard]] constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace keelstone::crypto
