/*
 * Tests the record layer, where a struct names itself in kJsonName and lists its members in
 * json_fields() as a tuple of field descriptors (required, optional, nullable, defaulted,
 * defaulted_written), and to_json and from_json walk that tuple in order. Leaf types plug in
 * through json_read and json_write overloads that take an As<T> tag, and enumerations through a
 * json_words overload that spells every enumerator. The tests fix the exact compact and pretty
 * text, reading from both object and array form, and the exact refusal message with its line and
 * column.
 */
#include "keelstone/json/record.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "keelstone/json/json.hpp"

namespace keelstone::json {
namespace {

// The enumerators are spelled by these words in this order; a refusal for an unknown word lists
// them in the same order, as `red`, `dark_blue`, `green`.
enum class Color { kRed, kDarkBlue, kGreen };
constexpr std::array<std::string_view, 3> json_words(Color) {
  return {"red", "dark_blue", "green"};
}

enum class Single { kOnly };
// An enumeration with one word, whose refusal reads "expected `...`" rather than "expected one
// of".
constexpr std::array<std::string_view, 1> json_words(Single) { return {"xchacha20-poly1305"}; }

// A leaf type with its own text form and a custom refusal.
struct Even {
  int value;
  friend bool operator==(const Even&, const Even&) = default;
};
// Type refusals come from get_signed, described as "an even number", and are passed on unchanged;
// an odd value is refused through in.error, which appends the position of the value just read, so
// "even":3 fails at column 35 where the 3 starts.
Result<Even> json_read(Input& in, As<Even>) {
  auto v = in.get_signed("an even number");
  if (!v) return std::unexpected(std::move(v).error());
  if (*v % 2 != 0) return std::unexpected(in.error("odd number " + std::to_string(*v)));
  return Even{static_cast<int>(*v)};
}
// Written as a plain signed integer, so an Even reads back through the number path above.
void json_write(Sink& out, const Even& e) { out.signed_integer(e.value); }

// Its port is optional: left out when absent and absent when missing, so the array form ["n"]
// reads with no port.
struct Inner {
  std::string name;
  std::optional<std::uint16_t> port;
  static constexpr std::string_view kJsonName = "Inner";
  static constexpr auto json_fields() {
    return std::tuple{required("name", &Inner::name), optional("port", &Inner::port)};
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

// Covers every field kind: required, optional, nullable, defaulted, defaulted_written, and
// nested records, enums, bytes and maps.
struct Sample {
  std::uint16_t version;
  Color color;
  Even even;
  // Optional: left out when absent, and null also reads as absent.
  std::optional<std::string> note;
  // Nullable: written as null when absent rather than left out.
  std::optional<Inner> parent;
  std::vector<std::string> tags;
  std::vector<std::uint8_t> nonce;
  std::map<std::string, Inner> named;
  // Written even when empty, as "always":[], unlike the defaulted fields above it, which are left
  // out when empty.
  std::vector<Inner> always;
  static constexpr std::string_view kJsonName = "Sample";
  // The tuple order is the writing order and the position of each element in the array form, which
  // has nine elements here.
  static constexpr auto json_fields() {
    return std::tuple{required("version", &Sample::version),
                      required("color", &Sample::color),
                      required("even", &Sample::even),
                      optional("note", &Sample::note),
                      nullable("parent", &Sample::parent),
                      defaulted("tags", &Sample::tags),
                      defaulted("nonce", &Sample::nonce),
                      defaulted("named", &Sample::named),
                      defaulted_written("always", &Sample::always)};
  }
  friend bool operator==(const Sample&, const Sample&) = default;
};

// Every field is required and algo has a single word, so the tests below can fix exact enumeration
// refusals.
struct Strict {
  std::uint8_t a;
  std::string b;
  Single algo;
  static constexpr std::string_view kJsonName = "Strict";
  static constexpr auto json_fields() {
    return std::tuple{required("a", &Strict::a), required("b", &Strict::b),
                      required("algo", &Strict::algo)};
  }
};

// Every field but `always` holds a value, and note holds a quote, a newline and a non-ASCII
// character, so writing has to escape and reading has to unescape.
Sample full_sample() {
  return Sample{7,
                Color::kDarkBlue,
                Even{4},
                "é \"quoted\"\n",
                Inner{"up", 8080},
                {"x", "y"},
                {0, 255},
                {{"k", Inner{"v", std::nullopt}}},
                {}};
}

// Writing the value read back must give the same text again, so writing depends only on the value
// and reading loses nothing.
TEST(RecordTest, RoundTripsEveryFieldKindInBothStyles) {
  const Sample s = full_sample();
  for (Style style : {Style::kCompact, Style::kPretty}) {
    const std::string text = to_json(s, style);
    auto back = from_json<Sample>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, s);
    EXPECT_EQ(to_json(*back, style), text);
  }
}

// Here note is left out, parent is written as null, the empty tags, nonce and named are left out,
// and the empty always is written as [].
TEST(RecordTest, CompactFormLeavesOutAbsentAndEmptyFields) {
  const Sample s{1, Color::kRed, Even{0}, std::nullopt, std::nullopt, {}, {}, {}, {}};
  EXPECT_EQ(to_json(s), R"({"version":1,"color":"red","even":0,"parent":null,"always":[]})");
}

// Two spaces per level and ": " after each key; each array element goes on its own line, an empty
// array stays [], and the nested Inner leaves out its absent port.
TEST(RecordTest, PrettyFormIsTwoSpaceIndentedWithNoFinalNewline) {
  const Sample s{1,      Color::kRed, Even{2}, std::nullopt, Inner{"n", std::nullopt}, {},
                 {1, 2}, {},          {}};
  EXPECT_EQ(to_json(s, Style::kPretty),
            "{\n"
            "  \"version\": 1,\n"
            "  \"color\": \"red\",\n"
            "  \"even\": 2,\n"
            "  \"parent\": {\n"
            "    \"name\": \"n\"\n"
            "  },\n"
            "  \"nonce\": [\n"
            "    1,\n"
            "    2\n"
            "  ],\n"
            "  \"always\": []\n"
            "}");
}

// Keys come in any order, the undeclared "extra" is skipped with everything nested in it, null for
// note gives absent, and the missing defaulted fields are empty.
TEST(RecordTest, ReadsObjectFormWithDefaultsAndSkipsUndeclaredKeys) {
  auto s = from_json<Sample>(
      R"({"extra":{"deep":[1,{"x":null}]},"even":2,"color":"green","version":3,"parent":null,"note":null})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  EXPECT_EQ(*s, (Sample{3, Color::kGreen, Even{2}, std::nullopt, std::nullopt, {}, {}, {}, {}}));
}

// Array elements fill fields by position; fields after `even` are all non-required, so three
// elements are enough, while two are refused in the cases below.
TEST(RecordTest, ReadsArrayFormAndAllowsOnlyATrailingRunOfNonRequiredFieldsToBeLeftOff) {
  auto three = from_json<Sample>(R"([1,"red",2])");
  ASSERT_TRUE(three.has_value()) << three.error().message;
  EXPECT_EQ(three->version, 1);

  auto five = from_json<Sample>(R"([1,"red",2,null,{"name":"p"}])");
  ASSERT_TRUE(five.has_value()) << five.error().message;
  EXPECT_EQ(five->parent, (Inner{"p", std::nullopt}));

  auto inner = from_json<Inner>(R"(["n"])");
  ASSERT_TRUE(inner.has_value());
  EXPECT_EQ(inner->port, std::nullopt);
}

// The column is where the offending value starts, counted from 1 on each line; a missing field is
// reported at the object's opening brace.
TEST(RecordTest, RefusalsNameWhatWasExpectedAndWhere) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The duplicate key is reported at its value, column 47; an enumeration object must hold one key
  // whose value is null ("unit"); 1.0 is refused as floating point even though it is whole; in the
  // array form the count message always says 9 elements, even though shorter trailing runs are
  // accepted.
  const Case cases[] = {
      {R"({"color":"red","even":2})", "missing field `version` at line 1 column 1"},
      {R"({"version":1,"color":"red","even":2,"version":1})",
       "duplicate field `version` at line 1 column 47"},
      {R"({"version":1,"color":"Red","even":2})",
       "unknown variant `Red`, expected one of `red`, `dark_blue`, `green` at line 1 column 22"},
      {R"({"version":1,"color":{"red":1},"even":2})",
       "invalid type: integer `1`, expected unit at line 1 column 29"},
      {R"({"version":1,"color":{},"even":2})",
       "invalid length 0, expected map with a single key at line 1 column 22"},
      {R"({"version":1,"color":7,"even":2})",
       "invalid type: integer `7`, expected variant identifier at line 1 column 22"},
      {R"({"version":1,"color":"red","even":3})", "odd number 3 at line 1 column 35"},
      {R"({"version":1,"color":"red","even":2,"tags":null})",
       "invalid type: null, expected a sequence at line 1 column 44"},
      {R"({"version":1,"color":"red","even":2,"named":[]})",
       "invalid type: sequence, expected a map at line 1 column 45"},
      {R"({"version":70000,"color":"red","even":2})",
       "invalid value: integer `70000`, expected u16 at line 1 column 12"},
      {R"({"version":-1,"color":"red","even":2})",
       "invalid value: integer `-1`, expected u16 at line 1 column 12"},
      {R"({"version":1.0,"color":"red","even":2})",
       "invalid type: floating point `1.0`, expected u16 at line 1 column 12"},
      {R"({"version":"1","color":"red","even":2})",
       "invalid type: string \"1\", expected u16 at line 1 column 12"},
      {R"({"version":1,"color":"red","even":2,"nonce":[1,256]})",
       "invalid value: integer `256`, expected u8 at line 1 column 48"},
      {R"([1,"red"])",
       "invalid length 2, expected struct Sample with 9 elements at line 1 column 1"},
      {R"([1,"red",2,null,null,[],[],{},[],5])",
       "invalid length 10, expected struct Sample with 9 elements at line 1 column 1"},
      {R"([1,"red",2,null,null,null])",
       "invalid type: null, expected a sequence at line 1 column 22"},
      {R"("text")", "invalid type: string \"text\", expected struct Sample at line 1 column 1"},
      {R"(null)", "invalid type: null, expected struct Sample at line 1 column 1"},
      {"{\n  \"version\": 1,\n  \"color\": true\n}",
       "invalid type: boolean `true`, expected variant identifier at line 3 column 12"},
      {R"({"version":1,"color":"red","even":2,"named":{"a":{"name":"x"},"a":{"name":"y"}}})",
       "duplicate key `a` at line 1 column 67"},
  };
  // Each text must be refused with exactly its message, not just refused.
  for (const auto& c : cases) {
    auto r = from_json<Sample>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// Arrays of bytes written plainly are read straight from the text; every other spelling goes
// to the general reader. Both must give the same bytes, and the same refusals as any number.
TEST(RecordTest, ByteArraysReadTheSameWhicheverWayTheyAreWritten) {
  struct Row {
    const char* text;
    std::vector<std::uint8_t> bytes;
    const char* message;  // empty when the bytes are read
  };
  // Spaces, CR and tab between elements are accepted; -0 is refused as a value out of range, while
  // 1E0 and 1.0 are refused as floating point; anything after the closing bracket is refused at
  // its first character, column 5 in "[1] 2".
  const Row rows[] = {
      {"[]", {}, ""},
      {" [ ] ", {}, ""},
      {"[0,9,10,99,100,255]", {0, 9, 10, 99, 100, 255}, ""},
      {"[\n  7,\r\n\t8 ]", {7, 8}, ""},
      {"[1E0]", {}, "invalid type: floating point `1E0`, expected u8 at line 1 column 2"},
      {"[1,256]", {}, "invalid value: integer `256`, expected u8 at line 1 column 4"},
      {"[1000]", {}, "invalid value: integer `1000`, expected u8 at line 1 column 2"},
      {"[-1]", {}, "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"[-0]", {}, "invalid value: integer `-0`, expected u8 at line 1 column 2"},
      {"[1.0]", {}, "invalid type: floating point `1.0`, expected u8 at line 1 column 2"},
      {"[1,\"2\"]", {}, "invalid type: string \"2\", expected u8 at line 1 column 4"},
      {"[1,[2]]", {}, "invalid type: sequence, expected u8 at line 1 column 4"},
      {"[1,null]", {}, "invalid type: null, expected u8 at line 1 column 4"},
      {"[1] 2", {}, "trailing characters at line 1 column 5"},
      {"{}", {}, "invalid type: map, expected a sequence at line 1 column 1"},
  };
  for (const Row& row : rows) {
    const auto bytes = from_json<std::vector<std::uint8_t>>(row.text);
    if (std::string_view(row.message).empty()) {
      ASSERT_TRUE(bytes) << row.text << ": " << bytes.error().message;
      EXPECT_EQ(*bytes, row.bytes) << row.text;
    } else {
      ASSERT_FALSE(bytes) << row.text;
      EXPECT_EQ(bytes.error().message, row.message) << row.text;
    }
  }
  // Malformed numbers are refused whichever reader meets them.
  for (const char* text : {"[01]", "[1,]", "[1 2]", "[1,2", "[1e]"}) {
    EXPECT_FALSE(from_json<std::vector<std::uint8_t>>(text)) << text;
  }
}

TEST(RecordTest, EnumerationsReadFromAWordOrASingleKeyObject) {
  // The object form holds the word as its only key with a null value.
  auto a = from_json<Strict>(R"({"a":1,"b":"x","algo":{"xchacha20-poly1305":null}})");
  ASSERT_TRUE(a.has_value()) << a.error().message;
  // Words are matched case-sensitively, so the uppercase spelling is unknown.
  auto b = from_json<Strict>(R"({"a":1,"b":"x","algo":"XCHACHA20-POLY1305"})");
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message,
            "unknown variant `XCHACHA20-POLY1305`, expected `xchacha20-poly1305` at line 1 column "
            "23");
  // A second key makes the object length 2, which is refused.
  auto c = from_json<Strict>(R"({"a":1,"b":"x","algo":{"xchacha20-poly1305":null,"y":null}})");
  ASSERT_FALSE(c.has_value());
  EXPECT_THAT(c.error().message,
              testing::StartsWith("invalid length 2, expected map with a single key"));
}

TEST(RecordTest, KeysAndStringsAreMatchedAfterUnescaping) {
  auto r =
      from_json<Strict>(R"({"\u0061":1,"b":"\u00e9\ud83d\ude00","algo":"xchacha20-poly1305"})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(r->b, "é😀");
}

TEST(RecordTest, MalformedSkippedValuesAreStillRefused) {
  // The undeclared "z" is not converted but is still parsed, so a syntax fault inside it refuses
  // the whole record.
  for (const char* text : {R"({"a":1,"b":"x","algo":"xchacha20-poly1305","z":[1,,2]})",
                           R"({"a":1,"b":"x","algo":"xchacha20-poly1305","z":{"k" 1}})",
                           R"({"a":1,"b":"x","algo":"xchacha20-poly1305","z":tru})",
                           R"({"a":1,"b":"x","algo":"xchacha20-poly1305","z":01})"}) {
    EXPECT_FALSE(from_json<Strict>(text).has_value()) << text;
  }
}

// Only the syntax of a member nobody declared is checked: what its numbers and strings would
// convert to does not matter, so a number too large for any type or an escape naming half of a
// surrogate pair must not refuse the record around it.
TEST(RecordTest, SkipsUndeclaredMembersWhateverWellFormedJsonTheyHold) {
  // Inner declares no "note", so each value lands in an undeclared member.
  const char* const kValues[] = {
      "1e400",
      "-1e400",
      "1e-400",
      "18446744073709551616",
      "-9223372036854775809",
      "123456789012345678901234567890.5e-2",
      "-0",
      "0E+0",
      R"("\ud800")",
      R"("\udfaa\ud800")",
      R"("\ud83d\ude00 \u0000 \/\b\f\n\r\t\"\\")",
      R"({"\ud800":1e400})",
      R"([1e400,"\udead",{"k":[18446744073709551616]}])",
      "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]",
  };
  for (const char* value : kValues) {
    const std::string v(value);
    // The value is placed before the declared fields, between them, and nested inside an array and
    // object, so reading must resume correctly after skipping in each place.
    for (const std::string& text : {R"({"note":)" + v + R"(,"name":"n","port":8})",
                                    R"({"name":"n","note":)" + v + R"(,"port":8})",
                                    R"({"name":"n","port":8,"note":[{"deep":)" + v + "}]}"}) {
      auto r = from_json<Inner>(text);
      ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message;
      EXPECT_EQ(*r, (Inner{"n", 8})) << text;
    }
  }
}

// The same values under a declared field are converted, and refused where they do not fit.
TEST(RecordTest, DeclaredFieldsStillConvertWhatSkippedMembersOnlyCheck) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The same out-of-range number and lone surrogate as in the skipped cases are refused here
  // because port and name are declared.
  const Case cases[] = {
      {R"({"name":"n","port":1e400})",
       "invalid type: floating point `1e400`, expected u16 at line 1 column 20"},
      {R"({"name":"n","port":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u16 at line 1 column 20"},
      {R"({"name":"\ud800"})", "lone surrogate in hex escape at line 1 column 17"},
  };
  for (const auto& c : cases) {
    auto r = from_json<Inner>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
  }
}

// A key escaping half of a surrogate pair names no text, so no record declares it: its member is
// skipped. A map has to keep every key as text, and refuses it.
TEST(RecordTest, SkipsAMemberWhoseKeyNamesNoTextButAMapRefusesIt) {
  // Undeclared keys with a lone surrogate escape, one followed by more text and one nested inside
  // the value, are all skipped, and port stays absent.
  auto r = from_json<Inner>(R"({"\ud800":1e400,"name":"n","\udc00x":{"\ud800":[]}})");
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(*r, (Inner{"n", std::nullopt}));

  // A map must turn each key into a string, so the same escape refuses it.
  auto m = from_json<std::map<std::string, int>>(R"({"a":1,"\ud800":2})");
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message, "lone surrogate in hex escape at line 1 column 17");
}

// What breaks the grammar is refused wherever it stands, with what is wrong and where.
TEST(RecordTest, MalformedSkippedValuesAreRefusedWithWhatIsWrongAndWhere) {
  struct Case {
    const char* value;
    const char* message;
  };
  // Each value starts at column 9, after the eight characters of {"note":. For "01" column 10 is
  // the digit after the leading zero; for "1x" the number 1 is complete, so the x at column 10 is
  // refused as the wrong separator; for "tru" column 12 is the comma met where the word should go
  // on.
  const Case cases[] = {
      {"01", "invalid number at line 1 column 10"},
      {"-01", "invalid number at line 1 column 11"},
      {"1.", "invalid number at line 1 column 11"},
      {"-", "invalid number at line 1 column 10"},
      {"2.3e", "invalid number at line 1 column 13"},
      {"1.5e+", "invalid number at line 1 column 14"},
      {"1x", "expected `,` or `}` at line 1 column 10"},
      {"0x10", "expected `,` or `}` at line 1 column 10"},
      {R"("\x")", "invalid escape at line 1 column 11"},
      {R"("\u12")", "invalid escape at line 1 column 14"},
      {R"("\uD800\u")", "invalid escape at line 1 column 18"},
      {R"([1,2,"\q"])", "invalid escape at line 1 column 16"},
      {R"({"\x":1})", "invalid escape at line 1 column 12"},
      {"tru", "expected ident at line 1 column 12"},
  };
  for (const auto& c : cases) {
    // The value comes before the required "name", so the refusal must come from the skipped member
    // and not from a missing field.
    const std::string text = std::string(R"({"note":)") + c.value + R"(,"name":"n"})";
    auto r = from_json<Inner>(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().message, c.message) << text;
  }
}

// to_value builds a Value tree whose object is an ordered list of key and value pairs, held in
// declaration order, and the unsigned port is stored as std::uint64_t.
TEST(RecordTest, ToValueKeepsDeclarationOrderAndNumberKinds) {
  const Value v = to_value(Inner{"n", 80});
  ASSERT_TRUE(v.is<Value::Object>());
  const auto& obj = v.as<Value::Object>();
  ASSERT_EQ(obj.size(), 2u);
  EXPECT_EQ(obj[0].first, "name");
  EXPECT_EQ(obj[1].first, "port");
  EXPECT_TRUE(obj[1].second.is<std::uint64_t>());
}

}  // namespace
}  // namespace keelstone::json
