#pragma once

// The vocabulary of a policy evaluation. Each enumeration is written and read in JSON as its
// snake_case word (or as an object whose only key is the word and whose value is null); words
// match exactly, case included. The front end prints Decision and PolicyActorType by their
// CamelCase display name ("NotApplicable", "FederationPeer"; json::display_name).

#include <array>
#include <cstdint>
#include <string_view>

#include "keelstone/json/enumeration.hpp"

namespace keelstone::policy {

// The outcome of a policy evaluation. Only kAllow authorises a protected action.
enum class Decision : std::uint8_t {
  kAllow,
  kDeny,
  kWarn,
  kRequireApproval,
  kRequireReauthentication,
  kRequireException,
  kPass,
  kFail,
  kNotApplicable,
  kUnknown,
};

// How grave an outcome is. It is never printed.
enum class PolicySeverity : std::uint8_t {
  kInfo,
  kLow,
  kMedium,
  kHigh,
  kCritical,
};

// The kind of actor a policy input names. Same words as the audit library's actor type, but a
// type of its own.
enum class PolicyActorType : std::uint8_t {
  kUser,
  kAdministrator,
  kDevice,
  kService,
  kProduct,
  kFederationPeer,
  kSystem,
  kUnknown,
};

constexpr std::array<std::string_view, 10> json_words(Decision) {
  return {"allow",
          "deny",
          "warn",
          "require_approval",
          "require_reauthentication",
          "require_exception",
          "pass",
          "fail",
          "not_applicable",
          "unknown"};
}

constexpr std::array<std::string_view, 5> json_words(PolicySeverity) {
  return {"info", "low", "medium", "high", "critical"};
}

constexpr std::array<std::string_view, 8> json_words(PolicyActorType) {
  return {"user",    "administrator",   "device", "service",
          "product", "federation_peer", "system", "unknown"};
}

using json::PrintTo;

}  // namespace keelstone::policy
