/*
 * Value equality and member lookup. A byte string equals an array of unsigned integers holding the
 * same numbers, with the arguments in either order. Every other pair compares its storage
 * directly.
 */
#include "keelstone/json/value.hpp"

#include <algorithm>

namespace keelstone::json {

namespace {

// Equal only when the lengths match and each element is a uint64 equal to its byte. Signed or
// floating elements never match.
bool same_numbers(const Value::Bytes& bytes, const Value::Array& array) {
  return std::ranges::equal(bytes, array, [](std::uint8_t byte, const Value& v) {
    const auto* u = v.get_if<std::uint64_t>();
    return u != nullptr && *u == byte;
  });
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (const auto* bytes = a.get_if<Value::Bytes>()) {
    if (const auto* array = b.get_if<Value::Array>()) return same_numbers(*bytes, *array);
  }
  if (const auto* bytes = b.get_if<Value::Bytes>()) {
    if (const auto* array = a.get_if<Value::Array>()) return same_numbers(*bytes, *array);
  }
  return a.storage() == b.storage();
}

// Returns nullptr for a non-object or a missing key. With duplicate keys, the first one wins.
const Value* Value::find(std::string_view key) const {
  const auto* obj = get_if<Object>();
  if (obj == nullptr) return nullptr;
  for (const auto& [k, v] : *obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace keelstone::json
