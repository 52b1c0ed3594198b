#pragma once

// How a leaf command declares its options: once, as a tuple of OptionDecl returned by the leaf's
// static options(), the way records declare their JSON fields. The command tree registers them
// with the parser, the help is made from them and the extraction fills the leaf from them, so
// the three cannot disagree.
//
//   struct CaseCreate {
//     std::string title;
//     static constexpr auto options() {
//       return std::tuple{required("--title", "title", "TITLE", &CaseCreate::title)};
//     }
//   };

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "casewardenctl/cli/values.hpp"

namespace casewardenctl::cli {

enum class Occurrence : std::uint8_t {
  kRequired,    // exactly once
  kOptional,    // at most once; the member is a std::optional
  kDefault,     // at most once; the default text goes through the same parser when absent
  kRepeatable,  // any number of times, one value each; the member is a std::vector
  kFlag,        // at most once, no value; the member is a bool
};

// The kind of value an option takes, from the type of the member it fills.
enum class ValueKind : std::uint8_t { kText, kPath, kId, kEnum, kFlag };

namespace detail {
template <class T>
struct IsTypedId : std::false_type {};
template <class Tag>
struct IsTypedId<keelstone::contracts::TypedId<Tag>> : std::true_type {
  using tag = Tag;
};
template <class T>
struct Unwrap {
  using type = T;
};
template <class T>
struct Unwrap<std::optional<T>> {
  using type = T;
};
template <class T>
struct Unwrap<std::vector<T>> {
  using type = T;
};
}  // namespace detail

// The type of one value of a member: T for T, std::optional<T> and std::vector<T>.
template <class M>
using ValueOf = typename detail::Unwrap<M>::type;

template <class T>
[[nodiscard]] constexpr ValueKind value_kind() {
  if constexpr (std::is_same_v<T, bool>) {
    return ValueKind::kFlag;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return ValueKind::kText;
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return ValueKind::kPath;
  } else if constexpr (detail::IsTypedId<T>::value) {
    return ValueKind::kId;
  } else {
    static_assert(CliEnum<T>, "an option value is text, a path, an identifier or an enumeration");
    return ValueKind::kEnum;
  }
}

// Runs the parser of T's kind over one raw value.
template <class T>
[[nodiscard]] ArgResult<T> parse_value(std::string_view option, std::string_view raw) {
  if constexpr (std::is_same_v<T, std::string>) {
    return parse_text(option, raw);
  } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
    return parse_path(option, raw);
  } else if constexpr (detail::IsTypedId<T>::value) {
    return parse_id_arg<typename detail::IsTypedId<T>::tag>(option, raw);
  } else {
    return parse_enum<T>(option, raw);
  }
}

template <class Leaf, class M>
struct OptionDecl {
  using Member = M;
  using Value = ValueOf<M>;

  std::string_view long_name;   // "--title"
  std::string_view id;          // "title": the argument id, named in extraction errors
  std::string_view value_name;  // "TITLE"; empty for a flag
  Occurrence occurrence;
  std::string_view default_text;  // for kDefault only
  std::string_view help;          // empty when the option has none
  M Leaf::*member;

  [[nodiscard]] static constexpr ValueKind kind() { return value_kind<Value>(); }

  // "--title <TITLE>", or "--confirm" for a flag: the form refusals name the option by.
  [[nodiscard]] std::string display() const {
    std::string out(long_name);
    if (!value_name.empty()) {
      out += " <";
      out += value_name;
      out += ">";
    }
    return out;
  }
};

template <class Leaf, class T>
[[nodiscard]] constexpr OptionDecl<Leaf, T> required(std::string_view long_name,
                                                     std::string_view id,
                                                     std::string_view value_name, T Leaf::*member,
                                                     std::string_view help = {}) {
  return {long_name, id, value_name, Occurrence::kRequired, {}, help, member};
}

template <class Leaf, class T>
[[nodiscard]] constexpr OptionDecl<Leaf, std::optional<T>> optional(std::string_view long_name,
                                                                    std::string_view id,
                                                                    std::string_view value_name,
                                                                    std::optional<T> Leaf::*member,
                                                                    std::string_view help = {}) {
  return {long_name, id, value_name, Occurrence::kOptional, {}, help, member};
}

template <class Leaf, class T>
[[nodiscard]] constexpr OptionDecl<Leaf, T> defaulted(std::string_view long_name,
                                                      std::string_view id,
                                                      std::string_view value_name,
                                                      std::string_view default_text,
                                                      T Leaf::*member, std::string_view help = {}) {
  return {long_name, id, value_name, Occurrence::kDefault, default_text, help, member};
}

template <class Leaf, class T>
[[nodiscard]] constexpr OptionDecl<Leaf, std::vector<T>> repeatable(std::string_view long_name,
                                                                    std::string_view id,
                                                                    std::string_view value_name,
                                                                    std::vector<T> Leaf::*member,
                                                                    std::string_view help = {}) {
  return {long_name, id, value_name, Occurrence::kRepeatable, {}, help, member};
}

template <class Leaf>
[[nodiscard]] constexpr OptionDecl<Leaf, bool> flag(std::string_view long_name, std::string_view id,
                                                    bool Leaf::*member,
                                                    std::string_view help = {}) {
  return {long_name, id, {}, Occurrence::kFlag, {}, help, member};
}

// Runs the parser of T's kind over one raw value for its refusal alone; nothing when it parses.
template <class T>
[[nodiscard]] std::optional<ArgError> check_value(std::string_view option, std::string_view raw) {
  auto value = parse_value<T>(option, raw);
  if (value) return std::nullopt;
  return std::move(value).error();
}

// The type-erased form of an OptionDecl, for the parser and the help.
struct OptionInfo {
  using Check = std::optional<ArgError> (*)(std::string_view option, std::string_view raw);

  std::string_view long_name;
  std::string_view id;
  std::string_view value_name;
  Occurrence occurrence;
  std::string_view default_text;
  std::string_view help;
  Check check = nullptr;  // the value's parser, as check_value; null for a flag

  [[nodiscard]] std::string display() const {
    std::string out(long_name);
    if (!value_name.empty()) {
      out += " <";
      out += value_name;
      out += ">";
    }
    return out;
  }
};

template <class Leaf, class M>
[[nodiscard]] constexpr OptionInfo info_of(const OptionDecl<Leaf, M>& decl) {
  using Value = typename OptionDecl<Leaf, M>::Value;
  OptionInfo info{decl.long_name,  decl.id,           decl.value_name,
                  decl.occurrence, decl.default_text, decl.help};
  if constexpr (!std::is_same_v<Value, bool>) info.check = &check_value<Value>;
  return info;
}

}  // namespace casewardenctl::cli
