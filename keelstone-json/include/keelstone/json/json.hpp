#pragma once

// The JSON record layer: one include for reading and writing any record.

#include <string>
#include <string_view>

#include "keelstone/json/codec.hpp"
#include "keelstone/json/input.hpp"
#include "keelstone/json/record.hpp"
#include "keelstone/json/sink.hpp"
#include "keelstone/json/value.hpp"

namespace keelstone::json {

// Reads one document holding a T, parsing the text where it lies. Errors carry the position of
// the offending value.
template <class T>
[[nodiscard]] Result<T> from_json(const PaddedText& text) {
  std::optional<T> out;
  auto st = parse(text, [&](Input& root) -> Status {
    auto v = read<T>(root);
    if (!v) return std::unexpected(std::move(v).error());
    out.emplace(std::move(*v));
    return {};
  });
  if (!st) return std::unexpected(std::move(st).error());
  return std::move(*out);
}

// The same on a padded copy of `text`.
template <class T>
[[nodiscard]] Result<T> from_json(std::string_view text) {
  return from_json<T>(PaddedText::copy_of(text));
}

template <class T>
[[nodiscard]] std::string to_json(const T& v, Style style = Style::kCompact,
                                  std::size_t reserve = 128) {
  ByteWriter w(style, reserve);
  write(w, v);
  return w.take();
}

// As to_json, for a text that is to be read back: fails with the writer's reason, and gives no
// text, when a value's writer refused (Sink::refuse), since the reader would refuse that text.
template <class T>
[[nodiscard]] Result<std::string> to_readable_json(const T& v, Style style = Style::kCompact,
                                                   std::size_t reserve = 128) {
  ByteWriter w(style, reserve);
  write(w, v);
  if (w.refusal()) return std::unexpected(Error{*w.refusal()});
  return w.take();
}

template <class T>
[[nodiscard]] Value to_value(const T& v) {
  TreeWriter w;
  write(w, v);
  return w.take();
}

}  // namespace keelstone::json
