#pragma once

#include <cstddef>
#include <ostream>
#include <type_traits>
#include <utility>
#include <variant>

namespace keelstone::error {

// The common face of this system's error types: each is a tagged union of small structs (its
// alternatives) with one display message per alternative, which the derived type supplies as
// message(). Deriving as
//
//   class MyError : public VariantError<MyError, First, Second> {
//    public:
//     using VariantError::VariantError;
//     std::string message() const;
//   };
//
// gives the type its storage, its construction from any alternative, the questions every caller
// asks of it, comparison by value and its one text output. Every alternative must be equality
// comparable; two errors are equal when they hold the same alternative with equal fields.
template <class Derived, class... Alternatives>
class VariantError {
 public:
  using Variant = std::variant<Alternatives...>;

  // Implicit from any alternative (or anything that converts to exactly one of them), so that a
  // lower layer's error passes up unchanged where the alternative wraps it.
  template <class V>
  requires std::is_constructible_v<Variant, V&&> VariantError(V&& v)
      : value_(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)

  [[nodiscard]] const Variant& value() const { return value_; }
  // The alternative's position in the type's declaration order.
  [[nodiscard]] std::size_t index() const { return value_.index(); }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(value_);
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&value_);
  }

  friend bool operator==(const Derived& a, const Derived& b) { return a.value() == b.value(); }
  // The display message; there is no other text form.
  friend std::ostream& operator<<(std::ostream& os, const Derived& e) { return os << e.message(); }

 private:
  Variant value_;
};

}  // namespace keelstone::error
