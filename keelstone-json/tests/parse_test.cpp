#include "keelstone/json/input.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/json/json.hpp"

namespace keelstone::json {
namespace {

using casewarden::test_support::read_file;

const std::filesystem::path kCorpus =
    casewarden::test_support::vector_path("json-test-suite/test_parsing");

// The JSONTestSuite parsing corpus: y_ documents must be accepted, n_ documents refused, and
// nothing may crash or hang (i_ documents are left to the parser).
TEST(ParseTest, FollowsTheJsonTestSuiteCorpus) {
  ASSERT_TRUE(std::filesystem::is_directory(kCorpus)) << kCorpus;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    const std::string text = read_file(entry.path());
    const Status st = validate(text);
    ++seen;
    if (name.starts_with("y_")) {
      EXPECT_TRUE(st.has_value()) << name << ": " << st.error().message;
    } else if (name.starts_with("n_")) {
      EXPECT_FALSE(st.has_value()) << name << " was accepted";
      if (!st) {
        EXPECT_FALSE(st.error().message.empty()) << name;
      }
    }
  }
  EXPECT_GT(seen, 300);
}

// A record with one declared field, to carry corpus documents as the value of a member it does
// not declare.
struct Carrier {
  std::uint16_t a;
  static constexpr std::string_view kJsonName = "Carrier";
  static constexpr auto json_fields() { return std::tuple{required("a", &Carrier::a)}; }
};

// Undeclared members are skipped but still parsed: every y_ document is accepted there, before or
// after the declared member, and every n_ document refuses the whole record.
PaddedText padded(std::string_view text) { return PaddedText::copy_of(text); }

// A text read into a buffer that held more before (a file that shrank while it was read) must
// parse as the text alone: what lay past its end is room now, not more document. Checked on
// every corpus document and on roots that end right at the room.
TEST(ParseTest, ParsingInPlaceSeesNothingPastTheText) {
  const auto skip_root = [](Input& root) { return root.skip(); };
  std::vector<std::string> texts = {"123", "-0.5e3", "7 ", "\"x\"", "true", "nul", "[1,2", ""};
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    texts.push_back(read_file(entry.path()));
  }
  for (const std::string& text : texts) {
    PaddedText shrunk = padded(text + "99] ,\"x\"}");
    shrunk.resize(text.size());
    EXPECT_EQ(parse(shrunk, skip_root), parse(text, skip_root)) << text;
  }
  PaddedText number = padded("2556");
  number.resize(3);
  EXPECT_EQ(from_json<std::uint64_t>(number), 255U);
  EXPECT_EQ(from_json<std::uint64_t>(padded("25 5")), from_json<std::uint64_t>("25 5"));
}

// Small texts live in the allocator's memory and large ones in anonymous memory of their own: a
// small text that grows moves into the latter, and a large one keeps its bytes through shrinking
// and growing again.
TEST(ParseTest, PaddedTextKeepsItsBytesAndZeroesTheRoomAfterThemOnEveryResize) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::string large(3 * kMiB + 5, '\0');
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  struct Case {
    std::string text;
    std::vector<std::size_t> resizes;
  };
  const Case cases[] = {
      {"abcdef", {3, 1000, 5 * kMiB, 2}},
      {large, {large.size() - 1, 10, 9 * kMiB, 4 * kMiB, 0}},
  };
  const std::string zeros(PaddedText::kPadding, '\0');
  for (const Case& c : cases) {
    PaddedText text = padded(c.text);
    const auto room = [&] {
      return std::string_view(text.data() + text.size(), PaddedText::kPadding);
    };
    EXPECT_TRUE(text == c.text);
    EXPECT_EQ(room(), zeros);
    std::size_t kept = c.text.size();  // the bytes that still hold the text
    for (const std::size_t size : c.resizes) {
      text.resize(size);
      kept = std::min(kept, size);
      ASSERT_EQ(text.size(), size);
      EXPECT_EQ(text.view().substr(0, kept), std::string_view(c.text).substr(0, kept)) << size;
      EXPECT_EQ(room(), zeros) << size;
      // Every byte up to the new size is there to be written.
      std::fill_n(text.data() + kept, size - kept, 'z');
    }
  }
  EXPECT_EQ(PaddedText().view(), "");
}

TEST(ParseTest, RecordsSkipEveryValidCorpusDocumentAndRefuseEveryInvalidOne) {
  ASSERT_TRUE(std::filesystem::is_directory(kCorpus)) << kCorpus;
  int seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    const bool valid = name.starts_with("y_");
    if (!valid && !name.starts_with("n_")) continue;
    const std::string text = read_file(entry.path());
    for (const std::string& doc :
         {"{\"x\":" + text + ",\"a\":7}", "{\"a\":7,\"x\":" + text + "}"}) {
      ++seen;
      const Result<Carrier> read = from_json<Carrier>(doc);
      if (valid) {
        ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message;
        EXPECT_EQ(read->a, 7) << name;
      } else {
        EXPECT_FALSE(read.has_value()) << name << " was accepted inside a record";
      }
    }
  }
  EXPECT_GT(seen, 500);
}

// The documents the corpus leaves to each parser, carried the same way. A skipped member is
// checked for its syntax only, so numbers of any size and escapes of unpaired surrogates are
// accepted there. What is refused is refused for the whole document: text that is not UTF-8
// (the UTF-16 ones included), a byte order mark (no JSON whitespace) and nesting deeper than the
// reader follows.
TEST(ParseTest, RecordsSkipTheCorpusDocumentsLeftToTheParserByTheirSyntaxOnly) {
  const std::set<std::string> kRefused = {
      // not UTF-8
      "i_string_UTF-16LE_with_BOM.json",
      "i_string_UTF-8_invalid_sequence.json",
      "i_string_UTF8_surrogate_U+D800.json",
      "i_string_invalid_utf-8.json",
      "i_string_iso_latin_1.json",
      "i_string_lone_utf8_continuation_byte.json",
      "i_string_not_in_unicode_range.json",
      "i_string_overlong_sequence_2_bytes.json",
      "i_string_overlong_sequence_6_bytes.json",
      "i_string_overlong_sequence_6_bytes_null.json",
      "i_string_truncated-utf-8.json",
      "i_string_utf16BE_no_BOM.json",
      "i_string_utf16LE_no_BOM.json",
      // a byte order mark before the value
      "i_structure_UTF-8_BOM_empty_object.json",
      // 500 levels of arrays
      "i_structure_500_nested_arrays.json",
  };
  ASSERT_TRUE(std::filesystem::is_directory(kCorpus)) << kCorpus;
  std::set<std::string> refused_seen;
  int accepted = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kCorpus)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("i_")) continue;
    const std::string text = read_file(entry.path());
    for (const std::string& doc :
         {"{\"x\":" + text + ",\"a\":7}", "{\"a\":7,\"x\":" + text + "}"}) {
      const Result<Carrier> read = from_json<Carrier>(doc);
      if (kRefused.contains(name)) {
        ASSERT_FALSE(read.has_value()) << name << " was accepted inside a record";
        EXPECT_FALSE(read.error().message.empty()) << name;
        refused_seen.insert(name);
      } else {
        ASSERT_TRUE(read.has_value()) << name << ": " << read.error().message;
        EXPECT_EQ(read->a, 7) << name;
        ++accepted;
      }
    }
  }
  EXPECT_EQ(refused_seen, kRefused);
  EXPECT_GE(accepted, 2 * 20);
}

TEST(ParseTest, SyntaxErrorsCarryTheParserDescription) {
  const Status st = validate("[1,2");
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().message.empty());
  EXPECT_FALSE(validate("").has_value());
  EXPECT_FALSE(validate("[1] [2]").has_value());
  EXPECT_TRUE(validate(" \n[1]\n ").has_value());
}

}  // namespace
}  // namespace keelstone::json

namespace keelstone::json {
namespace {

TEST(ParseTest, RefusesAnythingAfterTheDocument) {
  for (const char* text : {"{} x", "[1] 2", "{\"a\":1}}", "[1]]", "{} {}"}) {
    const Status st = validate(text);
    EXPECT_FALSE(st.has_value()) << text;
  }
}

}  // namespace
}  // namespace keelstone::json

namespace keelstone::json {
namespace {

TEST(ParseTest, RefusesNestingDeeperThanTheLimitWithoutExhaustingTheStack) {
  const std::string shallow = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(validate(shallow).has_value());
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  const Status st = validate(deep);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message, "recursion limit exceeded at line 1 column 129");
}

}  // namespace
}  // namespace keelstone::json

namespace keelstone::json {
namespace {

TEST(ParseTest, SaysWhereADocumentEndsEarlyOrGoesOnTooLong) {
  struct Case {
    const char* text;
    const char* message;
  };
  const Case cases[] = {
      {"{} x", "trailing characters at line 1 column 4"},
      {"[1] 2", "trailing characters at line 1 column 5"},
      {"[1]]", "trailing characters at line 1 column 4"},
      {"{} {}", "trailing characters at line 1 column 4"},
      {"[1,2", "EOF while parsing a list at line 1 column 5"},
      {"{\"a\":", "EOF while parsing an object at line 1 column 6"},
      {"[\"a\\\"", "EOF while parsing a string at line 1 column 6"},
      {"\n\n  [1,\n  \"\xc3\"]", "The input is not valid UTF-8 at line 4 column 4"},
  };
  for (const auto& c : cases) {
    const Status st = validate(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().message, c.message) << c.text;
  }
}

}  // namespace
}  // namespace keelstone::json

namespace keelstone::json {
namespace {

// A record of the usual kind, for faults met while a record is being read rather than skipped.
struct Pair {
  bool a;
  std::optional<std::vector<std::uint8_t>> b;
  static constexpr std::string_view kJsonName = "Pair";
  static constexpr auto json_fields() {
    return std::tuple{required("a", &Pair::a), optional("b", &Pair::b)};
  }
};

// Each syntax fault has its own short message at the offending byte (at the end of the text
// when it ends too early), whether the document is read as a record, only checked, or read in
// part before the fault: the first fault comes before what the reader would have refused next.
TEST(ParseTest, NamesEachSyntaxFaultWhereItLies) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"not json", "expected ident at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 4"},
      {"tree", "expected ident at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 1"},
      {"  \n ", "EOF while parsing a value at line 2 column 2"},
      {R"({"a": tru})", "expected ident at line 1 column 10"},
      {R"({"a": fals, "b": []})", "expected ident at line 1 column 11"},
      {R"({"a": true, "b": [1, nul]})", "expected ident at line 1 column 25"},
      {R"({"a":true,})", "trailing comma at line 1 column 11"},
      {R"({"a": true, "b": [1,]})", "trailing comma at line 1 column 21"},
      {"{\"a\": true,\n  \"b\": [1, 2],\n}", "trailing comma at line 3 column 1"},
      {R"({"a" true})", "expected `:` at line 1 column 6"},
      {R"({"a": true "b": null})", "expected `,` or `}` at line 1 column 12"},
      {R"({"a": true, "b": [1 2]})", "expected `,` or `]` at line 1 column 21"},
      {R"({"a": true, "b": [1, x]})", "expected value at line 1 column 22"},
      {R"({"a": truex})", "expected `,` or `}` at line 1 column 11"},
      {R"({a: true})", "key must be a string at line 1 column 2"},
      {R"({"a": true, "b": [01]})", "invalid number at line 1 column 20"},
      {R"({"a": true, "b": [1.]})", "invalid number at line 1 column 21"},
      {R"({"a": true, "c": "\x"})", "invalid escape at line 1 column 20"},
      {"{\"a\": true, \"c\": \"\t\"}",
       "control character (\\u0000-\\u001F) found while parsing a "
       "string at line 1 column 19"},
      {R"({"a": true, "b": [1, 2)", "EOF while parsing a list at line 1 column 23"},
      {R"({"a": true)", "EOF while parsing an object at line 1 column 11"},
      {R"({"a": true} x)", "trailing characters at line 1 column 13"},
      // A fault after a refusal does not hide the refusal.
      {R"({"a": 7, "b": [1,]})",
       "invalid type: integer `7`, expected a boolean at line 1 column 7"},
      // A fault before text that is not UTF-8 comes first; one after it does not.
      {"{\"a\": tru, \"c\": \"\xff\"}", "expected ident at line 1 column 10"},
      {"{\"c\": \"\xff\", \"a\": tru}", "The input is not valid UTF-8 at line 1 column 8"},
  };
  for (const auto& c : cases) {
    const Result<Pair> read = from_json<Pair>(c.text);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().message, c.message) << c.text;
  }
  // Checking the syntax alone finds the same faults, and so does skipping a member.
  std::vector<Case> checked;
  for (const auto& c : cases) {
    if (!c.message.starts_with("invalid type")) {
      checked.push_back(c);
    }
  }
  checked.push_back({R"({"a":1,})", "trailing comma at line 1 column 8"});
  checked.push_back({"[1,\n  2\n  3]", "expected `,` or `]` at line 3 column 3"});
  for (const auto& c : checked) {
    const Status st = validate(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_EQ(st.error().message, c.message) << c.text;
  }
  const Result<Carrier> skipped = from_json<Carrier>(R"({"a": 1, "x": {"y": [tru]}})");
  ASSERT_FALSE(skipped.has_value());
  EXPECT_EQ(skipped.error().message, "expected ident at line 1 column 25");
}

}  // namespace
}  // namespace keelstone::json
