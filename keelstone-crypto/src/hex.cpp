#include "hex.hpp"

#include "keelstone/contracts/debug_quote.hpp"

namespace keelstone::crypto::detail {

namespace {

constexpr char kDigits[] = "0123456789abcdef";

int nibble(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two bytes form valid UTF-8 on their own only as two ASCII characters or as one two-byte
// character; anything else cuts a multi-byte character or is not UTF-8 at all.
bool is_utf8_pair(unsigned char a, unsigned char b) {
  if (a < 0x80 && b < 0x80) return true;
  return a >= 0xC2 && a <= 0xDF && b >= 0x80 && b <= 0xBF;
}

}  // namespace

std::string hex_encode(std::span<const std::uint8_t> bytes) {
  std::string out(bytes.size() * 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0x0F];
  }
  return out;
}

error::CoreResult<void> hex_decode_pieces(std::string_view text, std::span<std::uint8_t> out,
                                          std::string_view not_ascii,
                                          std::string_view invalid_prefix) {
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto hi_char = static_cast<unsigned char>(text[2 * i]);
    const auto lo_char = static_cast<unsigned char>(text[2 * i + 1]);
    if (!is_utf8_pair(hi_char, lo_char)) {
      return std::unexpected(error::CoreError::validation(std::string(not_ascii)));
    }
    const int hi = nibble(hi_char);
    const int lo = nibble(lo_char);
    if (hi < 0 || lo < 0) {
      return std::unexpected(error::CoreError::validation(
          std::string(invalid_prefix) + contracts::debug_quote(text.substr(2 * i, 2))));
    }
    out[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return {};
}

}  // namespace keelstone::crypto::detail
