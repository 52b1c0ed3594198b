#include "keelstone/json/value.hpp"

namespace keelstone::json {

const Value* Value::find(std::string_view key) const {
  const auto* obj = get_if<Object>();
  if (obj == nullptr) return nullptr;
  for (const auto& [k, v] : *obj) {
    if (k == key) return &v;
  }
  return nullptr;
}

}  // namespace keelstone::json
