#include "keelstone/contracts/debug_quote.hpp"

#include <cstdint>
#include <cstdio>

#include "keelstone/contracts/text.hpp"
#include "unicode_properties.hpp"

namespace keelstone::contracts {

namespace {

void append_hex(std::string& out, const char* open, std::uint32_t value, const char* format) {
  char digits[16];
  std::snprintf(digits, sizeof digits, format, static_cast<unsigned>(value));
  out += open;
  out += digits;
  out += '}';
}

// The two-character escapes; empty for every other character.
std::string_view short_escape(char32_t c) {
  switch (c) {
    case U'"':
      return "\\\"";
    case U'\\':
      return "\\\\";
    case U'\0':
      return "\\0";
    case U'\t':
      return "\\t";
    case U'\r':
      return "\\r";
    case U'\n':
      return "\\n";
    default:
      return {};
  }
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

enum class Escape : std::uint8_t {
  kQuoted,    // everything the reader cannot see, and what would end the quotes
  kControls,  // only what could act on a terminal
};

void append_escaped(std::string& out, std::string_view text, Escape mode) {
  const bool quoted = mode == Escape::kQuoted;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    // Printable ASCII is the common case and needs no table lookups.
    if (byte >= 0x20 && byte < 0x7F && (!quoted || (byte != '"' && byte != '\\'))) {
      out += static_cast<char>(byte);
      ++pos;
      continue;
    }
    const Utf8Char ch = decode_utf8(text, pos);
    // In controls mode a quote or backslash stays as written; in quoted mode a combining mark is
    // escaped as well, so it shows as a code point instead of attaching to the character before
    // it.
    const bool escaped = quoted ? !short_escape(ch.code_point).empty() ||
                                      detail::is_non_printable(ch.code_point) ||
                                      detail::is_grapheme_extend(ch.code_point)
                                : is_control(ch.code_point);
    if (!ch.valid) {
      // The raw byte at `pos` is shown, not U+FFFD; ch.size is 1 here, so the next byte is decoded
      // on its own.
      append_hex(out, "\\x{", byte, "%02x");
    } else if (!escaped) {
      out.append(text, pos, ch.size);
    } else if (const std::string_view escape = short_escape(ch.code_point); !escape.empty()) {
      out += escape;
    } else {
      append_hex(out, "\\u{", ch.code_point, "%x");
    }
    pos += ch.size;
  }
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  append_escaped(out, text, Escape::kQuoted);
  out += '"';
  return out;
}

std::string debug_escape_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text, Escape::kControls);
  return out;
}

}  // namespace keelstone::contracts
