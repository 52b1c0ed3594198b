#pragma once

// The one byte form that is hashed and signed: compact JSON, object keys sorted by their UTF-8
// bytes, no floating-point numbers, and a small fixed table of Latin letter compositions applied
// to every string and key.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "keelstone/error/core_error.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::crypto {

using error::CoreError;
using error::CoreResult;
using Bytes = std::vector<std::uint8_t>;

// Composes a base letter directly followed by one combining mark (grave, acute, circumflex,
// tilde, diaeresis, ring above, caron) into its precomposed letter, for the fixed set of Latin
// letters that have one. Everything else is copied unchanged; all-ASCII text is returned as is.
[[nodiscard]] std::string compose_latin(std::string_view text);

// Appends one canonical JSON string literal, quotes included.
void write_canonical_string(std::string_view text, std::string& out);

// Appends the compact text of a canonicalised value (no whitespace, members as they stand).
void write_value(const json::Value& value, std::string& out);

// Normalises a value tree: strings and keys composed, object members sorted by key bytes.
// Fails with CanonicalSerialization on a floating-point number (naming its path) or on two keys
// of one object that are equal after composition. `path` is extended and restored as the walk
// goes; callers pass an empty one.
[[nodiscard]] CoreResult<json::Value> canonicalize(const json::Value& value,
                                                   std::vector<std::string>& path);

// The canonical bytes of a value tree.
[[nodiscard]] CoreResult<Bytes> canonical_bytes(const json::Value& value);

// The value tree of `record` that its canonical form is made from. Fails with
// CanonicalSerialization "the record holds <reason>" when the writer of one of its values
// refused it (json::Sink::refuse): a record that cannot be stored as it is must not be signed or
// hashed either, or the signature would cover bytes that no stored record reproduces.
template <class T>
[[nodiscard]] CoreResult<json::Value> canonical_tree(const T& record) {
  json::TreeWriter w;
  json::write(w, record);
  if (w.refusal()) {
    return std::unexpected(CoreError::canonical_serialization("the record holds " + *w.refusal()));
  }
  return w.take();
}

// The canonical bytes of any record with a JSON writer; fails as canonical_tree and
// canonical_bytes do.
template <class T>
[[nodiscard]] CoreResult<Bytes> to_canonical_bytes(const T& record) {
  auto tree = canonical_tree(record);
  if (!tree) return std::unexpected(std::move(tree).error());
  return canonical_bytes(*tree);
}

}  // namespace keelstone::crypto
