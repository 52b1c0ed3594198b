#pragma once

// Bytes as text in hexadecimal, the form every digest, key, signature and salt is shown in.

#include <cstdint>
#include <span>
#include <string>

#include "keelstone/contracts/text.hpp"

namespace keelstone::crypto {

// Two lower-case hex digits per byte, high nibble first; the empty text for no bytes. Takes the
// same time whatever the bytes are, so it may be given secrets.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);

using contracts::hex_digit_value;

}  // namespace keelstone::crypto
