#include "keelstone/json/input.hpp"

#include <simdjson.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "keelstone/json/utf8.hpp"
#include "syntax.hpp"

namespace keelstone::json {

namespace od = simdjson::ondemand;

namespace detail {

// What every Input of one document shares: the document itself and the text it was parsed
// from, so that offsets can be turned into lines and columns.
struct Context {
  const char* begin = nullptr;
  std::size_t size = 0;
  od::document* doc = nullptr;
  int skip_depth = 0;  // nesting of values being skipped
};

}  // namespace detail

namespace {

constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

std::string position_text(const detail::Context& ctx, std::size_t offset) {
  if (offset == kNoOffset || offset > ctx.size) return {};
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (ctx.begin[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(offset - line_start + 1);
}

// What to report when the text, as far as the reader has looked at it (up to `reach`), is not
// JSON: that comes first, whatever else the reader found wrong, as it would for a parser that
// checks the syntax as it goes. The reader here checks it lazily, and says little about why.
std::optional<Error> syntax_fault(const detail::Context& ctx, std::size_t reach) {
  const auto fault = detail::first_syntax_fault(std::string_view(ctx.begin, ctx.size), reach);
  if (!fault || fault->offset > reach) return std::nullopt;
  return Error{std::string(fault->what) + position_text(ctx, fault->offset)};
}

// How far a reader that stopped at the value starting at `offset` has looked: to the end of a
// scalar (a string's closing quote, or the next space or structural character), or only at the
// opening bracket of a container.
std::size_t value_reach(const detail::Context& ctx, std::size_t offset) {
  if (offset == kNoOffset) return kNoOffset;
  const std::string_view text(ctx.begin, ctx.size);
  std::size_t i = offset;
  if (i >= text.size() || text[i] == '[' || text[i] == '{') return i;
  if (text[i] == '"') {
    for (++i; i < text.size() && text[i] != '"'; ++i) {
      if (text[i] == '\\') ++i;
    }
    return i;
  }
  while (i < text.size() &&
         std::string_view(" \n\r\t,:[]{}\"").find(text[i]) == std::string_view::npos) {
    ++i;
  }
  return i;
}

std::size_t offset_of(const detail::Context& ctx, const char* p) {
  if (p < ctx.begin || p > ctx.begin + ctx.size) return kNoOffset;
  return static_cast<std::size_t>(p - ctx.begin);
}

std::string_view trim_token(std::string_view t) {
  while (!t.empty() &&
         (t.back() == ' ' || t.back() == '\n' || t.back() == '\r' || t.back() == '\t')) {
    t.remove_suffix(1);
  }
  return t;
}

bool looks_floating(std::string_view token) {
  return token.find_first_of(".eE") != std::string_view::npos;
}

// The text of a scalar from its first byte to the next structural character, trailing spaces
// included.
constexpr auto raw_token = [](auto& v) {
  return simdjson::simdjson_result<std::string_view>(v.raw_json_token());
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number grammar: an optional minus, an integer part without leading zeros, an optional
// fraction and an optional exponent, each with at least one digit.
bool is_json_number(std::string_view t) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i > start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

bool is_hex_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether the string whose text starts at `p`, just after its opening quote, follows the string
// grammar: no control characters, and only the escapes \" \\ \/ \b \f \n \r \t and \u with four
// hex digits. The parser has already found the closing quote, and a quote never passes for part
// of an escape here unless it does for the parser too, so the walk stops at that quote.
bool is_json_string_body(const char* p) {
  for (;;) {
    const char c = *p++;
    if (c == '"') return true;
    if (static_cast<unsigned char>(c) < 0x20) return false;
    if (c != '\\') continue;
    switch (*p++) {
      case '"':
      case '\\':
      case '/':
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
        break;
      case 'u':
        for (int k = 0; k < 4; ++k) {
          if (!is_hex_digit(*p++)) return false;
        }
        break;
      default:
        return false;
    }
  }
}

}  // namespace

// The root Input wraps the document itself; every other Input wraps a value.
static bool is_document(void* value, detail::Context* ctx) {
  return ctx != nullptr && value == static_cast<void*>(ctx->doc);
}

// The document root and every nested value offer the same calls; the root is a document so
// that scalar roots can be described too.
template <class F>
decltype(auto) Input::visit(F&& f) {
  if (is_document(value_, ctx_)) return f(*static_cast<od::document*>(value_));
  return f(*static_cast<od::value*>(value_));
}

std::size_t Input::offset() const {
  if (offset_ == kNoOffset) {
    if (is_document(value_, ctx_)) {
      const char* loc = nullptr;
      if (ctx_->doc->current_location().get(loc) == simdjson::SUCCESS) {
        offset_ = offset_of(*ctx_, loc);
      }
    } else {
      // A value's own first token stays where it is however far the value has been read.
      offset_ = offset_of(*ctx_, static_cast<od::value*>(value_)->raw_json_token().data());
    }
  }
  return offset_;
}

Error Input::error(std::string_view message) const {
  const std::size_t at = offset();
  if (auto fault = syntax_fault(*ctx_, value_reach(*ctx_, at))) return std::move(*fault);
  return Error{std::string(message) + position_text(*ctx_, at)};
}

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Reads an array of small integers written plainly ("[1, 2, 255]": no sign, fraction, exponent
// or leading zero) straight from the text; such arrays (nonces, ciphertexts) are most of what a
// workspace holds. Anything else returns false and is left to the general reader, which takes
// it or says what is wrong with it.
// The text must be followed by the parser's padding: the scan may look up to 7 bytes past `end`.
bool scan_byte_array(const char* p, const char* end, std::vector<std::uint8_t>& out) {
  // A saved workspace puts each element on a line of its own behind a deep indent, so spaces
  // are taken eight at a time.
  const auto skip_space = [&] {
    constexpr std::uint64_t kEightSpaces = 0x2020202020202020;
    for (;;) {
      std::uint64_t eight = 0;
      std::memcpy(&eight, p, sizeof eight);
      if (eight == kEightSpaces && end - p >= 8) {
        p += 8;
      } else if (p != end && is_json_space(*p)) {
        ++p;
      } else {
        return;
      }
    }
  };
  if (p == end || *p != '[') return false;
  ++p;
  skip_space();
  if (p != end && *p == ']') return true;
  for (;;) {
    if (p == end || !is_digit(*p)) return false;
    unsigned value = static_cast<unsigned>(*p++ - '0');
    for (int more = 0; value != 0 && more < 2 && p != end && is_digit(*p); ++more) {
      value = value * 10 + static_cast<unsigned>(*p++ - '0');
    }
    if (value > 255 || (p != end && is_digit(*p))) return false;
    out.push_back(static_cast<std::uint8_t>(value));
    skip_space();
    if (p == end) return false;
    if (*p == ']') return true;
    if (*p != ',') return false;
    ++p;
    skip_space();
  }
}

}  // namespace

Error Input::from_code(int code) const {
  // The parser stopped on something it could not read. Where it stopped says little, since it
  // reads ahead of the values handed out; any syntax fault is what it could not read.
  if (auto fault = syntax_fault(*ctx_, kNoOffset)) return std::move(*fault);
  auto ec = static_cast<simdjson::error_code>(code);
  // Prefer the place where the parser stopped; fall back on the start of this value.
  std::size_t where = kNoOffset;
  const char* loc = nullptr;
  if (ctx_->doc != nullptr && ctx_->doc->current_location().get(loc) == simdjson::SUCCESS) {
    where = offset_of(*ctx_, loc);
  }
  if (where == kNoOffset) where = offset();
  // With the syntax sound, a string that cannot be unescaped escapes half of a surrogate pair.
  const std::string what =
      ec == simdjson::STRING_ERROR ? "lone surrogate in hex escape" : simdjson::error_message(ec);
  return Error{what + position_text(*ctx_, where)};
}

Error Input::invalid_value(std::string_view unexpected, std::string_view expecting) const {
  return error("invalid value: " + std::string(unexpected) + ", expected " +
               std::string(expecting));
}

Error Input::invalid_type(std::string_view expecting) {
  (void)offset();  // pin the position before anything is consumed
  od::json_type type{};
  if (auto e = visit([](auto& v) { return v.type(); }).get(type)) return from_code(e);
  std::string found;
  switch (type) {
    case od::json_type::array:
      found = "sequence";
      break;
    case od::json_type::object:
      found = "map";
      break;
    case od::json_type::null:
      found = "null";
      break;
    case od::json_type::boolean:
    case od::json_type::number:
    case od::json_type::string: {
      std::string_view token;
      if (auto e = visit(raw_token).get(token)) return from_code(e);
      token = trim_token(token);
      if (type == od::json_type::boolean) {
        found = "boolean `" + std::string(token) + "`";
      } else if (type == od::json_type::number) {
        found =
            (looks_floating(token) ? "floating point `" : "integer `") + std::string(token) + "`";
      } else {
        found = "string " + std::string(token);
      }
      break;
    }
  }
  return error("invalid type: " + found + ", expected " + std::string(expecting));
}

Result<Kind> Input::kind() {
  (void)offset();
  od::json_type type{};
  if (auto e = visit([](auto& v) { return v.type(); }).get(type)) {
    return std::unexpected(from_code(e));
  }
  switch (type) {
    case od::json_type::array:
      return Kind::kArray;
    case od::json_type::object:
      return Kind::kObject;
    case od::json_type::number:
      return Kind::kNumber;
    case od::json_type::string:
      return Kind::kString;
    case od::json_type::boolean:
      return Kind::kBool;
    case od::json_type::null:
      break;
  }
  return Kind::kNull;
}

Status Input::expect(Kind want, std::string_view expecting) {
  auto k = kind();
  if (!k) return std::unexpected(std::move(k).error());
  if (*k != want) return std::unexpected(invalid_type(expecting));
  return {};
}

template <class T, class Get>
Result<T> Input::take(Kind want, std::string_view expecting, Get get) {
  if (auto st = expect(want, expecting); !st) return std::unexpected(std::move(st).error());
  T out{};
  if (auto e = visit(get).get(out)) return std::unexpected(from_code(e));
  return out;
}

Result<bool> Input::take_null() {
  auto k = kind();
  if (!k) return std::unexpected(std::move(k).error());
  if (*k != Kind::kNull) return false;
  bool is_null = false;
  if (auto e = visit([](auto& v) { return v.is_null(); }).get(is_null)) {
    return std::unexpected(from_code(e));
  }
  if (!is_null) return std::unexpected(error("expected `null`"));
  return true;
}

Result<bool> Input::get_bool(std::string_view expecting) {
  return take<bool>(Kind::kBool, expecting, [](auto& v) { return v.get_bool(); });
}

template <class T>
Result<T> Input::get_integer(std::string_view expecting) {
  if (auto st = expect(Kind::kNumber, expecting); !st) {
    return std::unexpected(std::move(st).error());
  }
  std::string_view token;
  if (auto e = visit(raw_token).get(token)) return std::unexpected(from_code(e));
  token = trim_token(token);
  if (looks_floating(token)) return std::unexpected(invalid_type(expecting));
  T out{};
  const auto e = visit([](auto& v) {
                   if constexpr (std::is_same_v<T, std::uint64_t>) {
                     return v.get_uint64();
                   } else {
                     return v.get_int64();
                   }
                 }).get(out);
  if (e == simdjson::SUCCESS) return out;
  // A well-formed integer that does not fit (negative for unsigned, too large for 64 bits).
  if (e == simdjson::INCORRECT_TYPE || e == simdjson::NUMBER_ERROR ||
      e == simdjson::NUMBER_OUT_OF_RANGE) {
    return std::unexpected(invalid_value("integer `" + std::string(token) + "`", expecting));
  }
  return std::unexpected(from_code(e));
}

Result<std::uint64_t> Input::get_unsigned(std::string_view expecting) {
  return get_integer<std::uint64_t>(expecting);
}

Result<std::int64_t> Input::get_signed(std::string_view expecting) {
  return get_integer<std::int64_t>(expecting);
}

Result<std::string_view> Input::get_string(std::string_view expecting) {
  return take<std::string_view>(Kind::kString, expecting, [](auto& v) { return v.get_string(); });
}

Result<std::vector<std::uint8_t>> Input::get_bytes(std::string_view expecting) {
  auto arr = take<od::array>(Kind::kArray, expecting, [](auto& v) { return v.get_array(); });
  if (!arr) return std::unexpected(std::move(arr).error());
  std::vector<std::uint8_t> out;
  if (const std::size_t start = offset(); start != kNoOffset) {
    if (scan_byte_array(ctx_->begin + start, ctx_->begin + ctx_->size, out)) {
      // The scan met no bracket or string, so the array ends where the parser's own skip of it
      // ends.
      std::string_view raw;
      if (auto e = arr->raw_json().get(raw)) return std::unexpected(from_code(e));
      return out;
    }
    out.clear();
  }
  for (auto item : *arr) {
    od::value v;
    if (auto e = std::move(item).get(v)) return std::unexpected(from_code(e));
    std::uint64_t u = 0;
    // Fast path for the common case; anything else is described by the general reader.
    const auto e = v.get_uint64().get(u);
    if (e == simdjson::SUCCESS && u <= 255) {
      out.push_back(static_cast<std::uint8_t>(u));
      continue;
    }
    Input elem(&v, ctx_);
    if (e == simdjson::SUCCESS) {
      return std::unexpected(elem.invalid_value("integer `" + std::to_string(u) + "`", "u8"));
    }
    auto wide = elem.get_unsigned("u8");
    if (!wide) return std::unexpected(std::move(wide).error());
    return std::unexpected(elem.invalid_value("integer `" + std::to_string(*wide) + "`", "u8"));
  }
  return out;
}

Status Input::elements(FunctionRef<Status(Input&)> each, std::string_view expecting) {
  auto arr = take<od::array>(Kind::kArray, expecting, [](auto& v) { return v.get_array(); });
  if (!arr) return std::unexpected(std::move(arr).error());
  for (auto item : *arr) {
    od::value v;
    if (auto e = std::move(item).get(v)) return std::unexpected(from_code(e));
    Input elem(&v, ctx_);
    if (auto st = each(elem); !st) return st;
  }
  return {};
}

Status Input::members(FunctionRef<Status(std::string_view, Input&)> each,
                      std::string_view expecting, UnnamedKeys unnamed) {
  return walk_members(
      each, expecting,
      unnamed == UnnamedKeys::kSkip ? KeyMode::kUnescapeOrSkip : KeyMode::kUnescape);
}

Status Input::walk_members(FunctionRef<Status(std::string_view, Input&)> each,
                           std::string_view expecting, KeyMode mode) {
  auto obj = take<od::object>(Kind::kObject, expecting, [](auto& v) { return v.get_object(); });
  if (!obj) return std::unexpected(std::move(obj).error());
  for (auto item : *obj) {
    od::field field;
    if (auto e = std::move(item).get(field)) return std::unexpected(from_code(e));
    od::value v = field.value();
    Input member(&v, ctx_);
    // Taken first: unescaping the key lets go of its raw text.
    const char* raw_key = field.key().raw();
    std::string_view key;
    if (mode == KeyMode::kSyntaxOnly) {
      if (!is_json_string_body(raw_key)) {
        return std::unexpected(from_code(simdjson::STRING_ERROR));
      }
    } else if (auto e = field.unescaped_key().get(key)) {
      // A well-formed key that escapes half of a surrogate pair names no text, so no record
      // declares it.
      if (mode == KeyMode::kUnescapeOrSkip && e == simdjson::STRING_ERROR &&
          is_json_string_body(raw_key)) {
        if (auto st = member.skip(); !st) return st;
        continue;
      }
      return std::unexpected(from_code(e));
    }
    if (auto st = each(key, member); !st) return st;
  }
  return {};
}

namespace {

// Records nest only a few levels; a skipped value is refused beyond this depth so that a
// crafted document cannot exhaust the stack.
constexpr int kMaxSkipDepth = 128;

struct DepthGuard {
  int& depth;
  explicit DepthGuard(int& d) : depth(++d) {}
  ~DepthGuard() { --depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
};

}  // namespace

Status Input::skip() {
  auto k = kind();
  if (!k) return std::unexpected(std::move(k).error());
  DepthGuard guard(ctx_->skip_depth);
  if (guard.depth > kMaxSkipDepth) return std::unexpected(error("recursion limit exceeded"));
  // A document is either well-formed JSON or refused, whatever part of it a record reads, so
  // skipped values are still checked all the way down; but only their syntax, since what they
  // would convert to is nobody's concern.
  switch (*k) {
    case Kind::kArray:
      return elements([](Input& e) { return e.skip(); }, "a sequence");
    case Kind::kObject:
      return walk_members([](std::string_view, Input& m) { return m.skip(); }, "a map",
                          KeyMode::kSyntaxOnly);
    case Kind::kString: {
      od::raw_json_string raw;
      if (auto e = visit([](auto& v) { return v.get_raw_json_string(); }).get(raw)) {
        return std::unexpected(from_code(e));
      }
      if (!is_json_string_body(raw.raw()))
        return std::unexpected(from_code(simdjson::STRING_ERROR));
      return {};
    }
    case Kind::kNumber: {
      std::string_view token;
      if (auto e = visit(raw_token).get(token)) return std::unexpected(from_code(e));
      if (!is_json_number(trim_token(token))) {
        return std::unexpected(from_code(simdjson::NUMBER_ERROR));
      }
      // A value inside a container is passed over by the walk that holds it; the root has to be
      // consumed, or the document would seem to go on after it.
      if (is_document(value_, ctx_)) {
        if (auto e = ctx_->doc->raw_json().get(token)) return std::unexpected(from_code(e));
      }
      return {};
    }
    case Kind::kBool: {
      auto b = get_bool();
      if (!b) return std::unexpected(std::move(b).error());
      return {};
    }
    case Kind::kNull: {
      auto n = take_null();
      if (!n) return std::unexpected(std::move(n).error());
      return {};
    }
  }
  return {};
}

static_assert(PaddedText::kPadding >= simdjson::SIMDJSON_PADDING);

PaddedText::PaddedText(std::size_t size)
    : bytes_(new char[size + kPadding]), size_(size), capacity_(size) {
  std::fill_n(bytes_.get() + size, kPadding, '\0');
}

PaddedText PaddedText::copy_of(std::string_view text) {
  PaddedText out(text.size());
  std::copy(text.begin(), text.end(), out.data());
  return out;
}

void PaddedText::resize(std::size_t size) {
  if (size > capacity_) {
    const std::size_t capacity = std::max(size, capacity_ * 2);
    std::unique_ptr<char[]> bytes(new char[capacity + kPadding]);
    std::copy_n(bytes_.get(), std::min(size_, size), bytes.get());
    bytes_ = std::move(bytes);
    capacity_ = capacity;
  }
  size_ = size;
  std::fill_n(bytes_.get() + size, kPadding, '\0');
}

Status parse(const PaddedText& text, FunctionRef<Status(Input&)> read_root) {
  // One parser per thread: it keeps its buffers between documents.
  thread_local od::parser parser;
  detail::Context ctx;
  ctx.begin = text.data();
  ctx.size = text.size();
  od::document doc;
  if (auto e =
          parser.iterate(text.data(), text.size(), text.size() + PaddedText::kPadding).get(doc)) {
    // Text that is not UTF-8 is refused at once, but a syntax fault before it comes first.
    const std::size_t bad_utf8 = e == simdjson::UTF8_ERROR
                                     ? first_invalid_utf8(std::string_view(ctx.begin, ctx.size))
                                     : kNoOffset;
    if (bad_utf8 != 0) {
      if (auto fault = syntax_fault(ctx, bad_utf8 == kNoOffset ? kNoOffset : bad_utf8 - 1)) {
        return std::unexpected(std::move(*fault));
      }
    }
    std::string message = simdjson::error_message(e);
    if (e == simdjson::UTF8_ERROR) message += position_text(ctx, bad_utf8);
    return std::unexpected(Error{std::move(message)});
  }
  ctx.doc = &doc;
  Input root(&doc, &ctx);
  if (auto st = read_root(root); !st) return st;
  const char* loc = nullptr;
  if (doc.current_location().get(loc) == simdjson::SUCCESS) {
    return std::unexpected(Error{"trailing characters" + position_text(ctx, offset_of(ctx, loc))});
  }
  return {};
}

Status parse(std::string_view text, FunctionRef<Status(Input&)> read_root) {
  return parse(PaddedText::copy_of(text), read_root);
}

Status validate(std::string_view text) {
  return parse(text, [](Input& root) { return root.skip(); });
}

}  // namespace keelstone::json
