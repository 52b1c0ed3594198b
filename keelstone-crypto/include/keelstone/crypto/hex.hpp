#pragma once

// Bytes as text in hexadecimal, the form every digest, key, signature and salt is shown in.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "keelstone/contracts/text.hpp"

namespace keelstone::crypto {

// Two lower-case hex digits per byte, high nibble first; the empty text for no bytes. Takes the
// same time whatever the bytes are, so it may be given secrets.
[[nodiscard]] std::string hex_encode(std::span<const std::uint8_t> bytes);
// hex_encode into the caller's buffer, for a caller that must not allocate: writes the
// 2 * bytes.size() digits and a terminating NUL to the start of `out`, and returns a view of the
// digits. Precondition: out.size() > 2 * bytes.size().
[[nodiscard]] std::string_view hex_encode_into(std::span<const std::uint8_t> bytes,
                                               std::span<char> out);

using contracts::hex_digit_value;

}  // namespace keelstone::crypto
