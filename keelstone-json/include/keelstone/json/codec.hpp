/*
 * Reads and writes JSON for each supported C++ type by picking one branch per type at compile
 * time. read() and write() test the type in the same order: bool, then integers, strings,
 * optionals, byte vectors, other vectors, maps, enumerations and records. Any other type falls
 * through to the json_read/json_write pair found by argument-dependent lookup. Containers recurse
 * into read/write for their elements, so nested types compose. expecting_of supplies the "expected
 * ..." wording that read failures quote.
 */
#pragma once

// How values of each C++ type are read from and written to JSON.
//
// Built in: bool, unsigned and signed integers, std::string, std::vector<T> (a byte vector is an
// array of numbers 0 to 255), std::optional<T> (null when absent), std::map<K, V> (an object
// keyed by K's text), records (record.hpp) and enumerations.
//
// A type opts in through functions found by argument-dependent lookup in its own namespace:
//
//   Enumerations (values 0..N-1 in declaration order), their JSON words (enumeration.hpp):
//     constexpr std::array<std::string_view, N> json_words(MyEnum);
//   Leaf types with a text or other custom form:
//     json::Result<T> json_read(json::Input&, json::As<T>);
//     void json_write(json::Sink&, const T&);
//   Map keys:
//     std::string json_key(const K&);
//     std::expected<K, std::string> json_parse_key(std::string_view, json::As<K>);

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "keelstone/json/enumeration.hpp"
#include "keelstone/json/input.hpp"
#include "keelstone/json/sink.hpp"

namespace keelstone::json {

// An empty tag that carries T, so that json_read and json_parse_key can be told apart by argument,
// since an overload cannot be chosen by its return type alone.
template <class T>
struct As {};

// json_read must return exactly Result<T>, not something convertible to it; json_write only has to
// be callable.
template <class T>
concept CustomCodec = requires(Input& in, Sink& s, const T& v) {
  { json_read(in, As<T>{}) } -> std::same_as<Result<T>>;
  json_write(s, v);
};

// std::string keys are used as they are; any other key type needs both functions, one for each
// direction.
template <class T>
concept MapKey = std::same_as<T, std::string> || requires(const T& k, std::string_view text) {
  { json_key(k) } -> std::convertible_to<std::string>;
  { json_parse_key(text, As<T>{}) } -> std::same_as<std::expected<T, std::string>>;
};

template <class T>
concept RecordType = requires {
  { T::kJsonName } -> std::convertible_to<std::string_view>;
  T::json_fields();
};

// These traits match any allocator or comparator, so a std::vector with a custom allocator still
// takes the sequence branch.
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V, class C, class A>
struct IsMap<std::map<K, V, C, A>> : std::true_type {};

// The description of a type used after "expected" in messages.
template <class T>
constexpr std::string_view expecting_of();

template <class T>
[[nodiscard]] Result<T> read(Input& in);
template <class T>
void write(Sink& out, const T& v);
template <RecordType T>
[[nodiscard]] Result<T> read_record(Input& in);
template <RecordType T>
void write_record(Sink& out, const T& v);

// ---- enumerations ----

namespace detail {
std::string one_of(const std::string_view* words, std::size_t n);
Result<std::size_t> read_enum_word(Input& in, const std::string_view* words, std::size_t n);
std::string integer_text(std::int64_t v);
std::string unsigned_text(std::uint64_t v);
}  // namespace detail

// ---- implementation ----

template <class T>
constexpr std::string_view expecting_of() {
  // An optional reports its inner type's wording, so a bad std::optional<std::uint32_t> reads as
  // "expected u32". Integer types not listed here fall through to "a value".
  if constexpr (std::is_same_v<T, bool>) {
    return "a boolean";
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return "u8";
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return "u16";
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return "u32";
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return "u64";
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return "i64";
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return "i32";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "a string";
  } else if constexpr (IsOptional<T>::value) {
    return expecting_of<typename T::value_type>();
  } else if constexpr (IsVector<T>::value) {
    return "a sequence";
  } else if constexpr (IsMap<T>::value) {
    return "a map";
  } else if constexpr (Enumeration<T>) {
    return "variant identifier";
  } else {
    return "a value";
  }
}

template <class T>
Result<T> read(Input& in) {
  // bool must come first because it is an unsigned integral type and would otherwise take the next
  // branch.
  if constexpr (std::is_same_v<T, bool>) {
    return in.get_bool();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // Integers are read as 64-bit and then narrowed. For example, 300 read into std::uint8_t
    // passes get_unsigned but fails the check against 255, giving "integer `300`" against "u8".
    auto u = in.get_unsigned(expecting_of<T>());
    if (!u) return std::unexpected(std::move(u).error());
    if (*u > std::numeric_limits<T>::max()) {
      return std::unexpected(
          in.invalid_value("integer `" + detail::unsigned_text(*u) + "`", expecting_of<T>()));
    }
    return static_cast<T>(*u);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    auto i = in.get_signed(expecting_of<T>());
    if (!i) return std::unexpected(std::move(i).error());
    // Both bounds are needed for signed types. For example, 3000000000 read as std::int32_t is
    // above 2147483647 and is refused.
    if (*i > std::numeric_limits<T>::max() || *i < std::numeric_limits<T>::min()) {
      return std::unexpected(
          in.invalid_value("integer `" + detail::integer_text(*i) + "`", expecting_of<T>()));
    }
    return static_cast<T>(*i);
  } else if constexpr (std::is_same_v<T, std::string>) {
    auto s = in.get_string();
    if (!s) return std::unexpected(std::move(s).error());
    // The view stays valid only while the document is being read, so it is copied into an owned
    // string.
    return std::string(*s);
  } else if constexpr (IsOptional<T>::value) {
    // take_null consumes the value only when it is null. Otherwise the same value is still unread
    // and goes to the inner type.
    auto null = in.take_null();
    if (!null) return std::unexpected(std::move(null).error());
    if (*null) return T{};
    auto inner = read<typename T::value_type>(in);
    if (!inner) return std::unexpected(std::move(inner).error());
    return T{std::move(*inner)};
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    return in.get_bytes();
  } else if constexpr (IsVector<T>::value) {
    T out;
    // Elements are appended in document order, and the first failing element stops the walk.
    auto st = in.elements(
        [&](Input& elem) -> Status {
          auto v = read<typename T::value_type>(elem);
          if (!v) return std::unexpected(std::move(v).error());
          out.push_back(std::move(*v));
          return {};
        },
        "a sequence");
    if (!st) return std::unexpected(std::move(st).error());
    return out;
  } else if constexpr (IsMap<T>::value) {
    using K = typename T::key_type;
    using V = typename T::mapped_type;
    static_assert(MapKey<K>, "map keys need json_key and json_parse_key");
    T out;
    auto st = in.members(
        [&](std::string_view key, Input& member) -> Status {
          // The lambda is called immediately so that both key branches produce one std::expected
          // type.
          auto parsed = [&]() -> std::expected<K, std::string> {
            if constexpr (std::is_same_v<K, std::string>) {
              return std::string(key);
            } else {
              return json_parse_key(key, As<K>{});
            }
          }();
          // A key that will not parse is reported at the position of its member's value.
          if (!parsed) return std::unexpected(member.error(parsed.error()));
          K k = std::move(*parsed);
          // Keys are compared after parsing, so two texts that json_parse_key maps to one K also
          // count as a repeat.
          if (out.contains(k)) {
            return std::unexpected(member.error("duplicate key `" + std::string(key) + "`"));
          }
          auto v = read<V>(member);
          if (!v) return std::unexpected(std::move(v).error());
          out.emplace(std::move(k), std::move(*v));
          return {};
        },
        "a map");
    if (!st) return std::unexpected(std::move(st).error());
    return out;
  } else if constexpr (Enumeration<T>) {
    // The enumeration's values are 0..N-1, so the word's position converts directly to the value.
    constexpr auto words = json_words(T{});
    auto idx = detail::read_enum_word(in, words.data(), words.size());
    if (!idx) return std::unexpected(std::move(idx).error());
    return static_cast<T>(*idx);
  } else if constexpr (RecordType<T>) {
    return read_record<T>(in);
  } else {
    static_assert(CustomCodec<T>, "no JSON reader for this type");
    return json_read(in, As<T>{});
  }
}

template <class T>
void write(Sink& out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    out.unsigned_integer(v);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    out.signed_integer(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write(out, *v);
    } else {
      out.null();
    }
  } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
    out.bytes(v.data(), v.size());
  } else if constexpr (IsVector<T>::value) {
    out.begin_array();
    for (const auto& e : v) write(out, e);
    out.end_array();
  } else if constexpr (IsMap<T>::value) {
    out.begin_object();
    // std::map iterates in its comparator's order, so that order decides the output order of keys.
    for (const auto& [k, e] : v) {
      if constexpr (std::is_same_v<typename T::key_type, std::string>) {
        out.key(k);
      } else {
        out.key(json_key(k));
      }
      write(out, e);
    }
    out.end_object();
  } else if constexpr (Enumeration<T>) {
    // Enumerations are written as their JSON word, the same text read_enum_word matches when the
    // value is read back.
    out.string(json_word(v));
  } else if constexpr (RecordType<T>) {
    write_record(out, v);
  } else {
    static_assert(CustomCodec<T>, "no JSON writer for this type");
    json_write(out, v);
  }
}

}  // namespace keelstone::json
