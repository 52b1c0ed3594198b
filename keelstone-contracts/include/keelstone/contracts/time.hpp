#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "keelstone/error/core_error.hpp"
#include "keelstone/json/codec.hpp"
#include "keelstone/json/input.hpp"
#include "keelstone/json/sink.hpp"

namespace keelstone::contracts {

// An instant in UTC in whole seconds, in the years -9999 to 9999.
class Timestamp {
 public:
  // -9999-01-01T00:00:00Z and 9999-12-31T23:59:59Z, in seconds since 1970-01-01T00:00:00Z.
  static constexpr std::int64_t kMinUnixSeconds =
      std::chrono::sys_days{std::chrono::year{-9999} / 1 / 1}.time_since_epoch().count() *
      std::int64_t{86400};
  static constexpr std::int64_t kMaxUnixSeconds =
      std::chrono::sys_days{std::chrono::year{9999} / 12 / 31}.time_since_epoch().count() *
          std::int64_t{86400} +
      86399;

  // The real-time clock, the sub-second part dropped (toward the earlier second).
  [[nodiscard]] static Timestamp now();

  // Seconds since 1970-01-01T00:00:00Z; values outside the representable years are clamped to
  // the first or last representable second.
  [[nodiscard]] static Timestamp from_unix_seconds(std::int64_t seconds);

  // Reads an RFC 3339 date-time, strictly: YYYY-MM-DD, "T" (or "t"), hh:mm:ss, an optional
  // fraction ("." and one or more digits), then "Z" (or "z") or a numeric offset +hh:mm / -hh:mm
  // (-00:00 reads as Z). Fields have exactly the digits shown and are checked against the
  // calendar (February 29 only in leap years). Second 60 is accepted only where a leap second can
  // stand, 23:59:60 in UTC on the last day of a month, and reads as 23:59:59. The fraction is
  // dropped (never rounded up) and the instant converted to UTC, which must fall in the years
  // -9999 to 9999 (only a time late on 9999-12-31 with a negative offset leaves them).
  // Failure: CoreError::Validation "invalid RFC 3339 timestamp <text in debug quotes>: <reason>",
  // the reason naming what was expected and where (positions count bytes from 1), e.g.
  //   expected "T" between date and time at position 11, found " "
  //   day 29 is out of range for 2023-02 (01-28)
  [[nodiscard]] static error::CoreResult<Timestamp> from_str(std::string_view text);

  [[nodiscard]] std::int64_t unix_seconds() const { return seconds_; }

  // "2024-05-01T09:30:00Z". Instants before the year 0000 have no such form; for them the text is
  // the count of seconds since the epoch in decimal ("-62135596800"), which from_str refuses.
  [[nodiscard]] std::string to_rfc3339() const;

  // False exactly for the instants before the year 0000, whose to_rfc3339 text does not read back.
  [[nodiscard]] bool has_rfc3339_form() const;

  // True when this instant is strictly later than `other`.
  [[nodiscard]] bool is_after(const Timestamp& other) const { return seconds_ > other.seconds_; }

  friend bool operator==(const Timestamp&, const Timestamp&) = default;
  friend std::strong_ordering operator<=>(const Timestamp&, const Timestamp&) = default;

  friend std::ostream& operator<<(std::ostream& os, const Timestamp& t) {
    return os << t.to_rfc3339();
  }

 private:
  explicit Timestamp(std::int64_t seconds) : seconds_(seconds) {}

  std::int64_t seconds_;
};

// JSON: a string holding to_rfc3339(). A text that from_str refuses refuses the read with the
// error's display text ("validation failed: invalid RFC 3339 timestamp ..."). An instant without
// an RFC 3339 form is written as its to_rfc3339 text all the same, but the writer refuses it on
// the sink (json::Sink::refuse) with "a timestamp before the year 0000 (<date>), which has no
// RFC 3339 form", the date written with a signed year ("-0001-12-31T23:30:00Z").
[[nodiscard]] json::Result<Timestamp> json_read(json::Input& in, json::As<Timestamp>);
void json_write(json::Sink& out, const Timestamp& t);

}  // namespace keelstone::contracts
