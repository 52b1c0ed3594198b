#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "keelstone/json/enumeration.hpp"

namespace keelstone::retention {

// The retention category carried by cases, evidence items and audit events. It is never printed
// for people: stored, exported and signed records carry it only as its JSON word.
enum class RetentionClass : std::uint8_t {
  kEphemeral,
  kOperational,
  kSecurity,
  kCompliance,
  kPrivacySensitive,
  kDebug,
  kUserControlled,
  kLegalHold,
};

// The JSON words, in declaration order. Reading matches them exactly, case included.
constexpr std::array<std::string_view, 8> json_words(RetentionClass /*unused*/) {
  return {"ephemeral",         "operational", "security",        "compliance",
          "privacy_sensitive", "debug",       "user_controlled", "legal_hold"};
}
using json::PrintTo;

}  // namespace keelstone::retention
