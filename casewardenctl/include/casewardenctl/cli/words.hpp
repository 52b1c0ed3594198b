#pragma once

// The texts of enumeration values on the command line and in result lines, all derived from the
// JSON words each enumeration declares (json_words(E), found by argument-dependent lookup), so
// that no second table of names can drift from the first.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelstone/json/codec.hpp"

namespace casewardenctl::cli {

// Every value of `E`, in declaration order.
template <keelstone::json::EnumWithWords E>
[[nodiscard]] constexpr auto enum_values() {
  constexpr auto kWords = json_words(E{});
  std::array<E, kWords.size()> out{};
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<E>(i);
  return out;
}

// The JSON word, as in "source_sensitive"; case statuses and sensitivities print this way.
template <keelstone::json::EnumWithWords E>
[[nodiscard]] constexpr std::string_view json_word(E e) {
  return json_words(e)[static_cast<std::size_t>(e)];
}

// The command-line word: the JSON word with '-' for '_', as in "source-sensitive".
template <keelstone::json::EnumWithWords E>
[[nodiscard]] std::string cli_word(E e) {
  std::string out(json_word(e));
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// The CamelCase name, as in "SourceSensitive": each '_'-separated piece of the JSON word with
// its first letter in upper case.
template <keelstone::json::EnumWithWords E>
[[nodiscard]] std::string display_name(E e) {
  std::string out;
  bool upper = true;
  for (char c : json_word(e)) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

// "None", or "Some(" + display name + ")".
template <keelstone::json::EnumWithWords E>
[[nodiscard]] std::string display_optional(const std::optional<E>& e) {
  return e ? "Some(" + display_name(*e) + ")" : std::string("None");
}

}  // namespace casewardenctl::cli
