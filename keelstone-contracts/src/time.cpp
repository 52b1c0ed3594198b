/*
 * Converts between Timestamp and text. read_rfc3339 drives Rfc3339Reader field by field, checking
 * each range as soon as the field is read so the message names the first bad field. It then builds
 * the local time, subtracts the offset and checks leap seconds and the year range in UTC. from_str
 * wraps the reason in a validation error, and json_read forwards that through the input. Output
 * goes through date_time_text, which to_rfc3339 uses only from the year 0000 on; json_write still
 * writes earlier instants but first refuses them on the sink.
 */
#include "keelstone/contracts/time.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <expected>

#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/contracts/text.hpp"
#include "keelstone/error/try.hpp"

namespace keelstone::contracts {

namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;
using std::chrono::sys_days;
using std::chrono::sys_seconds;

// Midnight at the start of 0000-01-01 UTC; has_rfc3339_form compares against it, since earlier
// years have no four-digit unsigned form.
constexpr std::int64_t kYearZeroUnixSeconds =
    sys_days{std::chrono::year{0} / 1 / 1}.time_since_epoch().count() * std::int64_t{86400};

// The instant as year-month-day T hour:minute:second Z; a year below 0000 keeps its sign
// ("-0001-12-31T23:30:00Z"), which only messages show.
std::string date_time_text(std::int64_t unix_seconds) {
  const sys_seconds t{seconds{unix_seconds}};
  // floor, not a cast: for -1 seconds the day is 1969-12-31 and the time 23:59:59, never a
  // negative time of day.
  const sys_days day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss time{t - day};
  const int year = int{date.year()};
  char buf[32];
  // A negative year gets an explicit "-" and its absolute value, so -1 prints as -0001 rather than
  // the -001 that %04d would give.
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02uT%02d:%02d:%02dZ", year < 0 ? "-" : "",
                std::abs(year), unsigned{date.month()}, unsigned{date.day()},
                int(time.hours().count()), int(time.minutes().count()),
                int(time.seconds().count()));
  return buf;
}

// A two-digit field as written, for messages ("month 13").
std::string two_digits(int v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d", v);
  return buf;
}

// Reads the fixed RFC 3339 layout left to right; every failure is the reason text of the
// validation error.
class Rfc3339Reader {
 public:
  explicit Rfc3339Reader(std::string_view text) : text_(text) {}

  std::expected<int, std::string> number(std::size_t count, std::string_view what) {
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      // Exactly `count` digits are required: "2024-5-01" fails at position 7, expecting a
      // two-digit month, found "-".
      if (at_end() || !is_digit(text_[pos_])) return std::unexpected(expected(what));
      v = v * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    return v;
  }

  // Takes one character, which must be one of `accepted`.
  std::expected<char, std::string> one_of(std::string_view accepted, std::string_view what) {
    if (at_end() || accepted.find(text_[pos_]) == std::string_view::npos) {
      return std::unexpected(expected(what));
    }
    return text_[pos_++];
  }

  bool take(char c) {
    if (at_end() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  void skip_digits() {
    while (!at_end() && is_digit(text_[pos_])) ++pos_;
  }

  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }

  [[nodiscard]] std::string expected(std::string_view what) const {
    std::string found = "the end of the text";
    // The found text is one whole UTF-8 character (or one invalid byte), so a stray "é" is quoted
    // intact.
    if (!at_end()) found = debug_quote(text_.substr(pos_, decode_utf8(text_, pos_).size));
    return "expected " + std::string(what) + " at position " + std::to_string(pos_ + 1) +
           ", found " + found;
  }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string out_of_range(std::string_view field, int value, std::string_view range) {
  return std::string(field) + " " + two_digits(value) + " is out of range (" + std::string(range) +
         ")";
}

// The instant in seconds since the epoch, or the reason the text is not a timestamp.
std::expected<std::int64_t, std::string> read_rfc3339(std::string_view text) {
  Rfc3339Reader r(text);
  KEELSTONE_TRY_ASSIGN(const int year, r.number(4, "a four-digit year"));
  KEELSTONE_TRY(r.one_of("-", "\"-\" after the year"));
  KEELSTONE_TRY_ASSIGN(const int month, r.number(2, "a two-digit month"));
  if (month < 1 || month > 12) return std::unexpected(out_of_range("month", month, "01-12"));
  KEELSTONE_TRY(r.one_of("-", "\"-\" after the month"));
  KEELSTONE_TRY_ASSIGN(const int day, r.number(2, "a two-digit day"));
  // The day is checked against this month's last day before the time is read, so 2023-02-29 fails
  // here with range 01-28.
  const std::chrono::year_month ym{std::chrono::year{year}, std::chrono::month{unsigned(month)}};
  const unsigned last_day =
      unsigned{std::chrono::year_month_day_last{ym / std::chrono::last}.day()};
  if (day < 1 || unsigned(day) > last_day) {
    char month_text[16];
    std::snprintf(month_text, sizeof month_text, "%04d-%02d", year, month);
    return std::unexpected("day " + two_digits(day) + " is out of range for " + month_text +
                           " (01-" + two_digits(int(last_day)) + ")");
  }
  // RFC 3339 allows the lower-case letters as well (its section 5.6).
  KEELSTONE_TRY(r.one_of("Tt", "\"T\" between date and time"));
  KEELSTONE_TRY_ASSIGN(const int hour, r.number(2, "a two-digit hour"));
  if (hour > 23) return std::unexpected(out_of_range("hour", hour, "00-23"));
  KEELSTONE_TRY(r.one_of(":", "\":\" after the hour"));
  KEELSTONE_TRY_ASSIGN(const int minute, r.number(2, "a two-digit minute"));
  if (minute > 59) return std::unexpected(out_of_range("minute", minute, "00-59"));
  KEELSTONE_TRY(r.one_of(":", "\":\" after the minute"));
  KEELSTONE_TRY_ASSIGN(const int second, r.number(2, "a two-digit second"));
  if (second > 60) return std::unexpected(out_of_range("second", second, "00-60"));
  if (r.take('.')) {
    // At least one fraction digit is required; the rest are skipped unread, so a fraction of any
    // length is accepted and dropped.
    KEELSTONE_TRY(r.number(1, "a digit after \".\""));
    r.skip_digits();
  }
  int offset_seconds = 0;
  if (!r.take('Z') && !r.take('z')) {
    KEELSTONE_TRY_ASSIGN(const char sign,
                         r.one_of("+-", "\"Z\" or a numeric offset (+hh:mm or -hh:mm)"));
    KEELSTONE_TRY_ASSIGN(const int offset_hour, r.number(2, "a two-digit offset hour"));
    if (offset_hour > 23) return std::unexpected(out_of_range("offset hour", offset_hour, "00-23"));
    KEELSTONE_TRY(r.one_of(":", "\":\" in the offset"));
    KEELSTONE_TRY_ASSIGN(const int offset_minute, r.number(2, "a two-digit offset minute"));
    if (offset_minute > 59) {
      return std::unexpected(out_of_range("offset minute", offset_minute, "00-59"));
    }
    // Example: "+05:30" gives 19800 seconds, which is later subtracted from the local time to
    // reach UTC.
    offset_seconds = (sign == '-' ? -1 : 1) * (offset_hour * 3600 + offset_minute * 60);
  }
  if (!r.at_end()) return std::unexpected(r.expected("the end of the text"));

  // A leap second is counted as the second before it: the instant type has no 61st second,
  // and the fraction of a second is dropped anyway.
  const sys_seconds local = sys_days{ym / std::chrono::day{unsigned(day)}} + hours{hour} +
                            minutes{minute} + seconds{std::min(second, 59)};
  // Subtracting the offset can move the date: 2024-01-01T00:30:00+01:00 becomes
  // 2023-12-31T23:30:00 UTC, and the checks below use that UTC date.
  const sys_seconds utc = local - seconds{offset_seconds};
  const sys_days utc_day = std::chrono::floor<days>(utc);
  const std::chrono::year_month_day utc_date{utc_day};
  // Since 60 was read as 59, a valid leap second appears here as 23:59:59 UTC;
  // 2017-01-01T00:59:60+01:00 passes, while 2016-12-30T23:59:60Z fails.
  if (second == 60) {
    const bool last_second_of_day = utc - utc_day == seconds{86399};
    const bool last_day_of_month =
        utc_date.day() ==
        std::chrono::year_month_day_last{utc_date.year() / utc_date.month() / std::chrono::last}
            .day();
    if (!last_second_of_day || !last_day_of_month) {
      return std::unexpected(std::string(
          "second 60 is a leap second, which stands only at 23:59:60 UTC on the last day of a "
          "month"));
    }
  }
  const int utc_year = int{utc_date.year()};
  // Example: 9999-12-31T23:00:00-02:00 reaches 10000-01-01T01:00:00 in UTC and is refused here.
  if (utc_year < -9999 || utc_year > 9999) {
    return std::unexpected("the instant falls in the year " + std::to_string(utc_year) +
                           " in UTC, outside the years -9999 to 9999");
  }
  return utc.time_since_epoch().count();
}

}  // namespace

Timestamp Timestamp::now() {
  // floor rounds toward the earlier second even before 1970; from_unix_seconds then clamps the
  // count into the year range.
  const auto t = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  return from_unix_seconds(t.time_since_epoch().count());
}

Timestamp Timestamp::from_unix_seconds(std::int64_t seconds) {
  // Clamping instead of failing means every int64 maps to a Timestamp, and seconds_ stays within
  // the class's year range.
  return Timestamp(std::clamp(seconds, kMinUnixSeconds, kMaxUnixSeconds));
}

error::CoreResult<Timestamp> Timestamp::from_str(std::string_view text) {
  auto instant = read_rfc3339(text);
  if (!instant) {
    return std::unexpected(error::CoreError::validation(
        "invalid RFC 3339 timestamp " + debug_quote(text) + ": " + instant.error()));
  }
  return Timestamp(*instant);
}

std::string Timestamp::to_rfc3339() const {
  // Years before 0000 have no four-digit year, so the plain seconds count is returned instead.
  if (!has_rfc3339_form()) return std::to_string(seconds_);
  return date_time_text(seconds_);
}

bool Timestamp::has_rfc3339_form() const { return seconds_ >= kYearZeroUnixSeconds; }

json::Result<Timestamp> json_read(json::Input& in, json::As<Timestamp>) {
  auto text = in.get_string();
  if (!text) return std::unexpected(std::move(text).error());
  auto t = Timestamp::from_str(*text);
  if (!t) return std::unexpected(in.error(t.error().message()));
  return *t;
}

void json_write(json::Sink& out, const Timestamp& t) {
  // The seconds count written for such an instant is refused by json_read: saved, it would make
  // the whole document unreadable.
  if (!t.has_rfc3339_form()) {
    // date_time_text gives the signed date for the message, while the value written below is still
    // the seconds count from to_rfc3339.
    out.refuse("a timestamp before the year 0000 (" + date_time_text(t.unix_seconds()) +
               "), which has no RFC 3339 form");
  }
  out.string(t.to_rfc3339());
}

}  // namespace keelstone::contracts
