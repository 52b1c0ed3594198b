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

// The canonical bytes of any record with a JSON writer.
template <class T>
[[nodiscard]] CoreResult<Bytes> to_canonical_bytes(const T& record) {
  return canonical_bytes(json::to_value(record));
}

}  // namespace keelstone::crypto
