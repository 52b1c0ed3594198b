/*
 * Tests Timestamp, a count of whole Unix seconds clamped to the years -9999 to 9999, read from RFC
 * 3339 text and written back in UTC with a Z suffix. Reading drops fractional seconds, applies the
 * offset and turns a valid leap second into the second before it. A refusal is a Validation error
 * that quotes the input and names the rule, giving a 1-based character position for syntax faults.
 * Instants before the year 0000 can be held but are written as a bare seconds count that does not
 * read back, which to_readable_json turns into a refusal. The Stamp record carries timestamps, a
 * Slug and an id through the JSON helpers.
 */
#include "keelstone/contracts/time.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "keelstone/contracts/ids.hpp"
#include "keelstone/contracts/slug.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::contracts {
namespace {

using error::CoreError;
using namespace std::string_view_literals;

// This is the earliest instant with a date form; one second earlier, the writer falls back to
// plain seconds.
constexpr std::int64_t kYearZero = -62167219200;  // 0000-01-01T00:00:00Z

// On failure this records the error and returns the epoch, so a bad row fails its own check
// without stopping the test or reading an empty result.
Timestamp at(std::string_view text) {
  auto t = Timestamp::from_str(text);
  EXPECT_TRUE(t.has_value()) << text << ": " << t.error();
  return t.value_or(Timestamp::from_unix_seconds(0));
}

TEST(TimestampTest, ReadsRfc3339AndWritesItInUtc) {
  struct Case {
    std::string_view text;
    std::string_view utc;
  };
  // Fractions are cut off, not rounded, so .999 keeps :00, and 23:59:59.999 on the last day stays
  // in 9999. The offset is subtracted to reach UTC: 11:30+02:00 is 09:30Z, 00:30+01:00 crosses
  // back to April 30, and 05:00+05:30 on March 1 lands on February 29 of 2024. A leap second is
  // judged after the offset: 00:59:60+01:00 is 23:59:60 UTC on a month's last day, so it is
  // accepted. Any month's last day qualifies, including February 29.
  constexpr Case kCases[] = {
      {"2024-05-01T09:30:00Z", "2024-05-01T09:30:00Z"},
      {"2024-05-01t09:30:00z", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.999Z", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.123456789012345Z", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00.5+02:00", "2024-05-01T07:30:00Z"},
      {"2024-05-01T11:30:00+02:00", "2024-05-01T09:30:00Z"},
      {"2024-05-01T09:30:00-00:00", "2024-05-01T09:30:00Z"},
      {"2024-05-01T00:30:00+01:00", "2024-04-30T23:30:00Z"},
      {"2024-12-31T23:30:00-01:00", "2025-01-01T00:30:00Z"},
      {"2024-03-01T05:00:00+05:30", "2024-02-29T23:30:00Z"},
      {"2024-02-29T12:00:00Z", "2024-02-29T12:00:00Z"},
      {"2000-02-29T12:00:00Z", "2000-02-29T12:00:00Z"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
      {"0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z"},
      {"9999-12-31T23:30:00Z", "9999-12-31T23:30:00Z"},
      {"9999-12-31T23:59:59.999Z", "9999-12-31T23:59:59Z"},
      {"9999-12-31T23:59:59+23:59", "9999-12-31T00:00:59Z"},
      // A leap second reads as the second before it.
      {"2016-12-31T23:59:60Z", "2016-12-31T23:59:59Z"},
      {"2015-06-30T23:59:60.5Z", "2015-06-30T23:59:59Z"},
      {"2017-01-01T00:59:60+01:00", "2016-12-31T23:59:59Z"},
      {"2016-12-31T18:59:60-05:00", "2016-12-31T23:59:59Z"},
      {"2024-02-29T23:59:60Z", "2024-02-29T23:59:59Z"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(at(c.text).to_rfc3339(), c.utc) << c.text;
  }
  // 2024-05-01 is day 19844 after the epoch. 19844 × 86400 = 1714521600, and adding 9.5 hours
  // (34200 seconds) gives 1714555800.
  EXPECT_EQ(at("2024-05-01T09:30:00Z").unix_seconds(), 1714555800);
  EXPECT_EQ(at("0000-01-01T00:00:00Z").unix_seconds(), kYearZero);
  // The upper bound is the last second of 9999 in UTC.
  EXPECT_EQ(at("9999-12-31T23:59:59Z").unix_seconds(), Timestamp::kMaxUnixSeconds);
}

// Each message starts with the quoted input. It then gives either an expected-versus-found syntax
// fault with its position, or a range fault with the allowed span. Digits must be ASCII, so a
// fullwidth 2 is refused, and the year has exactly four digits with no sign. Days follow the
// Gregorian leap rule, so 1900-02-29 fails while 2000-02-29 passes above. A 60 second fails
// anywhere except 23:59:60 UTC, so 23:59:60+01:00, which is 22:59:60 UTC, is refused.
TEST(TimestampTest, RefusesWithTheQuotedInputAndAReason) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  // The offset must be written +hh:mm or -hh:mm, and nothing may follow it. The year range is
  // checked on the UTC result: 23:30 on 9999-12-31 at -01:00 is 00:30 UTC in 10000 and is refused,
  // though each field alone is in range. Malformed bytes appear as \x{..}, both in the quoted
  // input and in the found text.
  constexpr Case kCases[] = {
      {"",
       R"(invalid RFC 3339 timestamp "": expected a four-digit year at position 1, found the end of the text)"},
      {"24-05-01T09:30:00Z",
       R"(invalid RFC 3339 timestamp "24-05-01T09:30:00Z": expected a four-digit year at position 3, found "-")"},
      {"+2024-05-01T09:30:00Z",
       R"(invalid RFC 3339 timestamp "+2024-05-01T09:30:00Z": expected a four-digit year at position 1, found "+")"},
      {"\uff12024-05-01T09:30:00Z",
       R"(invalid RFC 3339 timestamp "２024-05-01T09:30:00Z": expected a four-digit year at position 1, found "２")"},
      {"2024/05/01T09:30:00Z",
       R"(invalid RFC 3339 timestamp "2024/05/01T09:30:00Z": expected "-" after the year at position 5, found "/")"},
      {"2024-5-01T09:30:00Z",
       R"(invalid RFC 3339 timestamp "2024-5-01T09:30:00Z": expected a two-digit month at position 7, found "-")"},
      {"2024-05-1T09:30:00Z",
       R"(invalid RFC 3339 timestamp "2024-05-1T09:30:00Z": expected a two-digit day at position 10, found "T")"},
      {"2024-13-01T09:30:00Z",
       R"(invalid RFC 3339 timestamp "2024-13-01T09:30:00Z": month 13 is out of range (01-12))"},
      {"2024-00-01T09:30:00Z",
       R"(invalid RFC 3339 timestamp "2024-00-01T09:30:00Z": month 00 is out of range (01-12))"},
      {"2023-02-29T09:30:00Z",
       R"(invalid RFC 3339 timestamp "2023-02-29T09:30:00Z": day 29 is out of range for 2023-02 (01-28))"},
      {"1900-02-29T09:30:00Z",
       R"(invalid RFC 3339 timestamp "1900-02-29T09:30:00Z": day 29 is out of range for 1900-02 (01-28))"},
      {"2024-04-31T09:30:00Z",
       R"(invalid RFC 3339 timestamp "2024-04-31T09:30:00Z": day 31 is out of range for 2024-04 (01-30))"},
      {"2024-05-00T09:30:00Z",
       R"(invalid RFC 3339 timestamp "2024-05-00T09:30:00Z": day 00 is out of range for 2024-05 (01-31))"},
      {"2024-05-01",
       R"(invalid RFC 3339 timestamp "2024-05-01": expected "T" between date and time at position 11, found the end of the text)"},
      {"2024-05-01 09:30:00Z",
       R"(invalid RFC 3339 timestamp "2024-05-01 09:30:00Z": expected "T" between date and time at position 11, found " ")"},
      {"2024-05-01T24:00:00Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T24:00:00Z": hour 24 is out of range (00-23))"},
      {"2024-05-01T09.30:00Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09.30:00Z": expected ":" after the hour at position 14, found ".")"},
      {"2024-05-01T09:60:00Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:60:00Z": minute 60 is out of range (00-59))"},
      {"2024-05-01T09:30Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30Z": expected ":" after the minute at position 17, found "Z")"},
      {"2024-05-01T09:30:5Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:5Z": expected a two-digit second at position 19, found "Z")"},
      {"2024-05-01T09:30:61Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:61Z": second 61 is out of range (00-60))"},
      {"2024-05-01T09:30:60Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:60Z": second 60 is a leap second, which stands only at 23:59:60 UTC on the last day of a month)"},
      {"2016-12-31T23:59:60+01:00",
       R"(invalid RFC 3339 timestamp "2016-12-31T23:59:60+01:00": second 60 is a leap second, which stands only at 23:59:60 UTC on the last day of a month)"},
      {"2024-05-01T09:30:00.Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00.Z": expected a digit after "." at position 21, found "Z")"},
      {"2024-05-01T09:30:00,5Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00,5Z": expected "Z" or a numeric offset (+hh:mm or -hh:mm) at position 20, found ",")"},
      {"2024-05-01T09:30:00",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00": expected "Z" or a numeric offset (+hh:mm or -hh:mm) at position 20, found the end of the text)"},
      {"2024-05-01T09:30:00 Z",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00 Z": expected "Z" or a numeric offset (+hh:mm or -hh:mm) at position 20, found " ")"},
      {"2024-05-01T09:30:00+2:00",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00+2:00": expected a two-digit offset hour at position 22, found ":")"},
      {"2024-05-01T09:30:00+24:00",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00+24:00": offset hour 24 is out of range (00-23))"},
      {"2024-05-01T09:30:00+0200",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00+0200": expected ":" in the offset at position 23, found "0")"},
      {"2024-05-01T09:30:00+02:60",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00+02:60": offset minute 60 is out of range (00-59))"},
      {"2024-05-01T09:30:00+02",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00+02": expected ":" in the offset at position 23, found the end of the text)"},
      {"2024-05-01T09:30:00ZZ",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00ZZ": expected the end of the text at position 21, found "Z")"},
      {"2024-05-01T09:30:00Z\n",
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00Z\n": expected the end of the text at position 21, found "\n")"},
      {"2024-05-01T09:30:00+01:00\xff"sv,
       R"(invalid RFC 3339 timestamp "2024-05-01T09:30:00+01:00\x{ff}": expected the end of the text at position 26, found "\x{ff}")"},
      {"9999-12-31T23:30:00-01:00",
       R"(invalid RFC 3339 timestamp "9999-12-31T23:30:00-01:00": the instant falls in the year 10000 in UTC, outside the years -9999 to 9999)"},
  };
  // The refusal must be the Validation variant, whose text is the bare message. The final check
  // shows that message() adds the prefix validation failed: in front of it.
  for (const Case& c : kCases) {
    const auto t = Timestamp::from_str(c.text);
    ASSERT_FALSE(t.has_value()) << c.text << " read as " << *t;
    const auto* e = t.error().get_if<CoreError::Validation>();
    ASSERT_NE(e, nullptr) << c.text;
    EXPECT_EQ(e->text, c.message);
  }
  EXPECT_EQ(
      Timestamp::from_str("2024-13-01T09:30:00Z").error().message(),
      R"(validation failed: invalid RFC 3339 timestamp "2024-13-01T09:30:00Z": month 13 is out of range (01-12))");
}

// An instant before the year 0000 is held exactly, 1800 seconds below kYearZero. It is written as
// its signed seconds count, which from_str refuses, so it does not round-trip.
TEST(TimestampTest, InstantsBeforeYearZeroFallBackToEpochSeconds) {
  const Timestamp t = at("0000-01-01T00:30:00+01:00");
  EXPECT_EQ(t.unix_seconds(), kYearZero - 1800);
  EXPECT_EQ(t.to_rfc3339(), "-62167221000");
  EXPECT_FALSE(Timestamp::from_str(t.to_rfc3339()).has_value());

  struct Case {
    std::int64_t seconds;
    std::string_view text;
  };
  // The rows are the epoch, one second on either side of year zero, and both clamp bounds; only
  // values from kYearZero up get the date form.
  constexpr Case kCases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {kYearZero, "0000-01-01T00:00:00Z"},
      {kYearZero - 1, "-62167219201"},
      {Timestamp::kMinUnixSeconds, "-377705116800"},  // -9999-01-01T00:00:00Z
      {Timestamp::kMaxUnixSeconds, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(Timestamp::from_unix_seconds(c.seconds).to_rfc3339(), c.text) << c.seconds;
  }
}

// Values beyond either bound are clamped rather than refused, from one past the maximum out to the
// int64 extremes. A value inside the range passes unchanged.
TEST(TimestampTest, FromUnixSecondsClampsToTheRepresentableYears) {
  EXPECT_EQ(Timestamp::kMinUnixSeconds, -377705116800);
  EXPECT_EQ(Timestamp::kMaxUnixSeconds, 253402300799);
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(Timestamp::from_unix_seconds(kMax).unix_seconds(), Timestamp::kMaxUnixSeconds);
  EXPECT_EQ(Timestamp::from_unix_seconds(Timestamp::kMaxUnixSeconds + 1).unix_seconds(),
            Timestamp::kMaxUnixSeconds);
  EXPECT_EQ(Timestamp::from_unix_seconds(kMin).unix_seconds(), Timestamp::kMinUnixSeconds);
  EXPECT_EQ(Timestamp::from_unix_seconds(1714555800).unix_seconds(), 1714555800);
}

// now() drops the sub-second part as floor on system_clock does, so it must fall between two
// floored readings taken around it. Its text form must read back to an equal timestamp.
TEST(TimestampTest, NowIsTheClockInWholeSeconds) {
  using std::chrono::floor;
  using std::chrono::seconds;
  using std::chrono::system_clock;
  const auto before = floor<seconds>(system_clock::now()).time_since_epoch().count();
  const Timestamp now = Timestamp::now();
  const auto after = floor<seconds>(system_clock::now()).time_since_epoch().count();
  EXPECT_LE(before, now.unix_seconds());
  EXPECT_LE(now.unix_seconds(), after);
  EXPECT_EQ(at(now.to_rfc3339()), now);
}

// Equality and order compare whole seconds after the offset and truncation, so 11:30:00.9+02:00
// equals 09:30:00Z. is_after is strict, and it still orders an instant before the year 0000.
TEST(TimestampTest, ComparesByWholeSeconds) {
  const Timestamp early = at("2024-05-01T09:30:00Z");
  const Timestamp same = at("2024-05-01T11:30:00.9+02:00");
  const Timestamp late = at("2024-05-01T09:30:01Z");
  EXPECT_EQ(early, same);
  EXPECT_FALSE(early.is_after(early));
  EXPECT_FALSE(early.is_after(same));
  EXPECT_TRUE(late.is_after(early));
  EXPECT_FALSE(early.is_after(late));
  EXPECT_LT(early, late);
  EXPECT_TRUE(at("2024-05-01T09:30:00Z").is_after(at("0000-01-01T00:30:00+01:00")));
}

// A record made of the three vocabulary types, as stored records use them.
struct Stamp {
  Timestamp at;
  Slug product;
  AuditEventId event;
  // When this is empty, the writer omits its key, as the expected text below shows.
  std::optional<Timestamp> until;

  static constexpr std::string_view kJsonName = "Stamp";
  // Each entry pairs a key with a member and marks it required or optional. The tuple order also
  // fixes the positions used by the array form read below.
  static constexpr auto json_fields() {
    return std::tuple{json::required("at", &Stamp::at), json::required("product", &Stamp::product),
                      json::required("event", &Stamp::event),
                      json::optional("until", &Stamp::until)};
  }
};

// Writing puts at in UTC, omits the empty until and writes the id canonically. Reading the array
// form takes values by field position, so lowercase t and z, a fraction, the bare uppercase id and
// the +00:00 until are all accepted and normalized.
TEST(TimestampJsonTest, RoundTripsInsideARecord) {
  const Stamp stamp{at("2024-05-01T11:30:00+02:00"), *Slug::try_from("casewarden"),
                    *AuditEventId::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), std::nullopt};
  const std::string text = json::to_json(stamp);
  EXPECT_EQ(text, R"({"at":"2024-05-01T09:30:00Z","product":"casewarden",)"
                  R"("event":"6ba7b810-9dad-11d1-80b4-00c04fd430c8"})");

  const auto back = json::from_json<Stamp>(text);
  ASSERT_TRUE(back.has_value()) << back.error().message;
  EXPECT_EQ(back->at, stamp.at);
  EXPECT_EQ(back->product, stamp.product);
  EXPECT_EQ(back->event, stamp.event);
  EXPECT_FALSE(back->until.has_value());

  const auto array_form = json::from_json<Stamp>(
      R"(["2024-05-01t09:30:00.5z", "casewarden", "6BA7B8109DAD11D180B400C04FD430C8", )"
      R"("2024-06-01T00:00:00+00:00"])");
  ASSERT_TRUE(array_form.has_value()) << array_form.error().message;
  EXPECT_EQ(array_form->at, stamp.at);
  EXPECT_EQ(array_form->event, stamp.event);
  EXPECT_EQ(json::to_json(*array_form->until), R"("2024-06-01T00:00:00Z")");
}

// For a bad field, the error is the Validation message() text plus the location of that field's
// value. Column 8 is the opening quote of the at value.
TEST(TimestampJsonTest, RefusalCarriesTheDisplayText) {
  const auto read =
      json::from_json<Stamp>(R"({"at": "2024-05-01 09:30:00Z", "product": "casewarden", )"
                             R"("event": "6ba7b810-9dad-11d1-80b4-00c04fd430c8"})");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message,
            R"(validation failed: invalid RFC 3339 timestamp "2024-05-01 09:30:00Z": expected "T" )"
            R"(between date and time at position 11, found " " at line 1 column 8)");
}

// An instant before the year 0000 loads but has no text that loads again: writing it still gives
// well-formed JSON, but the writer refuses it, so that no document holding it is stored.
TEST(TimestampJsonTest, AnInstantWithoutRfc3339FormIsRefusedByItsWriter) {
  struct Case {
    std::string_view read;
    std::optional<std::string_view> refusal;
  };
  // The first row sits exactly at year zero and writes normally. The other two are 30 minutes and
  // 23 hours 59 minutes earlier: 00:00+23:59 on 0000-01-01 is 00:01 UTC on -0001-12-31, and the
  // refusal shows the instant with that negative year.
  constexpr Case kCases[] = {
      {"0000-01-01T00:00:00Z", std::nullopt},
      {"0000-01-01T00:30:00+01:00",
       "a timestamp before the year 0000 (-0001-12-31T23:30:00Z), which has no RFC 3339 form"},
      {"0000-01-01T00:00:00+23:59",
       "a timestamp before the year 0000 (-0001-12-31T00:01:00Z), which has no RFC 3339 form"},
  };
  for (const Case& c : kCases) {
    const Stamp stamp{at("2024-05-01T09:30:00Z"), *Slug::try_from("casewarden"),
                      *AuditEventId::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"), at(c.read)};
    // has_rfc3339_form must be false exactly for the rows that expect a refusal.
    EXPECT_EQ(at(c.read).has_rfc3339_form(), !c.refusal.has_value()) << c.read;
    // When every timestamp has a form, to_readable_json must return the same text as to_json;
    // otherwise it returns an error.
    const auto readable = json::to_readable_json(stamp);
    if (!c.refusal) {
      ASSERT_TRUE(readable.has_value()) << c.read;
      EXPECT_EQ(*readable, json::to_json(stamp));
      continue;
    }
    ASSERT_FALSE(readable.has_value()) << c.read;
    EXPECT_EQ(readable.error().message, *c.refusal);
    // The unchecked writer still gives the seconds count, which the reader refuses.
    EXPECT_FALSE(json::from_json<Stamp>(json::to_json(stamp)).has_value());
  }
  // Here both at and until fall before year zero, with until at -0001-12-31T22:00:00Z. The refusal
  // names only at, the first in field order.
  const Stamp first_of_two{at("0000-01-01T00:30:00+01:00"), *Slug::try_from("casewarden"),
                           *AuditEventId::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8"),
                           at("0000-01-01T00:00:00+02:00")};
  EXPECT_EQ(json::to_readable_json(first_of_two).error().message,
            "a timestamp before the year 0000 (-0001-12-31T23:30:00Z), which has no RFC 3339 form");
  // Even the lower clamp bound has no RFC 3339 form, since it lies in the year -9999.
  EXPECT_EQ(Timestamp::from_unix_seconds(Timestamp::kMinUnixSeconds).has_rfc3339_form(), false);
}

}  // namespace
}  // namespace keelstone::contracts
