#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace keelstone::json {

// A small JSON value tree. Objects keep their members in the order they were added; unsigned,
// signed and floating-point numbers are kept apart, so that a floating-point 1.0 stays
// distinguishable from the integer 1. A byte string (a nonce, a ciphertext) is held as its bytes,
// one byte each rather than one node each; it stands for the array of its numbers 0 to 255 and
// compares equal to that array.
class Value {
 public:
  using Array = std::vector<Value>;
  using Member = std::pair<std::string, Value>;
  using Object = std::vector<Member>;
  using Bytes = std::vector<std::uint8_t>;
  using Storage = std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double,
                               std::string, Array, Object, Bytes>;

  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}        // NOLINT(google-explicit-constructor)
  Value(bool b) : v_(b) {}                      // NOLINT(google-explicit-constructor)
  Value(std::uint64_t u) : v_(u) {}             // NOLINT(google-explicit-constructor)
  Value(std::int64_t i) : v_(i) {}              // NOLINT(google-explicit-constructor)
  Value(double d) : v_(d) {}                    // NOLINT(google-explicit-constructor)
  Value(std::string s) : v_(std::move(s)) {}    // NOLINT(google-explicit-constructor)
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT(google-explicit-constructor)
  Value(Array a) : v_(std::move(a)) {}          // NOLINT(google-explicit-constructor)
  Value(Object o) : v_(std::move(o)) {}         // NOLINT(google-explicit-constructor)
  Value(Bytes b) : v_(std::move(b)) {}          // NOLINT(google-explicit-constructor)

  [[nodiscard]] bool is_null() const { return std::holds_alternative<std::nullptr_t>(v_); }
  template <class T>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<T>(v_);
  }
  template <class T>
  [[nodiscard]] const T& as() const {
    return std::get<T>(v_);
  }
  template <class T>
  [[nodiscard]] T& as() {
    return std::get<T>(v_);
  }
  template <class T>
  [[nodiscard]] const T* get_if() const {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] const Storage& storage() const { return v_; }
  [[nodiscard]] Storage& storage() { return v_; }

  // Member lookup in an object (first match); nullptr when absent or not an object.
  [[nodiscard]] const Value* find(std::string_view key) const;

  friend bool operator==(const Value& a, const Value& b);

 private:
  Storage v_;
};

}  // namespace keelstone::json
