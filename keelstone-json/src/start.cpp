#include "keelstone/json/start.hpp"

#include <simdjson.h>

#include <algorithm>
#include <string>

namespace keelstone::json {

error::StartResult<void> start_parser() {
  // Until the first call on it, the active implementation is a stand-in that detects the
  // processor and puts the implementation it chooses in its place; asking it for its name makes
  // that happen now. The choice is read afterwards.
  (void)simdjson::get_active_implementation()->name();
  const simdjson::implementation* const chosen = simdjson::get_active_implementation();
  // simdjson falls back on a stand-in that fails every call when no implementation fits (or the
  // one forced by name does not exist); the stand-in is not among those built in.
  const auto& built_in = simdjson::get_available_implementations();
  const bool is_built_in = std::ranges::find(built_in, chosen) != built_in.end();
  if (!is_built_in || !chosen->supported_by_runtime_system()) {
    return std::unexpected(error::StartError::refused(
        "simdjson",
        "the implementation it chose, \"" + chosen->name() + "\", cannot run on this processor"));
  }
  return {};
}

}  // namespace keelstone::json
