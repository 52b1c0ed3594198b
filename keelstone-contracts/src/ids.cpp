#include "keelstone/contracts/ids.hpp"

#include <uuid/uuid.h>

#include <algorithm>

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

bool is_hex(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= U'a' && c <= U'f') || (c >= U'A' && c <= U'F');
}

char lower(char32_t c) { return static_cast<char>(c >= U'A' && c <= U'F' ? c - U'A' + U'a' : c); }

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
  std::string normal;  // the 36-character form that uuid_parse takes
  normal.reserve(36);
  for (std::size_t i = 0; i < (hyphenated ? 36U : 32U); ++i) {
    const Char& c = chars[body + i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c.code_point != U'-') return std::unexpected(bad_char(text, c, body + i, "\"-\""));
      normal += '-';
      continue;
    }
    if (!is_hex(c.code_point)) return std::unexpected(bad_char(text, c, body + i, "a hex digit"));
    normal += lower(c.code_point);
    if (!hyphenated && (i == 7 || i == 11 || i == 15 || i == 19)) normal += '-';
  }
  if (n == 38 && chars[37].code_point != U'}') {
    return std::unexpected(bad_char(text, chars[37], 37, "\"}\""));
  }

  uuid_t raw;
  if (uuid_parse(normal.c_str(), raw) != 0) {
    // Unreachable: every character was checked above.
    return std::unexpected("invalid UUID " + debug_quote(text));
  }
  UuidBytes out;
  std::copy(std::begin(raw), std::end(raw), out.begin());
  return out;
}

}  // namespace keelstone::contracts::detail
