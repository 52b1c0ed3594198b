/*
 * Tests the writers: write_escaped_string quoting, ByteWriter building text from begin, key, value
 * and end calls in compact or pretty style, and TreeWriter building a Value from the same calls
 * that ByteWriter can replay.
 */
#include "keelstone/json/sink.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace keelstone::json {
namespace {

TEST(WriterTest, EscapesOnlyWhatJsonRequires) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The explicit length of 3 keeps the embedded NUL byte in the input string.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x00\x0b\x1f", 3), "\"\\u0000\\u000b\\u001f\""},
      {"/\x7f\u2028é", "\"/\x7f\u2028é\""},
  };
  for (const auto& c : cases) {
    std::string out;
    write_escaped_string(c.in, out);
    EXPECT_EQ(out, c.out);
  }
}

TEST(WriterTest, WritesIntegerExtremesInFull) {
  ByteWriter w(Style::kCompact);
  w.begin_array();
  w.unsigned_integer(std::numeric_limits<std::uint64_t>::max());
  w.signed_integer(std::numeric_limits<std::int64_t>::min());
  w.end_array();
  EXPECT_EQ(w.str(), "[18446744073709551615,-9223372036854775808]");
}

// Empty containers stay as {} and [] on one line; bytes are written as an array of numbers, one
// per line.
TEST(WriterTest, PrettyNestsContainersAndKeepsEmptyOnesOnOneLine) {
  ByteWriter w(Style::kPretty);
  w.begin_object();
  w.key("a");
  w.begin_array();
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  const std::uint8_t bytes[] = {9};
  w.bytes(bytes, 1);
  w.end_array();
  w.key("b");
  w.null();
  w.end_object();
  EXPECT_EQ(w.str(),
            "{\n  \"a\": [\n    {},\n    [],\n    [\n      9\n    ]\n  ],\n  \"b\": null\n}");
}

// take() hands over the tree the calls built; replaying it through a ByteWriter must give the same
// text as direct calls would.
TEST(WriterTest, TreeWriterAndByteWriterAgree) {
  TreeWriter t;
  t.begin_object();
  t.key("x");
  t.begin_array();
  t.boolean(true);
  t.floating(1.5);
  t.string("s");
  t.end_array();
  t.end_object();
  const Value v = t.take();
  ByteWriter w(Style::kCompact);
  w.value(v);
  EXPECT_EQ(w.str(), R"({"x":[true,1.5,"s"]})");
}

}  // namespace
}  // namespace keelstone::json
