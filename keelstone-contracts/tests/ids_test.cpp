/*
 * Tests the typed UUID identifiers. Covered are random creation with new_id, parsing of the four
 * standard text forms, and refusals that name the faulty character and its position. Also covered
 * are the truncated short and debug forms, byte-wise ordering and hashing, and JSON reading and
 * writing, both as values and as object keys. One fixed identifier, given once as canonical text
 * and once as its sixteen bytes, anchors the parse and format checks. CaseIdTag shows that a new
 * identifier type needs only a tag with a kName, which the debug form prints.
 */
#include "keelstone/contracts/ids.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include "keelstone/json/json.hpp"

namespace keelstone::contracts {
namespace {

using namespace std::string_view_literals;

// This is the canonical form: 36 lowercase characters with hyphens after the 8th, 12th, 16th and
// 20th digits. kBytes holds the same value, so each accepted parse must yield kBytes and each
// print must yield this text.
constexpr std::string_view kText = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
constexpr UuidBytes kBytes = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                              0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The case-level identifiers of the engine are made the same way.
struct CaseIdTag {
  // debug_form uses this name as its prefix, giving CaseId(6ba7b810…) below.
  static constexpr std::string_view kName = "CaseId";
};
using CaseId = TypedId<CaseIdTag>;

// Each tag makes a separate type, so identifiers of different kinds can neither convert to one
// another implicitly nor be constructed from one another. Without a default constructor, an
// identifier cannot be left in an unset state.
static_assert(!std::is_convertible_v<EnvelopeId, KeyId>);
static_assert(!std::is_constructible_v<KeyId, EnvelopeId>);
static_assert(!std::is_default_constructible_v<TenantId>);
// The size check pins each identifier to the bare sixteen UUID bytes, leaving no room for a tag or
// other stored field.
static_assert(sizeof(Pseudonym) == 16);

// Only lowercase hex digits pass, so any uppercase output fails the checks that use this helper.
bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The version is the high nibble of byte 6. The variant is the top two bits of byte 8, which must
// be binary 10. In text, the version digit lands at index 14, just after the second hyphen.
// Sixty-four distinct entries in the set show that successive calls do not repeat; the set itself
// relies on operator<.
TEST(TypedIdTest, NewIdIsARandomVersion4Uuid) {
  std::set<TenantId> seen;
  for (int i = 0; i < 64; ++i) {
    const TenantId id = TenantId::new_id();
    EXPECT_EQ(id.bytes()[6] >> 4, 4) << id;       // version 4
    EXPECT_EQ(id.bytes()[8] & 0xC0, 0x80) << id;  // RFC 9562 variant
    const std::string text = id.to_string();
    ASSERT_EQ(text.size(), 36U);
    for (std::size_t p = 0; p < text.size(); ++p) {
      if (p == 8 || p == 13 || p == 18 || p == 23) {
        EXPECT_EQ(text[p], '-') << text;
      } else {
        EXPECT_TRUE(is_lower_hex(text[p])) << text;
      }
    }
    EXPECT_EQ(text[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64U);
}

// Four lengths are accepted: 32 (bare digits), 36 (hyphenated), 38 (hyphenated in braces) and 45
// (hyphenated after urn:uuid:). Hex digits may mix cases. For each form, bytes() must equal kBytes
// and to_string must give the lowercase kText.
TEST(TypedIdTest, ParsesEveryStandardTextForm) {
  constexpr std::string_view kForms[] = {
      "6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
      "6ba7B810-9DaD-11d1-80B4-00c04fD430C8",
      "6ba7b8109dad11d180b400c04fd430c8",
      "6BA7B8109DAD11D180B400C04FD430C8",
      "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}",
      "{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}",
      "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
      "urn:uuid:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
  };
  for (std::string_view form : kForms) {
    auto id = KeyId::parse(form);
    ASSERT_TRUE(id.has_value()) << form << ": " << id.error();
    EXPECT_EQ(id->bytes(), kBytes) << form;
    EXPECT_EQ(id->to_string(), kText) << form;
  }
}

// Length is checked first and counted in characters, with a malformed byte counting as one. So the
// trailing é and the lone 0xFF both make 36-character inputs, which reach the digit check rather
// than failing on length. Positions are 1-based and the scan stops at the first fault: in the
// braced row, the x at 37 is reported rather than the ) at 38. Length picks the form, so 32
// characters containing a hyphen fail as bare digits. Braces around bare digits give 34, a length
// no form has. The urn prefix must be lowercase.
TEST(TypedIdTest, ParseRefusalsSayWhatAndWhere) {
  struct Case {
    std::string_view text;
    std::string_view message;
  };
  constexpr Case kCases[] = {
      {""sv, "invalid UUID length: expected 32, 36, 38 or 45 characters, got 0"},
      {"6ba7b"sv, "invalid UUID length: expected 32, 36, 38 or 45 characters, got 5"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c8a"sv,
       "invalid UUID length: expected 32, 36, 38 or 45 characters, got 37"},
      {" 6ba7b810-9dad-11d1-80b4-00c04fd430c8"sv,
       "invalid UUID length: expected 32, 36, 38 or 45 characters, got 37"},
      {"6bg7b810-9dad-11d1-80b4-00c04fd430c8"sv,
       R"(invalid character "g" at position 3 of UUID: expected a hex digit)"},
      {"6ba7b8109-dad-11d1-80b4-00c04fd430c8"sv,
       R"(invalid character "9" at position 9 of UUID: expected "-")"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd43-c8"sv,
       R"(invalid character "-" at position 34 of UUID: expected a hex digit)"},
      {"6ba7b810-dad11d180b400c04fd430c8"sv,
       R"(invalid character "-" at position 9 of UUID: expected a hex digit)"},
      {"(6ba7b810-9dad-11d1-80b4-00c04fd430c8)"sv,
       R"(invalid character "(" at position 1 of UUID: expected "{")"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430c8)"sv,
       R"x(invalid character ")" at position 38 of UUID: expected "}")x"},
      {"{6ba7b810-9dad-11d1-80b4-00c04fd430cx)"sv,
       R"(invalid character "x" at position 37 of UUID: expected a hex digit)"},
      {"{6ba7b8109dad11d180b400c04fd430c8}"sv,
       "invalid UUID length: expected 32, 36, 38 or 45 characters, got 34"},
      {"URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8"sv,
       R"(invalid UUID prefix: expected "urn:uuid:", found "URN:UUID:")"},
      {"urn:uuíd:6ba7b810-9dad-11d1-80b4-00c04fd430c8"sv,
       R"(invalid UUID prefix: expected "urn:uuid:", found "urn:uuíd:")"},
      {"urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430cz"sv,
       R"(invalid character "z" at position 45 of UUID: expected a hex digit)"},
      // Positions count characters: the "é" is the 36th character and its 36th-37th byte.
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cé"sv,
       R"(invalid character "é" at position 36 of UUID: expected a hex digit)"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c\xff"sv,
       R"(invalid character "\x{ff}" at position 36 of UUID: expected a hex digit)"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c\n"sv,
       R"(invalid character "\n" at position 36 of UUID: expected a hex digit)"},
  };
  for (const Case& c : kCases) {
    auto id = TenantId::parse(c.text);
    ASSERT_FALSE(id.has_value()) << c.text;
    // PrintToString escapes the input, so rows holding controls or malformed bytes still print
    // readably on failure.
    EXPECT_EQ(id.error(), c.message) << testing::PrintToString(c.text);
  }
}

// The short and redacted forms keep the first 8 hex digits, lowercased, followed by U+2026.
// debug_form puts the tag's kName in front and wraps the short form in parentheses.
TEST(TypedIdTest, ShortFormsAreEightLowerCaseDigitsAndAnEllipsis) {
  const auto upper = CaseId::parse("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}");
  ASSERT_TRUE(upper.has_value());
  EXPECT_EQ(upper->redacted(), "6ba7b810\u2026");
  EXPECT_EQ(upper->short_form(), "6ba7b810\u2026");
  EXPECT_EQ(upper->debug_form(), "CaseId(6ba7b810\u2026)");
  EXPECT_EQ(DecisionId::from_bytes(kBytes).debug_form(), "DecisionId(6ba7b810\u2026)");

  // Identifiers that share their first eight digits share their short forms.
  UuidBytes other = kBytes;
  // Flipping only the last byte leaves the first four bytes, and so the eight printed digits,
  // unchanged. Short forms are therefore for display and do not tell identifiers apart.
  other[15] ^= 0xFF;
  EXPECT_EQ(CaseId::from_bytes(other).debug_form(), upper->debug_form());

  for (int i = 0; i < 16; ++i) {
    const std::string r = IdentityId::new_id().redacted();
    ASSERT_EQ(r.size(), 11U);  // 8 digits and the three bytes of U+2026
    EXPECT_TRUE(std::all_of(r.begin(), r.begin() + 8, is_lower_hex)) << r;
    EXPECT_EQ(r.substr(8), "\u2026");
  }
}

// Comparison is lexicographic over bytes read as unsigned, so 0xFF sorts after 0x01; a signed char
// comparison would invert that. When the first bytes tie, a difference in the last byte decides.
TEST(TypedIdTest, OrdersAndComparesByTheSixteenBytes) {
  UuidBytes low{};
  UuidBytes mid{};
  mid[0] = 0x01;
  UuidBytes high{};
  high[0] = 0xFF;
  UuidBytes high_tail = high;
  high_tail[15] = 0x01;

  EXPECT_LT(ObjectId::from_bytes(low), ObjectId::from_bytes(mid));
  EXPECT_LT(ObjectId::from_bytes(mid), ObjectId::from_bytes(high));  // unsigned bytes
  EXPECT_LT(ObjectId::from_bytes(high), ObjectId::from_bytes(high_tail));
  EXPECT_EQ(ObjectId::from_bytes(kBytes), *ObjectId::parse(kText));
  EXPECT_NE(ObjectId::from_bytes(kBytes), ObjectId::from_bytes(low));

  // The map is filled out of order, yet iteration must yield 1, 2, 3, which shows std::map follows
  // the same byte order.
  std::map<ObjectId, int> by_id{{ObjectId::from_bytes(high), 3},
                                {ObjectId::from_bytes(low), 1},
                                {ObjectId::from_bytes(mid), 2}};
  int expected = 1;
  for (const auto& [id, n] : by_id) EXPECT_EQ(n, expected++) << id;

  // This compiles only because ObjectId has a std::hash. Equal bytes find the stored entry; other
  // bytes do not.
  std::unordered_set<ObjectId> hashed{ObjectId::from_bytes(low), ObjectId::from_bytes(high)};
  EXPECT_TRUE(hashed.contains(ObjectId::from_bytes(high)));
  EXPECT_FALSE(hashed.contains(ObjectId::from_bytes(mid)));
}

// Writing gives the canonical quoted text. Reading accepts any parse form, here the braced
// uppercase one, and writing the result again gives the canonical form.
TEST(TypedIdJsonTest, WritesTheHyphenatedLowerCaseForm) {
  EXPECT_EQ(json::to_json(PolicyId::from_bytes(kBytes)),
            "\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"");

  const auto read = json::from_json<PolicyId>(R"("{6BA7B810-9DAD-11D1-80B4-00C04FD430C8}")");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(json::to_json(*read), "\"6ba7b810-9dad-11d1-80b4-00c04fd430c8\"");
}

// A parse refusal becomes the JSON error message with the location of the string appended. The
// location is column 1 for a string at the start, and column 3 when two spaces precede it. Values
// that are not strings, such as a number or null, are refused as well.
TEST(TypedIdJsonTest, RefusesTextThatIsNotAUuid) {
  struct Case {
    std::string_view json;
    std::string_view message;
  };
  constexpr Case kCases[] = {
      {R"("6ba7b810")",
       "invalid UUID length: expected 32, 36, 38 or 45 characters, got 8 at line 1 column 1"},
      {R"(  "6ba7b810-9dad-11d1-80b4-00c04fd430cg")",
       R"(invalid character "g" at position 36 of UUID: expected a hex digit at line 1 column 3)"},
  };
  for (const Case& c : kCases) {
    const auto read = json::from_json<PolicyId>(c.json);
    ASSERT_FALSE(read.has_value()) << c.json;
    EXPECT_EQ(read.error().message, c.message);
  }
  EXPECT_FALSE(json::from_json<PolicyId>("42").has_value());
  EXPECT_FALSE(json::from_json<PolicyId>("null").has_value());
}

// As a map key, the identifier is written in canonical form and read from any parse form. For the
// bad key, the reported column 11 falls on the value 7, not on the key's opening quote at column
// 2.
TEST(TypedIdJsonTest, ServesAsMapKey) {
  const std::map<NodeId, int> nodes{{NodeId::from_bytes(kBytes), 7}};
  EXPECT_EQ(json::to_json(nodes), R"({"6ba7b810-9dad-11d1-80b4-00c04fd430c8":7})");

  const auto read =
      json::from_json<std::map<NodeId, int>>(R"({"6BA7B8109DAD11D180B400C04FD430C8":7})");
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, nodes);

  const auto bad = json::from_json<std::map<NodeId, int>>(R"({"node-1":7})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message,
            "invalid UUID length: expected 32, 36, 38 or 45 characters, got 6 at line 1 column 11");
}

}  // namespace
}  // namespace keelstone::contracts
