#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace keelstone::json {

// A failed read or parse. The message names what was expected and what was found, followed by
// " at line L column C" (1-based, columns in bytes) wherever a position is known.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

using Status = std::expected<void, Error>;
template <class T>
using Result = std::expected<T, Error>;

// A non-owning reference to something callable, for callbacks that must not allocate.
template <class Sig>
class FunctionRef;
template <class R, class... A>
class FunctionRef<R(A...)> {
 public:
  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef>)
      FunctionRef(F&& f)  // NOLINT(google-explicit-constructor)
      : obj_(const_cast<void*>(static_cast<const void*>(&f))), call_([](void* o, A... a) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(o))(std::forward<A>(a)...);
        }) {}
  R operator()(A... a) const { return call_(obj_, std::forward<A>(a)...); }

 private:
  void* obj_;
  R (*call_)(void*, A...);
};

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

// What members() does with a key that is well-formed JSON but names no text, because it escapes
// half of a surrogate pair ("\ud800"): such a key can be read only as an error, or passed over
// with its value as a key nobody asked for.
enum class UnnamedKeys : std::uint8_t { kRefuse, kSkip };

class Input;

namespace detail {
struct Context;
}

// A text followed by zeroed room that the parser may read past its end, so that the text is
// parsed where it lies rather than in a padded copy. Whoever reads the text in fills it.
class PaddedText {
 public:
  static constexpr std::size_t kPadding = 64;

  PaddedText() : PaddedText(0) {}
  // `size` bytes, not set yet.
  explicit PaddedText(std::size_t size);
  // A copy of `text`.
  [[nodiscard]] static PaddedText copy_of(std::string_view text);

  [[nodiscard]] char* data() { return bytes_.get(); }
  [[nodiscard]] const char* data() const { return bytes_.get(); }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::string_view view() const { return {bytes_.get(), size_}; }
  // Keeps the first min(old, new) bytes; bytes gained are not set. Growing past what is held
  // at least doubles it.
  void resize(std::size_t size);

  friend bool operator==(const PaddedText& a, std::string_view b) { return a.view() == b; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;  // bytes held before the padding
};

// Parses one document (exactly one JSON value, whitespace around it allowed, nothing after it)
// and hands its root to `read_root`. A syntax error says what is wrong where ("expected value",
// "trailing comma", "EOF while parsing a list", ...); the first syntax fault in what has been
// read is reported before anything else found wrong there.
[[nodiscard]] Status parse(const PaddedText& text, FunctionRef<Status(Input&)> read_root);
// The same on a padded copy of `text`.
[[nodiscard]] Status parse(std::string_view text, FunctionRef<Status(Input&)> read_root);

// Checks that the text is exactly one well-formed JSON value. Only the syntax is checked: a
// number of any size and a string escaping any code unit pass.
[[nodiscard]] Status validate(std::string_view text);

// One JSON value of a document being read, positioned at its start. Each value can be consumed
// once: by one of the get_* calls, by iterating it, or by skip(). Every call that fails returns
// an Error already located at this value. Strings handed out stay valid while the document is
// being read. Inputs are made only by parse() and by the calls that walk a container.
class Input {
 public:
  [[nodiscard]] Result<Kind> kind();
  // True (and the value consumed) when the value is null; false leaves it untouched.
  [[nodiscard]] Result<bool> take_null();
  [[nodiscard]] Result<bool> get_bool(std::string_view expecting = "a boolean");
  [[nodiscard]] Result<std::uint64_t> get_unsigned(std::string_view expecting = "u64");
  [[nodiscard]] Result<std::int64_t> get_signed(std::string_view expecting = "i64");
  [[nodiscard]] Result<std::string_view> get_string(std::string_view expecting = "a string");
  // An array of numbers 0 to 255.
  [[nodiscard]] Result<std::vector<std::uint8_t>> get_bytes(
      std::string_view expecting = "a sequence");

  // Calls `each` for every element of an array; anything else is an invalid-type error naming
  // `expecting`. The first failure stops the walk and is returned.
  [[nodiscard]] Status elements(FunctionRef<Status(Input&)> each, std::string_view expecting);
  // The same for the members of an object; keys are handed over unescaped.
  [[nodiscard]] Status members(FunctionRef<Status(std::string_view, Input&)> each,
                               std::string_view expecting,
                               UnnamedKeys unnamed = UnnamedKeys::kRefuse);
  // Consumes the value, checking only that it is well-formed JSON all the way down: numbers are
  // not converted and strings not unescaped, so neither their size nor the code units they
  // escape can refuse it. Nesting deeper than 128 levels is refused.
  [[nodiscard]] Status skip();

  // Errors located at this value.
  [[nodiscard]] Error error(std::string_view message) const;
  // "invalid type: <what is here>, expected <expecting>".
  [[nodiscard]] Error invalid_type(std::string_view expecting);
  // "invalid value: <unexpected>, expected <expecting>".
  [[nodiscard]] Error invalid_value(std::string_view unexpected, std::string_view expecting) const;

 private:
  friend Status parse(const PaddedText& text, FunctionRef<Status(Input&)> read_root);

  Input(void* value, detail::Context* ctx) : value_(value), ctx_(ctx) {}

  // Calls `f` with the simdjson value, or with the document when this is the root.
  template <class F>
  decltype(auto) visit(F&& f);
  // An invalid-type error naming `expecting` unless the value is of kind `want`.
  [[nodiscard]] Status expect(Kind want, std::string_view expecting);
  // expect(), then what `get` takes from the simdjson value, any failure located here.
  template <class T, class Get>
  [[nodiscard]] Result<T> take(Kind want, std::string_view expecting, Get get);
  template <class T>
  [[nodiscard]] Result<T> get_integer(std::string_view expecting);
  // How walk_members reads keys: unescaped for the caller, with members of unnamed keys
  // skipped, or only checked (for skip()).
  enum class KeyMode : std::uint8_t { kUnescape, kUnescapeOrSkip, kSyntaxOnly };
  [[nodiscard]] Status walk_members(FunctionRef<Status(std::string_view, Input&)> each,
                                    std::string_view expecting, KeyMode mode);
  [[nodiscard]] Error from_code(int code) const;
  [[nodiscard]] std::size_t offset() const;

  void* value_;  // simdjson::ondemand::value, or the document at the root
  detail::Context* ctx_;
  mutable std::size_t offset_ = static_cast<std::size_t>(-1);
};

}  // namespace keelstone::json
