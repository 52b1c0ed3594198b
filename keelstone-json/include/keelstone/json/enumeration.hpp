#pragma once

// Every text of an enumeration, derived from the one table of JSON words it declares.
//
// An enumeration opts in with one function in its own namespace, found by argument-dependent
// lookup; its values are 0..N-1 in declaration order, and the word at position i names value i:
//
//     constexpr std::array<std::string_view, N> json_words(MyEnum);
//
// From that table come:
//   json_word(e)     the JSON word, "source_sensitive": what records store and what result lines
//                    print for the enumerations whose printed text is their word;
//   display_name(e)  the CamelCase name, "SourceSensitive": each word cut at '_' and '-', every
//                    part with its first letter in upper case, joined;
//   cli_word(e)      the word typed on the command line, "source-sensitive": '-' for '_';
//   enum_values<E>() every value, in declaration order.
//
// An enumeration whose names do not follow from its words declares them beside the words, in the
// same order (the derived name is then never used):
//
//     constexpr std::array<std::string_view, N> display_names(MyEnum);
//
// Printing. Enumerations have no operator<<: a text that shows a value says which of its texts it
// shows, json_word or display_name, so nothing prints the wrong one by default. For test output,
// a namespace that declares enumerations adds `using keelstone::json::PrintTo;`, and GoogleTest
// then shows a value by its display name.

#include <array>
#include <cstddef>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace keelstone::json {

template <class E>
concept Enumeration = std::is_enum_v<E> && requires(E e) {
  {json_words(e)};
};

namespace detail {

template <class E>
concept HasDisplayNames = requires(E e) {
  {display_names(e)};
};

// N texts stored one after another in one array, so that a derived table is a constant with
// static storage and its entries can be handed out as string_views.
template <std::size_t N, std::size_t Chars>
struct TextTable {
  std::array<char, (Chars == 0 ? 1 : Chars)> chars{};
  std::array<std::size_t, N + 1> starts{};

  [[nodiscard]] constexpr std::string_view operator[](std::size_t i) const {
    return {chars.data() + starts[i], starts[i + 1] - starts[i]};
  }
};

constexpr bool is_word_break(char c) { return c == '_' || c == '-'; }

constexpr char upper_ascii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

template <Enumeration E>
inline constexpr std::size_t kWordCount = json_words(E{}).size();

template <Enumeration E>
constexpr std::size_t text_size(bool drop_breaks) {
  std::size_t n = 0;
  for (std::string_view word : json_words(E{})) {
    for (char c : word) n += (drop_breaks && is_word_break(c)) ? 0 : 1;
  }
  return n;
}

template <Enumeration E>
constexpr auto camel_case_table() {
  TextTable<kWordCount<E>, text_size<E>(true)> table;
  std::size_t at = 0;
  std::size_t i = 0;
  for (std::string_view word : json_words(E{})) {
    table.starts[i++] = at;
    bool part_starts = true;
    for (char c : word) {
      if (is_word_break(c)) {
        part_starts = true;
        continue;
      }
      table.chars[at++] = part_starts ? upper_ascii(c) : c;
      part_starts = false;
    }
  }
  table.starts[i] = at;
  return table;
}

template <Enumeration E>
constexpr auto cli_table() {
  TextTable<kWordCount<E>, text_size<E>(false)> table;
  std::size_t at = 0;
  std::size_t i = 0;
  for (std::string_view word : json_words(E{})) {
    table.starts[i++] = at;
    for (char c : word) table.chars[at++] = c == '_' ? '-' : c;
  }
  table.starts[i] = at;
  return table;
}

template <class Texts>
constexpr bool distinct_and_non_empty(const Texts& texts, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (texts[i].empty()) return false;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (texts[i] == texts[j]) return false;
    }
  }
  return true;
}

template <Enumeration E>
inline constexpr auto kCamelCaseNames = camel_case_table<E>();
template <Enumeration E>
inline constexpr auto kCliWords = cli_table<E>();

// A word table with a gap or a repeat would make a value unreadable or two values one, and a
// display or command-line table with a repeat would print or accept two values alike; every
// enumeration that is named in one of the functions below is checked once, at build time.
template <Enumeration E>
constexpr bool tables_are_sound() {
  constexpr auto words = json_words(E{});
  if (!distinct_and_non_empty(words, words.size())) return false;
  if (!distinct_and_non_empty(kCliWords<E>, words.size())) return false;
  if constexpr (HasDisplayNames<E>) {
    constexpr auto names = display_names(E{});
    static_assert(names.size() == words.size(), "one display name per JSON word");
    return distinct_and_non_empty(names, names.size());
  } else {
    return distinct_and_non_empty(kCamelCaseNames<E>, words.size());
  }
}

template <Enumeration E>
constexpr std::size_t index_of(E e) {
  static_assert(tables_are_sound<E>(), "an enumeration's texts must be non-empty and distinct");
  return static_cast<std::size_t>(e);
}

}  // namespace detail

// Every value of E in declaration order.
template <Enumeration E>
[[nodiscard]] constexpr auto enum_values() {
  return []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<E, sizeof...(I)>{static_cast<E>(I)...};
  }
  (std::make_index_sequence<detail::kWordCount<E>>{});
}

// The texts of a value. Precondition for all three: `e` is one of enum_values<E>() (every value
// read from JSON or made in code is); the views stay valid for the whole program.

// The JSON word, as in "source_sensitive".
template <Enumeration E>
[[nodiscard]] constexpr std::string_view json_word(E e) {
  return json_words(e)[detail::index_of(e)];
}

// The CamelCase display name, as in "SourceSensitive".
template <Enumeration E>
[[nodiscard]] constexpr std::string_view display_name(E e) {
  if constexpr (detail::HasDisplayNames<E>) {
    return display_names(e)[detail::index_of(e)];
  } else {
    return detail::kCamelCaseNames<E>[detail::index_of(e)];
  }
}

// The command-line word, as in "source-sensitive".
template <Enumeration E>
[[nodiscard]] constexpr std::string_view cli_word(E e) {
  return detail::kCliWords<E>[detail::index_of(e)];
}

// "None", or "Some(" + display name + ")", as in "Some(HighRisk)".
template <Enumeration E>
[[nodiscard]] std::string display_optional(std::optional<E> e) {
  if (!e) return "None";
  return "Some(" + std::string(display_name(*e)) + ")";
}

// How GoogleTest prints a value: by its display name. See "Printing" above.
template <Enumeration E>
void PrintTo(const E& e, std::ostream* os) {
  *os << display_name(e);
}

}  // namespace keelstone::json
