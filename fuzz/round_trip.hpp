#pragma once

// Checks shared by the fuzz targets. A broken promise ends the run with __builtin_trap, which
// libFuzzer reports as a crash and keeps the input that caused it.

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "keelstone/json/json.hpp"

namespace casewarden_fuzz {

// Ends the run when `ok` is false.
inline void require(bool ok) {
  if (!ok) __builtin_trap();
}

// The bytes handed to a target, as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// True when `error` is located at a JSON string in `text` that holds a minus sign and decimal
// digits only: the form an instant before the year 0000 is written in, which has no date text
// and so is refused when read back. That one loss is known and accepted.
inline bool is_seconds_count_timestamp(std::string_view text, const keelstone::json::Error& error) {
  const std::string_view message = error.message;
  const std::size_t at = message.rfind(" at line ");
  if (at == std::string_view::npos) return false;
  std::size_t line = 0;
  std::size_t column = 0;
  const char* p = message.data() + at + 9;
  const char* end = message.data() + message.size();
  auto r = std::from_chars(p, end, line);
  if (r.ec != std::errc{}) return false;
  constexpr std::string_view kColumn = " column ";
  if (std::string_view(r.ptr, end).substr(0, kColumn.size()) != kColumn) return false;
  r = std::from_chars(r.ptr + kColumn.size(), end, column);
  if (r.ec != std::errc{} || line == 0 || column == 0) return false;

  std::size_t offset = 0;
  for (std::size_t l = 1; l < line; ++l) {
    offset = text.find('\n', offset);
    if (offset == std::string_view::npos) return false;
    ++offset;
  }
  offset += column - 1;
  if (offset >= text.size() || text[offset] != '"') return false;
  std::size_t i = offset + 1;
  if (i >= text.size() || text[i] != '-') return false;
  ++i;
  const std::size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  return i > digits && i < text.size() && text[i] == '"';
}

// Writes `value` with `write`, reads the text back as a T and writes that again: the two texts
// must be equal. Returns the value read back, or nothing when the written text held an instant
// before the year 0000 (see is_seconds_count_timestamp); any other refusal of the written text
// ends the run.
template <class T, class Write>
std::optional<T> written_form_reads_back(const T& value, Write write) {
  const std::string written = write(value);
  auto again = keelstone::json::from_json<T>(written);
  if (!again) {
    require(is_seconds_count_timestamp(written, again.error()));
    return std::nullopt;
  }
  require(write(*again) == written);
  return std::move(*again);
}

// The pretty form every file of the program is written in.
template <class T>
std::string pretty(const T& value) {
  return keelstone::json::to_json(value, keelstone::json::Style::kPretty);
}

}  // namespace casewarden_fuzz
