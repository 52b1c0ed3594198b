/*
 * Helpers for record readers and their error messages. An enum variant is read either as a bare
 * string or as an object with exactly one member whose value is null, and either form resolves to
 * the index of its word in the caller's word table. The remaining functions build the error texts:
 * missing, duplicate or unknown fields and variants, and wrong lengths. Each error takes its
 * position from the Input it is raised on.
 */
#include "keelstone/json/codec.hpp"

#include "keelstone/json/record.hpp"

namespace keelstone::json::detail {

// Puts each word in backquotes and joins them by count. For example, three words a, b and c give
// "expected one of `a`, `b`, `c`", and two give "expected `a` or `b`".
std::string one_of(const std::string_view* words, std::size_t n) {
  auto quoted = [&](std::size_t i) {
    std::string q(1, '`');
    q.append(words[i]).push_back('`');
    return q;
  };
  if (n == 0) return "there are no variants";
  if (n == 1) return "expected " + quoted(0);
  if (n == 2) return "expected " + quoted(0) + " or " + quoted(1);
  std::string out = "expected one of ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ", ";
    out += quoted(i);
  }
  return out;
}

namespace {

// Scans the words in order and returns the index of the first exact match. An unknown word is
// reported at the position of `at`, with the full list of accepted words.
Result<std::size_t> match_word(Input& at, std::string_view word, const std::string_view* words,
                               std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (words[i] == word) return i;
  }
  return std::unexpected(
      at.error("unknown variant `" + std::string(word) + "`, " + one_of(words, n)));
}

}  // namespace

Result<std::size_t> read_enum_word(Input& in, const std::string_view* words, std::size_t n) {
  auto kind = in.kind();
  if (!kind) return std::unexpected(std::move(kind).error());
  if (*kind == Kind::kString) {
    auto s = in.get_string();
    if (!s) return std::unexpected(std::move(s).error());
    return match_word(in, *s, words, n);
  }
  if (*kind != Kind::kObject) return std::unexpected(in.invalid_type("variant identifier"));

  // {"word": null}: exactly one member, whose value is null.
  std::optional<std::size_t> found;
  std::size_t members = 0;
  auto st = in.members(
      [&](std::string_view key, Input& value) -> Status {
        // A second member is refused before its key is looked up, so {"a":null,"zz":null} reports
        // the length and not the unknown `zz`.
        if (++members > 1) {
          return std::unexpected(value.error("invalid length 2, expected map with a single key"));
        }
        auto idx = match_word(value, key, words, n);
        if (!idx) return std::unexpected(std::move(idx).error());
        auto null = value.take_null();
        if (!null) return std::unexpected(std::move(null).error());
        // take_null gives false for any value that is not null, so {"a":1} is reported as an
        // invalid type.
        if (!*null) return std::unexpected(value.invalid_type("unit"));
        found = *idx;
        return {};
      },
      "variant identifier");
  if (!st) return std::unexpected(std::move(st).error());
  // Only an empty object leaves `found` unset here.
  if (!found) return std::unexpected(in.error("invalid length 0, expected map with a single key"));
  return *found;
}

std::string integer_text(std::int64_t v) { return std::to_string(v); }
std::string unsigned_text(std::uint64_t v) { return std::to_string(v); }

std::string record_expecting(std::string_view name) { return "struct " + std::string(name); }

// For example, a count of 1 gives "struct P with 1 element", and a count of 2 gives "with 2
// elements".
std::string record_length_expecting(std::string_view name, std::size_t count) {
  return "struct " + std::string(name) + " with " + std::to_string(count) +
         (count == 1 ? " element" : " elements");
}

Error missing_field(Input& record, std::string_view name) {
  return record.error("missing field `" + std::string(name) + "`");
}

Error duplicate_field(Input& member, std::string_view name) {
  return member.error("duplicate field `" + std::string(name) + "`");
}

Error invalid_length(Input& record, std::size_t length, std::string_view expecting) {
  return record.error("invalid length " + std::to_string(length) + ", expected " +
                      std::string(expecting));
}

}  // namespace keelstone::json::detail
