#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>

#include "keelstone/error/core_error.hpp"
#include "keelstone/json/codec.hpp"
#include "keelstone/json/input.hpp"
#include "keelstone/json/sink.hpp"

namespace keelstone::contracts {

// A short machine name: 1 to 64 bytes of a-z, 0-9 and "-", no hyphen at either end and no two
// in a row, such as "casewarden". Every Slug holds a text that passed validate().
class Slug {
 public:
  static constexpr std::size_t kMaxBytes = 64;

  // Checks the rules in this order; the first that fails gives CoreError::InvalidIdentifier with
  // kind "Slug" and the reason:
  //   empty                               "must not be empty"
  //   longer than 64 bytes                "must be at most 64 bytes, got N"
  //   a byte other than a-z, 0-9, "-"     "may contain only lowercase ASCII letters, digits and
  //                                        hyphens"
  //   "-" first or last                   "must not start or end with a hyphen"
  //   "--" anywhere                       "must not contain consecutive hyphens"
  [[nodiscard]] static error::CoreResult<void> validate(std::string_view text);

  // Takes the text, validates it and keeps it; on failure the text is dropped.
  [[nodiscard]] static error::CoreResult<Slug> try_from(std::string text);

  [[nodiscard]] const std::string& as_str() const { return text_; }

  friend bool operator==(const Slug&, const Slug&) = default;
  friend std::strong_ordering operator<=>(const Slug&, const Slug&) = default;

  friend std::ostream& operator<<(std::ostream& os, const Slug& s) { return os << s.text_; }

 private:
  explicit Slug(std::string text) : text_(std::move(text)) {}

  std::string text_;
};

// JSON: a string holding the text. A text that fails validation refuses the read with the
// error's display text ("invalid Slug identifier: ...").
[[nodiscard]] json::Result<Slug> json_read(json::Input& in, json::As<Slug>);
void json_write(json::Sink& out, const Slug& slug);

// Map keys: the text itself.
[[nodiscard]] std::string json_key(const Slug& slug);
[[nodiscard]] std::expected<Slug, std::string> json_parse_key(std::string_view text,
                                                              json::As<Slug>);

}  // namespace keelstone::contracts
