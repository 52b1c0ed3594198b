#pragma once

#include <cstddef>
#include <ostream>
#include <variant>

namespace keelstone::error {

// The common face of this system's error types: each is a tagged union (a std::variant of small
// structs, returned by its value()) with one display message per variant (its message()).
// Deriving from VariantError<Derived> adds the questions every caller asks of such an error and
// its one text output.
template <class Derived>
class VariantError {
 public:
  // The variant's position in the type's declaration order.
  [[nodiscard]] std::size_t index() const { return self().value().index(); }
  template <class V>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<V>(self().value());
  }
  template <class V>
  [[nodiscard]] const V* get_if() const {
    return std::get_if<V>(&self().value());
  }

  // The display message; there is no other text form.
  friend std::ostream& operator<<(std::ostream& os, const Derived& e) { return os << e.message(); }
  friend bool operator==(const VariantError&, const VariantError&) = default;

 private:
  const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace keelstone::error
