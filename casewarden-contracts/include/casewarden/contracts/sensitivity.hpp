#pragma once

// The handling level of a case. It also bounds policy rules and is recorded in export manifests.

#include <array>
#include <cstdint>
#include <string_view>

#include "keelstone/json/enumeration.hpp"

namespace casewarden::contracts {

// Declaration order is the ordering of the levels: kLow is the lowest, kLegalHold the highest.
// The built-in comparison operators of the enumeration compare levels.
enum class Sensitivity : std::uint8_t {
  kLow,
  kInternal,
  kConfidential,
  kSourceSensitive,
  kHighRisk,
  kLegalHold,
};

// JSON words. Reading accepts "high_risk" or {"high_risk": null}, the word matched exactly, case
// included.
//
// A level is shown as its JSON word, "source_sensitive" (json::json_word), in result lines and
// every message; only the optional bounds of a policy rule are shown by display name, as
// json::display_optional gives them ("None", "Some(SourceSensitive)").
constexpr std::array<std::string_view, 6> json_words(Sensitivity) {
  return {"low", "internal", "confidential", "source_sensitive", "high_risk", "legal_hold"};
}
using keelstone::json::PrintTo;

}  // namespace casewarden::contracts
