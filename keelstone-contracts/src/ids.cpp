#include "keelstone/contracts/ids.hpp"

#include <uuid/uuid.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/contracts/text.hpp"

namespace keelstone::contracts::detail {

namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

struct Char {
  std::size_t pos;   // byte offset in the text
  std::size_t size;  // bytes
  char32_t code_point;
};

bool is_hex(char32_t c) { return c < 0x80 && hex_digit_value(static_cast<char>(c)) >= 0; }

// The bytes of the 36-character form (hex digits of either case, hyphens after the 8th, 12th,
// 16th and 20th digit), or nothing when `text` is not exactly that. Every stored identifier is
// in this form, so reading a workspace takes this path alone.
std::optional<UuidBytes> parse_hyphenated(std::string_view text) {
  if (text.size() != 36) return std::nullopt;
  UuidBytes out;
  std::size_t pos = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (pos == 8 || pos == 13 || pos == 18 || pos == 23) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int high = hex_digit_value(text[pos]);
    const int low = hex_digit_value(text[pos + 1]);
    if ((high | low) < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(high << 4 | low);
    pos += 2;
  }
  return out;
}

// Positions in messages count characters, not bytes, so that a stray "é" is placed where a
// reader sees it.
std::string bad_char(std::string_view text, const Char& c, std::size_t index,
                     std::string_view expected) {
  return "invalid character " + debug_quote(text.substr(c.pos, c.size)) + " at position " +
         std::to_string(index + 1) + " of UUID: expected " + std::string(expected);
}

}  // namespace

UuidBytes new_uuid_v4() {
  uuid_t raw;
  uuid_generate_random(raw);
  UuidBytes out;
  std::copy(std::begin(raw), std::end(raw), out.begin());
  return out;
}

std::string uuid_to_string(const UuidBytes& bytes) {
  uuid_t raw;
  std::copy(bytes.begin(), bytes.end(), std::begin(raw));
  char text[37];
  uuid_unparse_lower(raw, text);
  return std::string(text, 36);
}

std::string uuid_short_form(const UuidBytes& bytes) {
  return uuid_to_string(bytes).substr(0, 8).append(kEllipsis);
}

std::expected<UuidBytes, std::string> parse_uuid(std::string_view text) {
  if (auto bytes = parse_hyphenated(text)) return *bytes;
  // Any other form, or a refusal that names the first character out of place.
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_utf8(text, pos).size;
  if (n != 32 && n != 36 && n != 38 && n != 45) {
    return std::unexpected("invalid UUID length: expected 32, 36, 38 or 45 characters, got " +
                           std::to_string(n));
  }
  std::array<Char, 45> chars{};
  for (std::size_t i = 0, pos = 0; i < n; ++i) {
    const Utf8Char ch = decode_utf8(text, pos);
    chars[i] = {pos, ch.size, ch.code_point};
    pos += ch.size;
  }

  std::size_t body = 0;  // index of the first hex digit
  if (n == 38) {
    if (chars[0].code_point != U'{') return std::unexpected(bad_char(text, chars[0], 0, "\"{\""));
    body = 1;
  } else if (n == 45) {
    // All nine prefix characters are ASCII when the prefix matches, so a byte comparison decides.
    if (!text.starts_with(kUrnPrefix)) {
      const std::size_t end = chars[kUrnPrefix.size()].pos;
      return std::unexpected("invalid UUID prefix: expected \"urn:uuid:\", found " +
                             debug_quote(text.substr(0, end)));
    }
    body = kUrnPrefix.size();
  }

  const bool hyphenated = n != 32;
  std::string normal;  // the 36-character form
  normal.reserve(36);
  for (std::size_t i = 0; i < (hyphenated ? 36U : 32U); ++i) {
    const Char& c = chars[body + i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c.code_point != U'-') return std::unexpected(bad_char(text, c, body + i, "\"-\""));
      normal += '-';
      continue;
    }
    if (!is_hex(c.code_point)) return std::unexpected(bad_char(text, c, body + i, "a hex digit"));
    normal += static_cast<char>(c.code_point);
    if (!hyphenated && (i == 7 || i == 11 || i == 15 || i == 19)) normal += '-';
  }
  if (n == 38 && chars[37].code_point != U'}') {
    return std::unexpected(bad_char(text, chars[37], 37, "\"}\""));
  }

  if (auto bytes = parse_hyphenated(normal)) return *bytes;
  // Unreachable: every character was checked above.
  return std::unexpected("invalid UUID " + debug_quote(text));
}

}  // namespace keelstone::contracts::detail
