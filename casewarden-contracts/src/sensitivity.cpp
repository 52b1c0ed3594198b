/*
 * Writes an optional level as None or as Some(name), using the level's debug name.
 */
#include "casewarden/contracts/sensitivity.hpp"

#include <optional>
#include <string>

namespace casewarden::contracts {

std::string debug_optional(std::optional<Sensitivity> s) {
  if (!s) return "None";
  return "Some(" + std::string(debug_name(*s)) + ")";
}

}  // namespace casewarden::contracts
