/*
 * Tests the names derived from an enumeration's declared words. json_word returns the word and
 * cli_word turns '_' into '-'. display_name capitalises each part split on '_' or '-' and joins
 * the parts, unless a display_names list is declared. Also checks that these names are constant
 * expressions, that types without words are not Enumerations, that JSON uses the word, and how
 * optionals and test output print.
 */
#include "keelstone/json/enumeration.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::json {
namespace enumeration_test {

// Words with every shape a name is derived from: one part, several parts, digits, and '-'.
enum class Shade { kRed, kDarkBlue, kXYZ, kAes256Gcm, kXChaCha20Poly1305 };
// Lists the words in enumerator order, with index i naming the i-th enumerator, as the first test
// checks against enum_values.
constexpr std::array<std::string_view, 5> json_words(Shade) {
  return {"red", "dark_blue", "x_y_z", "aes256_gcm", "xchacha20-poly1305"};
}

// Names that do not follow from the words, declared beside them.
enum class Cipher { kAesGcm, kXChaCha };
// The declared display_names hold one name per word, in the same order.
constexpr std::array<std::string_view, 2> json_words(Cipher) { return {"aes_gcm", "xchacha"}; }
constexpr std::array<std::string_view, 2> display_names(Cipher) { return {"AESGCM", "XChaCha"}; }

using json::PrintTo;

}  // namespace enumeration_test

namespace {

using casewarden::test_support::in_quotes;
using enumeration_test::Cipher;
using enumeration_test::Shade;

// The texts are constants: usable where the compiler needs a value.
static_assert(json_word(Shade::kDarkBlue) == "dark_blue");
static_assert(display_name(Shade::kDarkBlue) == "DarkBlue");
static_assert(cli_word(Shade::kDarkBlue) == "dark-blue");
static_assert(enum_values<Cipher>() == std::array{Cipher::kAesGcm, Cipher::kXChaCha});
static_assert(!Enumeration<int>);
static_assert(!Enumeration<Style>);  // an enumeration without words

TEST(EnumerationTest, DerivesNamesAndCommandLineWordsFromTheWords) {
  struct Case {
    Shade value;
    std::string_view word;
    std::string_view name;
    std::string_view cli;
  };
  const Case cases[] = {
      {Shade::kRed, "red", "Red", "red"},
      {Shade::kDarkBlue, "dark_blue", "DarkBlue", "dark-blue"},
      {Shade::kXYZ, "x_y_z", "XYZ", "x-y-z"},
      {Shade::kAes256Gcm, "aes256_gcm", "Aes256Gcm", "aes256-gcm"},
      {Shade::kXChaCha20Poly1305, "xchacha20-poly1305", "Xchacha20Poly1305", "xchacha20-poly1305"},
  };
  // enum_values must list every enumerator in declaration order, matching the table row by row.
  const auto values = enum_values<Shade>();
  ASSERT_EQ(values.size(), std::size(cases));
  for (std::size_t i = 0; i < values.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.word);
    EXPECT_EQ(values[i], c.value);
    EXPECT_EQ(json_word(c.value), c.word);
    EXPECT_EQ(display_name(c.value), c.name);
    EXPECT_EQ(cli_word(c.value), c.cli);
    // to_json writes the word in quotes, never the display name.
    EXPECT_EQ(to_json(c.value), in_quotes(c.word));
  }
}

TEST(EnumerationTest, DeclaredNamesTakeThePlaceOfDerivedOnes) {
  EXPECT_EQ(display_name(Cipher::kAesGcm), "AESGCM");
  EXPECT_EQ(display_name(Cipher::kXChaCha), "XChaCha");
  // The words, and what is derived from them, stay as they are.
  EXPECT_EQ(json_word(Cipher::kAesGcm), "aes_gcm");
  EXPECT_EQ(cli_word(Cipher::kAesGcm), "aes-gcm");
  EXPECT_EQ(to_json(Cipher::kXChaCha), "\"xchacha\"");
  // Reading accepts only the words, so a declared display name is refused.
  EXPECT_FALSE(from_json<Cipher>("\"AESGCM\"").has_value());
}

TEST(EnumerationTest, OptionalValuesPrintAsNoneOrSomeWithTheName) {
  EXPECT_EQ(display_optional<Shade>(std::nullopt), "None");
  EXPECT_EQ(display_optional<Shade>(Shade::kDarkBlue), "Some(DarkBlue)");
  // The optional's type is deduced here, and the declared display name still takes the place of
  // the derived one.
  EXPECT_EQ(display_optional(std::optional{Cipher::kAesGcm}), "Some(AESGCM)");
}

TEST(EnumerationTest, TestOutputShowsTheDisplayName) {
  EXPECT_EQ(::testing::PrintToString(Shade::kXChaCha20Poly1305), "Xchacha20Poly1305");
  EXPECT_EQ(::testing::PrintToString(Cipher::kAesGcm), "AESGCM");
  // Optionals print in gtest's own form, with the value in parentheses and its display name
  // inside.
  EXPECT_EQ(::testing::PrintToString(std::optional{Shade::kRed}), "(Red)");
}

}  // namespace
}  // namespace keelstone::json
