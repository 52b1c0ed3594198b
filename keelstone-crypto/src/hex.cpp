#include "keelstone/crypto/hex.hpp"

#include <sodium.h>

#include "hex_pairs.hpp"
#include "keelstone/contracts/debug_quote.hpp"

namespace keelstone::crypto {

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  // The library writes a terminating NUL after the digits, which the string's own terminator
  // has room for.
  (void)hex_encode_into(bytes, std::span(out.data(), out.size() + 1));
  return out;
}

std::string_view hex_encode_into(std::span<const std::uint8_t> bytes, std::span<char> out) {
  sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
  return {out.data(), bytes.size() * 2};
}

namespace detail {

namespace {

// Two bytes form valid UTF-8 on their own only as two ASCII characters or as one two-byte
// character; anything else cuts a multi-byte character or is not UTF-8 at all.
bool is_utf8_pair(unsigned char a, unsigned char b) {
  if (a < 0x80 && b < 0x80) return true;
  return a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
}

}  // namespace

error::CoreResult<void> hex_decode_pairs(std::string_view text, std::span<std::uint8_t> out,
                                         std::string_view not_ascii,
                                         std::string_view invalid_prefix) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto hi_char = static_cast<unsigned char>(text[2 * i]);
    const auto lo_char = static_cast<unsigned char>(text[2 * i + 1]);
    if (!is_utf8_pair(hi_char, lo_char)) {
      return std::unexpected(error::CoreError::validation(std::string(not_ascii)));
    }
    const int hi = hex_digit_value(static_cast<char>(hi_char));
    const int lo = hex_digit_value(static_cast<char>(lo_char));
    if (hi < 0 || lo < 0) {
      return std::unexpected(error::CoreError::validation(
          std::string(invalid_prefix) + contracts::debug_quote(text.substr(2 * i, 2))));
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

}  // namespace detail

}  // namespace keelstone::crypto
