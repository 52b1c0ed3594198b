#include "keelstone/json/utf8.hpp"

#include <simdjson.h>

namespace keelstone::json {

bool is_valid_utf8(std::string_view text) noexcept { return simdjson::validate_utf8(text); }

std::size_t first_invalid_utf8(std::string_view text) noexcept {
  if (is_valid_utf8(text)) return text.size();
  // Only an error message needs the place, so the text is walked a character at a time and each
  // one is put to the same validator: the lead byte says how long the character claims to be,
  // and those bytes are well-formed exactly when they form that one character.
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    const std::size_t claimed = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    if (claimed > text.size() - pos || !is_valid_utf8(text.substr(pos, claimed))) return pos;
    pos += claimed;
  }
  return text.size();
}

}  // namespace keelstone::json
