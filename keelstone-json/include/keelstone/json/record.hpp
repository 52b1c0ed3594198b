#pragma once

// Records: a type declares its JSON fields once, and reading, writing and the canonical form are
// all driven by that one declaration.
//
//   struct RedactionMarker {
//     std::string field_path;
//     RedactionReason reason;
//     std::optional<PolicyId> redaction_policy_id;
//     ...
//     static constexpr std::string_view kJsonName = "RedactionMarker";
//     static constexpr auto json_fields() {
//       return std::tuple{
//           json::required("field_path", &RedactionMarker::field_path),
//           json::required("reason", &RedactionMarker::reason),
//           json::optional("redaction_policy_id", &RedactionMarker::redaction_policy_id),
//           ...};
//     }
//   };
//
// The fields must list every member of the record in declaration order: a record is rebuilt by
// aggregate initialisation from the values read (or through a constructor taking them in that
// order), so members need not be default-constructible.
//
// Reading accepts an object (keys in any order, undeclared keys skipped with whatever well-formed
// JSON they hold, a declared key given twice refused, the first missing required key in
// declaration order named, optional fields absent when missing or null, defaulted fields empty
// when missing and null refused) or an array of the values in declaration order (only a run of
// optional or defaulted fields at the very end may be left off; a longer array is refused).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "keelstone/json/codec.hpp"

namespace keelstone::json {

enum class Presence : std::uint8_t {
  kRequired,   // must be present; null only where the value's type accepts it
  kOptional,   // std::optional: missing or null is absent
  kDefaulted,  // missing is the member's default (empty list, empty map, false); null refused
};

enum class Emit : std::uint8_t {
  kAlways,     // always written; an absent optional as null, an empty container as [] or {}
  kOmitEmpty,  // left out when absent or empty
};

template <class Owner, class M>
struct Field {
  using owner_type = Owner;
  using member_type = M;
  std::string_view name;
  M Owner::*member;
  Presence presence;
  Emit emit;
};

template <class O, class M>
constexpr Field<O, M> required(std::string_view name, M O::*member) {
  return {name, member, Presence::kRequired, Emit::kAlways};
}
// An std::optional member left out of the output when absent.
template <class O, class M>
constexpr Field<O, M> optional(std::string_view name, M O::*member) {
  static_assert(IsOptional<M>::value, "optional fields are std::optional members");
  return {name, member, Presence::kOptional, Emit::kOmitEmpty};
}
// An std::optional member written as null when absent.
template <class O, class M>
constexpr Field<O, M> nullable(std::string_view name, M O::*member) {
  static_assert(IsOptional<M>::value, "nullable fields are std::optional members");
  return {name, member, Presence::kOptional, Emit::kAlways};
}
// A list, map or flag that is left out of the output when empty (or false).
template <class O, class M>
constexpr Field<O, M> defaulted(std::string_view name, M O::*member) {
  return {name, member, Presence::kDefaulted, Emit::kOmitEmpty};
}
// A list, map or flag that is always written.
template <class O, class M>
constexpr Field<O, M> defaulted_written(std::string_view name, M O::*member) {
  return {name, member, Presence::kDefaulted, Emit::kAlways};
}

namespace detail {

template <class M>
bool is_empty_value(const M& v) {
  if constexpr (IsOptional<M>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<M, bool>) {
    return !v;
  } else if constexpr (requires {
                         { v.empty() } -> std::same_as<bool>;
                       }) {
    // A record may have a static factory named empty() (PolicyRuleset::empty); that is no test.
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
constexpr std::size_t field_count() {
  return std::tuple_size_v<decltype(T::json_fields())>;
}

// Array form: the smallest length accepted is one past the last required field.
template <class T>
constexpr std::size_t min_array_length() {
  constexpr auto fields = T::json_fields();
  std::size_t n = 0;
  std::size_t i = 0;
  std::apply(
      [&](const auto&... f) { ((++i, f.presence == Presence::kRequired ? (n = i) : n), ...); },
      fields);
  return n;
}

template <class T>
constexpr std::string_view field_name(std::size_t i) {
  constexpr auto fields = T::json_fields();
  std::string_view name;
  std::size_t k = 0;
  std::apply([&](const auto&... f) { ((k++ == i ? (name = f.name) : name), ...); }, fields);
  return name;
}

// Finds a declared field by its JSON name; field_count<T>() when undeclared.
template <class T>
std::size_t field_index(std::string_view key) {
  constexpr auto fields = T::json_fields();
  std::size_t found = field_count<T>();
  std::size_t k = 0;
  std::apply(
      [&](const auto&... f) { (void)((f.name == key ? (found = k, true) : (++k, false)) || ...); },
      fields);
  return found;
}

std::string record_expecting(std::string_view name);
std::string record_length_expecting(std::string_view name, std::size_t count);
Error missing_field(Input& record, std::string_view name);
Error duplicate_field(Input& member, std::string_view name);
Error invalid_length(Input& record, std::size_t length, std::string_view expecting);

template <class F>
using MemberOf = typename std::remove_cvref_t<F>::member_type;

// Storage for the values of one record while it is being read.
template <class Fields>
struct Slots;
template <class... F>
struct Slots<std::tuple<F...>> {
  std::tuple<std::optional<MemberOf<F>>...> values;
};

template <class M>
Status read_slot(Input& in, std::optional<M>& slot) {
  auto v = read<M>(in);
  if (!v) return std::unexpected(std::move(v).error());
  slot.emplace(std::move(*v));
  return {};
}

// Reads the value of the field at `idx` into its slot. An std::optional member reads null as
// absent; everything else refuses null by its type.
template <class SlotsT, std::size_t... Is>
Status read_field_at(std::size_t idx, Input& in, SlotsT& slots, std::index_sequence<Is...>) {
  Status result;
  (void)((idx == Is ? (result = read_slot(in, std::get<Is>(slots.values)), true) : false) || ...);
  return result;
}

template <class M>
M take_slot(std::optional<M>& slot) {
  if constexpr (std::is_default_constructible_v<M>) {
    return slot ? std::move(*slot) : M{};
  } else {
    return std::move(*slot);  // required: presence was checked before the record is built
  }
}

template <class T, class SlotsT, std::size_t... Is>
T build_record(SlotsT& slots, std::index_sequence<Is...>) {
  return T{take_slot(std::get<Is>(slots.values))...};
}

}  // namespace detail

template <RecordType T>
Result<T> read_record(Input& in) {
  constexpr auto fields = T::json_fields();
  using FieldsT = std::remove_const_t<decltype(fields)>;
  constexpr std::size_t n = detail::field_count<T>();
  constexpr std::size_t min_len = detail::min_array_length<T>();
  using Seq = std::make_index_sequence<n>;

  detail::Slots<FieldsT> slots;
  auto kind = in.kind();
  if (!kind) return std::unexpected(std::move(kind).error());

  if (*kind == Kind::kObject) {
    std::array<bool, n> seen{};
    auto st = in.members(
        [&](std::string_view key, Input& member) -> Status {
          const std::size_t idx = detail::field_index<T>(key);
          if (idx == n) return member.skip();
          if (seen[idx]) return std::unexpected(detail::duplicate_field(member, key));
          seen[idx] = true;
          return detail::read_field_at(idx, member, slots, Seq{});
        },
        detail::record_expecting(T::kJsonName), UnnamedKeys::kSkip);
    if (!st) return std::unexpected(std::move(st).error());
    // Required fields must all be there; name the first one missing.
    std::optional<Error> missing;
    std::size_t i = 0;
    std::apply(
        [&](const auto&... f) {
          ((!missing && !seen[i] && f.presence == Presence::kRequired
                ? (missing = detail::missing_field(in, f.name), ++i)
                : ++i),
           ...);
        },
        fields);
    if (missing) return std::unexpected(std::move(*missing));
    return detail::build_record<T>(slots, Seq{});
  }

  if (*kind == Kind::kArray) {
    std::size_t count = 0;
    auto st = in.elements(
        [&](Input& elem) -> Status {
          const std::size_t idx = count++;
          if (idx >= n) return elem.skip();
          return detail::read_field_at(idx, elem, slots, Seq{});
        },
        detail::record_expecting(T::kJsonName));
    if (!st) return std::unexpected(std::move(st).error());
    if (count < min_len || count > n) {
      return std::unexpected(
          detail::invalid_length(in, count, detail::record_length_expecting(T::kJsonName, n)));
    }
    return detail::build_record<T>(slots, Seq{});
  }

  return std::unexpected(in.invalid_type(detail::record_expecting(T::kJsonName)));
}

template <RecordType T>
void write_record(Sink& out, const T& v) {
  out.begin_object();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = v.*(f.member);
              if (f.emit == Emit::kOmitEmpty && f.presence != Presence::kRequired &&
                  detail::is_empty_value(m)) {
                return;
              }
              out.key(f.name);
              write(out, m);
            }(),
            ...);
      },
      T::json_fields());
  out.end_object();
}

}  // namespace keelstone::json
