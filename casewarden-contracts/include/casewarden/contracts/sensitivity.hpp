#pragma once

// The handling level of a case. It also bounds policy rules and is recorded in export manifests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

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

inline constexpr std::array<Sensitivity, 6> kAllSensitivities = {
    Sensitivity::kLow,          Sensitivity::kInternal,
    Sensitivity::kConfidential, Sensitivity::kSourceSensitive,
    Sensitivity::kHighRisk,     Sensitivity::kLegalHold,
};

// JSON words (the display words). Reading accepts "high_risk" or {"high_risk": null}, the word
// matched exactly, case included.
constexpr std::array<std::string_view, 6> json_words(Sensitivity) {
  return {"low", "internal", "confidential", "source_sensitive", "high_risk", "legal_hold"};
}

// The display word, as in "source_sensitive": used in result lines and every message.
[[nodiscard]] constexpr std::string_view word(Sensitivity s) {
  return json_words(s)[static_cast<std::size_t>(s)];
}

// The debug name, as in "SourceSensitive".
[[nodiscard]] constexpr std::string_view debug_name(Sensitivity s) {
  constexpr std::array<std::string_view, 6> kNames = {
      "Low", "Internal", "Confidential", "SourceSensitive", "HighRisk", "LegalHold"};
  return kNames[static_cast<std::size_t>(s)];
}

// "None", or "Some(" + debug name + ")", as in "Some(HighRisk)".
[[nodiscard]] std::string debug_optional(std::optional<Sensitivity> s);

inline std::ostream& operator<<(std::ostream& os, Sensitivity s) { return os << word(s); }

}  // namespace casewarden::contracts
