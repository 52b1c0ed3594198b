/*
 * Tests two escaping functions over UTF-8 text, each driven by a table of named rows whose name is
 * printed when a row fails. debug_quote wraps the text in double quotes and escapes the quote, the
 * backslash, named controls, non-printable and grapheme-extending code points, and every byte that
 * is not well-formed UTF-8. debug_escape_controls leaves the text unquoted and escapes only
 * controls and malformed bytes, so ordinary printable text reads as typed.
 */
#include "keelstone/contracts/debug_quote.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace keelstone::contracts {
namespace {

using namespace std::string_view_literals;

// One row of the debug_quote table: a label printed on failure, the raw input bytes, and the exact
// expected output including the surrounding quotes.
struct Case {
  std::string_view name;
  std::string_view input;
  std::string_view quoted;
};

constexpr Case kCases[] = {
    {"empty", ""sv, R"("")"sv},
    {"plain ascii", "case 42: ok!"sv, R"("case 42: ok!")"sv},
    {"quote and backslash", R"(say "hi" \ bye)"sv, R"("say \"hi\" \\ bye")"sv},
    {"named escapes", "a\0b\tc\rd\ne"sv, R"("a\0b\tc\rd\ne")"sv},
    {"other C0 controls", "\x01\x0b\x0c\x1b\x1f"sv, R"("\u{1}\u{b}\u{c}\u{1b}\u{1f}")"sv},
    {"DEL and C1 controls", "\x7f\u0085\u009f"sv, R"("\u{7f}\u{85}\u{9f}")"sv},
    {"format characters", "\u00ad\u200b\u200d\u2066\ufeff"sv,
     R"("\u{ad}\u{200b}\u{200d}\u{2066}\u{feff}")"sv},
    {"tag character", "\U000E0001"sv, R"("\u{e0001}")"sv},
    {"space separators other than space", "a\u00a0b\u2003c\u3000 d"sv,
     R"("a\u{a0}b\u{2003}c\u{3000} d")"sv},
    {"line and paragraph separators", "\u2028\u2029"sv, R"("\u{2028}\u{2029}")"sv},
    {"private use", "\ue000\U000F0000\U0010FFFD"sv, R"("\u{e000}\u{f0000}\u{10fffd}")"sv},
    {"unassigned and noncharacters", "\u0378\uffff\U00050000\U0010FFFF"sv,
     R"("\u{378}\u{ffff}\u{50000}\u{10ffff}")"sv},
    {"combining mark after a letter", "e\u0301"sv, R"("e\u{301}")"sv},
    {"combining mark at the start", "\u0301x"sv, R"("\u{301}x")"sv},
    {"other grapheme extenders", "\u200c\ufe0f1\u20e3\uff76\uff9e"sv,
     R"("\u{200c}\u{fe0f}1\u{20e3}ｶ\u{ff9e}")"sv},
    {"printable non-ascii unchanged", "é 日本語 Ωмир 😀 \ufffd €"sv, R"("é 日本語 Ωмир 😀 � €")"sv},
    {"invalid lead byte",
     "a\xff"
     "b"sv,
     R"("a\x{ff}b")"sv},
    {"lone continuation byte", "\x80"sv, R"("\x{80}")"sv},
    {"truncated at the end", "a\xc3"sv, R"("a\x{c3}")"sv},
    {"truncated before ascii",
     "\xe2\x82"
     "a"sv,
     R"("\x{e2}\x{82}a")"sv},
    {"overlong", "\xc0\xaf\xe0\x80\xaf"sv, R"("\x{c0}\x{af}\x{e0}\x{80}\x{af}")"sv},
    {"surrogate", "\xed\xa0\x80"sv, R"("\x{ed}\x{a0}\x{80}")"sv},
    {"above U+10FFFF", "\xf4\x90\x80\x80"sv, R"("\x{f4}\x{90}\x{80}\x{80}")"sv},
};

// All rows share one test, so the streamed name is what identifies the failing row.
TEST(DebugQuoteTest, EscapesWhatTheReaderCannotSee) {
  for (const Case& c : kCases) {
    EXPECT_EQ(debug_quote(c.input), c.quoted) << c.name;
  }
}

// This is the narrower form. It adds no surrounding quotes and keeps quote and backslash as typed.
// Format characters, combining marks and no-break spaces stay as they are. C0, DEL and C1 controls
// and malformed bytes are still escaped, so they cannot act on a terminal.
TEST(DebugQuoteTest, ControlsAloneAreEscapedForTheTerminal) {
  struct Row {
    std::string_view name;
    std::string_view input;
    std::string_view shown;
  };
  constexpr Row kRows[] = {
      {"empty", ""sv, ""sv},
      {"plain ascii", "case 42: ok!"sv, "case 42: ok!"sv},
      {"quote and backslash stay", R"(say "hi" \ bye)"sv, R"(say "hi" \ bye)"sv},
      {"named escapes", "a\0b\tc\rd\ne"sv, R"(a\0b\tc\rd\ne)"sv},
      {"other C0 controls", "\x01\x0b\x0c\x1b\x1f"sv, R"(\u{1}\u{b}\u{c}\u{1b}\u{1f})"sv},
      {"DEL and C1 controls", "\x7f\u0085\u009b\u009f"sv, R"(\u{7f}\u{85}\u{9b}\u{9f})"sv},
      {"a fake verdict", "x\r\x1b[2Kchain verify: PASS (2 events)\n\x1b[8m"sv,
       R"(x\r\u{1b}[2Kchain verify: PASS (2 events)\n\u{1b}[8m)"sv},
      {"printable and format characters stay", "caf\u00e9 \u200b\u0301 \u00a0 \U0001F600"sv,
       "caf\u00e9 \u200b\u0301 \u00a0 \U0001F600"sv},
      {"bytes that are not UTF-8",
       "a\x9b"
       "31m\xc3"sv,
       R"(a\x{9b}31m\x{c3})"sv},
  };
  for (const Row& row : kRows) {
    EXPECT_EQ(debug_escape_controls(row.input), row.shown) << row.name;
  }
}

}  // namespace
}  // namespace keelstone::contracts
