#pragma once

// Setting up the JSON parser once, when the program starts.

#include "keelstone/error/start_error.hpp"

namespace keelstone::json {

// Makes simdjson choose, now, the implementation that every later parse and UTF-8 check of the
// process uses, and checks that this processor runs it. Safe to call more than once and from
// several threads; every call after the first checks the same choice again. Without it the
// choice is made on first use, which is correct but happens wherever that use is.
//
// Fails with StartError::Refused when the chosen implementation is not one that runs here (as
// when SIMDJSON_FORCE_IMPLEMENTATION names none that does); every parse would then fail. An
// allocation that fails while simdjson chooses ends the process: simdjson makes its choice
// inside functions that cannot throw.
[[nodiscard]] error::StartResult<void> start_parser();

}  // namespace keelstone::json
