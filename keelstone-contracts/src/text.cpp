#include "keelstone/contracts/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "unicode_properties.hpp"

namespace keelstone::contracts {

namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

#include "unicode_tables.inc"

template <std::size_t N>
bool in_table(const CodePointRange (&table)[N], char32_t c) {
  const auto* it =
      std::upper_bound(std::begin(table), std::end(table), c,
                       [](char32_t v, const CodePointRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

constexpr Utf8Char kInvalid{U'\uFFFD', 1, false};

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Char decode_utf8(std::string_view text, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[pos + i]); };
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};

  std::size_t size = 0;
  char32_t cp = 0;
  // The bounds on the second byte are what rule out overlong forms, surrogates and code points
  // above U+10FFFF (the table of well-formed sequences in the Unicode standard, chapter 3).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    size = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    size = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    size = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kInvalid;
  }
  if (text.size() - pos < size) return kInvalid;
  const unsigned char b1 = byte(1);
  if (b1 < lo || b1 > hi) return kInvalid;
  cp = (cp << 6) | (b1 & 0x3F);
  for (std::size_t i = 2; i < size; ++i) {
    const unsigned char b = byte(i);
    if (!is_continuation(b)) return kInvalid;
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, size, true};
}

bool is_unicode_white_space(char32_t c) { return in_table(kWhiteSpace, c); }

std::string_view trim_unicode_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Utf8Char ch = decode_utf8(text, begin);
    if (!ch.valid || !is_unicode_white_space(ch.code_point)) break;
    begin += ch.size;
  }
  // Walking forward from `begin` keeps the decoding aligned to character starts; a backward
  // walk would have to guess where a multi-byte character begins.
  std::size_t end = begin;
  std::size_t pos = begin;
  while (pos < text.size()) {
    const Utf8Char ch = decode_utf8(text, pos);
    pos += ch.size;
    if (!ch.valid || !is_unicode_white_space(ch.code_point)) end = pos;
  }
  return text.substr(begin, end - begin);
}

namespace detail {

bool is_non_printable(char32_t c) { return in_table(kNonPrintable, c); }
bool is_grapheme_extend(char32_t c) { return in_table(kGraphemeExtend, c); }

}  // namespace detail

}  // namespace keelstone::contracts
