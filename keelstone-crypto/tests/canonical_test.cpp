#include "keelstone/crypto/canonical.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "keelstone/contracts/time.hpp"

namespace keelstone::crypto {
namespace {

using json::Value;

std::string text_of(const CoreResult<Bytes>& r) { return std::string(r->begin(), r->end()); }

struct Record {
  std::uint64_t b;
  std::vector<std::optional<bool>> a;
  static constexpr std::string_view kJsonName = "Record";
  static constexpr auto json_fields() {
    return std::tuple{json::required("b", &Record::b), json::required("a", &Record::a)};
  }
};

TEST(CanonicalTest, SortsKeysAndWritesCompactly) {
  auto bytes = to_canonical_bytes(Record{1, {true, std::nullopt}});
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(bytes), R"({"a":[true,null],"b":1})");
}

TEST(CanonicalTest, OrdersKeysByTheirUtf8Bytes) {
  const Value obj(Value::Object{{"z", Value(std::uint64_t{1})},
                                {"\u00e9", Value(std::uint64_t{2})},
                                {"ab", Value(std::uint64_t{3})},
                                {"Z", Value(std::uint64_t{4})},
                                {"a", Value(std::uint64_t{5})},
                                {"y", Value(std::uint64_t{6})}});
  auto bytes = canonical_bytes(obj);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(bytes), "{\"Z\":4,\"a\":5,\"ab\":3,\"y\":6,\"z\":1,\"\u00e9\":2}");
}

TEST(CanonicalTest, WritesIntegerExtremesAndEscapesAsJsonRequires) {
  const Value arr(Value::Array{Value(std::numeric_limits<std::uint64_t>::max()),
                               Value(std::numeric_limits<std::int64_t>::min()),
                               Value(std::string("\x0b\x7f\u2028/\"\\\n"))});
  auto bytes = canonical_bytes(arr);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(text_of(bytes),
            "[18446744073709551615,-9223372036854775808,\"\\u000b\x7f\u2028/\\\"\\\\\\n\"]");
}

TEST(CanonicalTest, ComposesOnlyTheFixedLatinPairs) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain ascii", "plain ascii"},
      {"e\u0301", "\u00e9"},
      {"e\u0301\u0301", "\u00e9\u0301"},  // a composed letter does not take a second mark
      {"c\u0327", "c\u0327"},             // cedilla never composes
      {"Y\u0308", "Y\u0308"},             // no capital Y with diaeresis
      {"y\u0308", "\u00ff"},
      {"Z\u030c z\u030c", "\u017d \u017e"},
      {"A\u030a a\u0304", "\u00c5 a\u0304"},  // macron never composes
      {"\u00e9", "\u00e9"},                   // precomposed stays as it is
      {"\u0301e", "\u0301e"},                 // a leading mark stays
      {"n\u0303o\u0302", "\u00f1\u00f4"},
      {"\u0435\u0301", "\u0435\u0301"},  // Cyrillic ie is not a Latin base
  };
  for (const auto& c : cases) EXPECT_EQ(compose_latin(c.in), c.out) << c.in;
}

// The whole composition table, one row per base letter, one column per mark (grave, acute,
// circumflex, tilde, diaeresis, ring above, caron); an empty cell leaves the pair as it is. The
// composed letters are written as characters, not code points, so a slip in the code's table
// (which would silently change every hash and signature over such a text) shows here.
TEST(CanonicalTest, ComposesExactlyTheCellsOfTheLatinTable) {
  constexpr std::string_view kMarks[7] = {"\u0300", "\u0301", "\u0302", "\u0303",
                                          "\u0308", "\u030a", "\u030c"};
  struct Row {
    char base;
    std::string_view cells[7];
  };
  constexpr Row kRows[] = {
      {'A', {"À", "Á", "Â", "Ã", "Ä", "Å", ""}}, {'E', {"È", "É", "Ê", "", "Ë", "", ""}},
      {'I', {"Ì", "Í", "Î", "", "Ï", "", ""}},   {'O', {"Ò", "Ó", "Ô", "Õ", "Ö", "", ""}},
      {'U', {"Ù", "Ú", "Û", "", "Ü", "", ""}},   {'N', {"", "", "", "Ñ", "", "", ""}},
      {'Y', {"", "Ý", "", "", "", "", ""}},      {'C', {"", "", "", "", "", "", "Č"}},
      {'S', {"", "", "", "", "", "", "Š"}},      {'Z', {"", "", "", "", "", "", "Ž"}},
      {'a', {"à", "á", "â", "ã", "ä", "å", ""}}, {'e', {"è", "é", "ê", "", "ë", "", ""}},
      {'i', {"ì", "í", "î", "", "ï", "", ""}},   {'o', {"ò", "ó", "ô", "õ", "ö", "", ""}},
      {'u', {"ù", "ú", "û", "", "ü", "", ""}},   {'n', {"", "", "", "ñ", "", "", ""}},
      {'y', {"", "ý", "", "", "ÿ", "", ""}},     {'c', {"", "", "", "", "", "", "č"}},
      {'s', {"", "", "", "", "", "", "š"}},      {'z', {"", "", "", "", "", "", "ž"}},
  };
  int composed = 0;
  for (const Row& row : kRows) {
    for (std::size_t m = 0; m < 7; ++m) {
      const std::string pair = std::string(1, row.base).append(kMarks[m]);
      const std::string expected = row.cells[m].empty() ? pair : std::string(row.cells[m]);
      composed += row.cells[m].empty() ? 0 : 1;
      EXPECT_EQ(compose_latin("<" + pair + ">"), "<" + expected + ">") << row.base << " mark " << m;
    }
  }
  EXPECT_EQ(composed, 57);
  // Letters outside the table take no mark: B, H, W, X and the like.
  for (char base : std::string_view("BHWXbhwx")) {
    for (std::string_view mark : kMarks) {
      const std::string pair = std::string(1, base).append(mark);
      EXPECT_EQ(compose_latin(pair), pair) << base;
    }
  }
}

TEST(CanonicalTest, RefusesFloatsWithTheirPath) {
  struct Case {
    Value value;
    std::string message;
  };
  const Case cases[] = {
      {Value(1.0),
       "canonical serialization failed: floating-point number at <root> cannot be canonicalised; "
       "use an integer or a decimal string in signed contracts"},
      {Value(Value::Object{
           {"x", Value(Value::Array{Value(std::uint64_t{1}), Value(nullptr), Value(2.5)})}}),
       "canonical serialization failed: floating-point number at x.2 cannot be canonicalised; "
       "use an integer or a decimal string in signed contracts"},
      // Members are walked in key order: "a" is reported before "b" whatever the insertion order.
      {Value(Value::Object{{"b", Value(1.0)}, {"a", Value(Value::Object{{"w", Value(2.0)}})}}),
       "canonical serialization failed: floating-point number at a.w cannot be canonicalised; "
       "use an integer or a decimal string in signed contracts"},
  };
  for (const auto& c : cases) {
    auto r = canonical_bytes(c.value);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// A record with a timestamp, as stored records hold them.
struct Dated {
  contracts::Timestamp at;
  static constexpr std::string_view kJsonName = "Dated";
  static constexpr auto json_fields() { return std::tuple{json::required("at", &Dated::at)}; }
};

// What cannot be stored must not be signed or hashed: an instant before the year 0000 is written
// as a seconds count that no reader takes back.
TEST(CanonicalTest, RefusesARecordHoldingAValueThatWouldNotReadBack) {
  const auto at = [](std::string_view text) { return *contracts::Timestamp::from_str(text); };
  auto year_zero = to_canonical_bytes(Dated{at("0000-01-01T00:00:00Z")});
  ASSERT_TRUE(year_zero.has_value());
  EXPECT_EQ(text_of(year_zero), R"({"at":"0000-01-01T00:00:00Z"})");
  const auto before = to_canonical_bytes(Dated{at("0000-01-01T00:30:00+01:00")});
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message(),
            "canonical serialization failed: the record holds a timestamp before the year 0000 "
            "(-0001-12-31T23:30:00Z), which has no RFC 3339 form");
}

TEST(CanonicalTest, RefusesKeysThatCollideAfterComposition) {
  const Value obj(
      Value::Object{{"e\u0301", Value(std::uint64_t{1})}, {"\u00e9", Value(std::uint64_t{2})}});
  auto r = canonical_bytes(obj);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "canonical serialization failed: duplicate object key \"\u00e9\" after Unicode "
            "normalisation");
}

TEST(CanonicalTest, FloatBelowAnObjectIsReportedBeforeItsDuplicateKeys) {
  const Value obj(Value::Object{{"e\u0301", Value(1.5)}, {"\u00e9", Value(std::uint64_t{2})}});
  auto r = canonical_bytes(obj);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("floating-point number at \u00e9"), std::string::npos)
      << r.error().message();
}

TEST(CanonicalTest, ComposedAndDecomposedTextsGiveTheSameBytes) {
  const Value a(Value::Object{{"n\u0303", Value(std::string("Jose\u0301"))}});
  const Value b(Value::Object{{"\u00f1", Value(std::string("Jos\u00e9"))}});
  EXPECT_EQ(canonical_bytes(a).value(), canonical_bytes(b).value());
}

struct Sealed {
  std::string label;
  std::vector<std::uint8_t> ciphertext;
  static constexpr std::string_view kJsonName = "Sealed";
  static constexpr auto json_fields() {
    return std::tuple{json::required("label", &Sealed::label),
                      json::required("ciphertext", &Sealed::ciphertext)};
  }
};

// A record's byte string is held as its bytes, not as a node per byte, and still gives exactly
// the bytes of the same numbers written out as an array; so does the canonical tree, written.
TEST(CanonicalTest, ByteStringsGiveTheBytesOfTheArrayOfTheirNumbers) {
  const Sealed sealed{"Jose\u0301", {0, 9, 10, 99, 100, 255, 7}};
  const Value tree = json::to_value(sealed);
  ASSERT_TRUE(tree.find("ciphertext")->is<Value::Bytes>());
  Value::Array numbers;
  for (const std::uint8_t b : sealed.ciphertext) numbers.emplace_back(std::uint64_t{b});
  const Value spelt(Value::Object{{"label", "Jose\u0301"}, {"ciphertext", Value(numbers)}});
  EXPECT_EQ(tree, spelt);

  const std::string expected = "{\"ciphertext\":[0,9,10,99,100,255,7],\"label\":\"Jos\u00e9\"}";
  EXPECT_EQ(text_of(to_canonical_bytes(sealed)), expected);
  EXPECT_EQ(text_of(canonical_bytes(spelt)), expected);
  std::vector<std::string> path;
  const auto canonical = canonicalize(tree, path);
  ASSERT_TRUE(canonical.has_value());
  std::string written;
  write_value(*canonical, written);
  EXPECT_EQ(written, expected);

  const Sealed empty{"", {}};
  EXPECT_EQ(text_of(to_canonical_bytes(empty)), R"({"ciphertext":[],"label":""})");
}

}  // namespace
}  // namespace keelstone::crypto
