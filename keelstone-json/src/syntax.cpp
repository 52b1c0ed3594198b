/*
 * Finds where, and why, a text first breaks the JSON grammar. A Scanner walks the text once,
 * keeping a position and a stack of open brackets. Its run loop alternates between reading a value
 * and reading what follows one, and each step either advances the position or returns the fault
 * found there. Containers are not recursed into: opening one only pushes its bracket, so deep
 * nesting costs stack entries rather than call depth.
 */
#include "syntax.hpp"

#include <vector>

namespace keelstone::json::detail {

namespace {

// Only these four bytes count as JSON whitespace. Any other byte, a byte order mark included, is
// not skipped.
bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A hand-written walk of the grammar rather than the parser's: the parser reads lazily and says
// little about where and why it stopped, and this runs only once something has gone wrong.
class Scanner {
 public:
  Scanner(std::string_view text, std::size_t limit) : text_(text), limit_(limit) {}

  // want_value picks which of the two steps comes next. The walk ends with no fault once the
  // position, past whitespace, lies beyond limit_. It also ends with no fault when nothing is open
  // and the text has ended.
  std::optional<SyntaxFault> run() {
    bool want_value = true;
    for (;;) {
      skip_space();
      if (pos_ > limit_) return std::nullopt;
      if (want_value) {
        if (auto fault = value(want_value)) return fault;
      } else if (auto fault = after_value(want_value)) {
        return fault;
      } else if (open_.empty() && pos_ == text_.size()) {
        return std::nullopt;
      }
    }
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_space() {
    while (!at_end() && is_space(peek())) ++pos_;
  }
  SyntaxFault fault(std::string_view what) const { return {pos_, what}; }
  // Running out of text is reported at text_.size() and names the innermost open container, or a
  // value when none is open. For example, "[1," gives "EOF while parsing a list" at offset 3.
  SyntaxFault eof() const {
    if (open_.empty()) return {text_.size(), "EOF while parsing a value"};
    return {text_.size(),
            open_.back() == '[' ? "EOF while parsing a list" : "EOF while parsing an object"};
  }

  // At the start of a value. Sets `want_value` when the next thing is a value again (the first
  // member of an object or element of an array).
  std::optional<SyntaxFault> value(bool& want_value) {
    if (at_end()) return eof();
    const char c = peek();
    want_value = false;
    switch (c) {
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        open_.push_back(c);
        ++pos_;
        skip_space();
        if (at_end()) return eof();
        // An empty container closes at once and leaves want_value false, so after_value reads what
        // follows it.
        if (peek() == close) {
          open_.pop_back();
          ++pos_;
          return std::nullopt;
        }
        // An object's first member needs its key and colon read before its value.
        if (c == '{') {
          if (auto f = key()) return f;
        }
        want_value = true;
        return std::nullopt;
      }
      case '"':
        return string();
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        // Only '-' or a digit can start a number, so "+1" and ".5" fault as "expected value".
        if (c == '-' || is_digit(c)) return number();
        return fault("expected value");
    }
  }

  // After a whole value: a comma, the end of the container, or the end of the text.
  std::optional<SyntaxFault> after_value(bool& want_value) {
    // With nothing open, only the end of the text may follow. For "{} x", the fault lies at the x,
    // offset 3.
    if (open_.empty()) {
      if (at_end()) return std::nullopt;
      return fault("trailing characters");
    }
    if (at_end()) return eof();
    const bool in_list = open_.back() == '[';
    const char close = in_list ? ']' : '}';
    if (peek() == close) {
      open_.pop_back();
      ++pos_;
      return std::nullopt;
    }
    if (peek() != ',') return fault(in_list ? "expected `,` or `]`" : "expected `,` or `}`");
    ++pos_;
    skip_space();
    if (at_end()) return eof();
    // A comma right before the close is its own fault, reported at the close. For "[1,]", that is
    // offset 3.
    if (peek() == close) return fault("trailing comma");
    if (in_list) {
      want_value = true;
      return std::nullopt;
    }
    if (auto f = key()) return f;
    want_value = true;
    return std::nullopt;
  }

  // A member's key and its colon.
  std::optional<SyntaxFault> key() {
    // Callers have checked at_end before this, so peek reads a real byte.
    if (peek() != '"') return fault("key must be a string");
    if (auto f = string()) return f;
    skip_space();
    if (at_end()) return eof();
    if (peek() != ':') return fault("expected `:`");
    ++pos_;
    return std::nullopt;
  }

  // A string cut short, even inside an escape, is reported at the text's size. Bytes of 0x80 and
  // above pass, since UTF-8 is not checked here.
  std::optional<SyntaxFault> string() {
    const SyntaxFault cut{text_.size(), "EOF while parsing a string"};
    ++pos_;  // the opening quote
    for (;;) {
      if (at_end()) return cut;
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (static_cast<unsigned char>(c) < 0x20) {
        return fault("control character (\\u0000-\\u001F) found while parsing a string");
      }
      ++pos_;
      if (c != '\\') continue;
      if (at_end()) return cut;
      switch (peek()) {
        case '"':
        case '\\':
        case '/':
        case 'b':
        case 'f':
        case 'n':
        case 'r':
        case 't':
          ++pos_;
          break;
        case 'u':
          ++pos_;
          for (int k = 0; k < 4; ++k) {
            if (at_end()) return cut;
            if (!is_hex_digit(peek())) return fault("invalid escape");
            ++pos_;
          }
          break;
        default:
          return fault("invalid escape");
      }
    }
  }

  // true, false or null, whose first letter has been seen.
  std::optional<SyntaxFault> literal(std::string_view word) {
    // Compares each letter in turn, so "tree" faults at its first 'e', offset 2.
    for (const char expected : word) {
      if (at_end()) return eof();
      if (peek() != expected) return fault("expected ident");
      ++pos_;
    }
    return std::nullopt;
  }

  // Reads an optional minus, then either a lone 0 or a digit run, then an optional fraction and an
  // optional exponent, each needing at least one digit. In "01", the fault lies at the '1'. What
  // follows a number is left to after_value, so "1x" faults there.
  std::optional<SyntaxFault> number() {
    const auto digits = [&]() -> std::optional<SyntaxFault> {
      if (at_end()) return eof();
      if (!is_digit(peek())) return fault("invalid number");
      while (!at_end() && is_digit(peek())) ++pos_;
      return std::nullopt;
    };
    if (peek() == '-') ++pos_;
    if (!at_end() && peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fault("invalid number");
    } else if (auto f = digits()) {
      return f;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      if (auto f = digits()) return f;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (auto f = digits()) return f;
    }
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t limit_;
  std::size_t pos_ = 0;
  std::vector<char> open_;  // the brackets still open, innermost last
};

}  // namespace

// Each call makes a fresh Scanner, starting at offset 0 with nothing open.
std::optional<SyntaxFault> first_syntax_fault(std::string_view text, std::size_t limit) {
  return Scanner(text, limit).run();
}

}  // namespace keelstone::json::detail
