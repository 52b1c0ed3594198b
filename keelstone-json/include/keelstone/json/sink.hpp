#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "keelstone/json/value.hpp"

namespace keelstone::json {

// Where record writers send their output, one token at a time. A record's JSON writer is
// written once against this interface and serves the byte writers (compact and pretty) and the
// value tree that the canonical form works on.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void begin_object() = 0;
  virtual void key(std::string_view name) = 0;  // the next value belongs to this key
  virtual void end_object() = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void unsigned_integer(std::uint64_t u) = 0;
  virtual void signed_integer(std::int64_t i) = 0;
  virtual void floating(double d) = 0;
  virtual void string(std::string_view s) = 0;
  // A byte string as an array of numbers 0 to 255.
  virtual void bytes(const std::uint8_t* data, std::size_t size);
  // A whole value tree, member order as it stands.
  void value(const Value& v);

  // Called by the writer of a value whose written text the reader would refuse (a timestamp
  // before the year 0000): the value is still written, so that the output stays well formed,
  // but the sink keeps the first such reason. A document written through a sink that holds one
  // must not be stored, hashed or signed (to_readable_json and the canonical form refuse it).
  void refuse(std::string reason);
  [[nodiscard]] const std::optional<std::string>& refusal() const { return refusal_; }

 private:
  std::optional<std::string> refusal_;
};

enum class Style { kCompact, kPretty };

// Appends one JSON string literal, quotes included: the two-character escapes for " \ \b \f \n
// \r \t, \u00xx (lower-case hex) for the other control characters, every other byte unchanged.
void write_escaped_string(std::string_view text, std::string& out);

// Streams JSON text into a string. The pretty style puts every member and element on a line of
// its own, indented by two spaces per level, with ": " after keys, [] and {} when empty, and no
// newline at the end.
class ByteWriter final : public Sink {
 public:
  explicit ByteWriter(Style style, std::size_t reserve = 128);
  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void unsigned_integer(std::uint64_t u) override;
  void signed_integer(std::int64_t i) override;
  void floating(double d) override;
  void string(std::string_view s) override;
  void bytes(const std::uint8_t* data, std::size_t size) override;

  [[nodiscard]] const std::string& str() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void before_value();
  void newline_indent();

  std::string out_;
  Style style_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_items_;
  bool after_key_ = false;
};

// Builds a Value tree; a byte string becomes one Bytes value.
class TreeWriter final : public Sink {
 public:
  void begin_object() override;
  void key(std::string_view name) override;
  void end_object() override;
  void begin_array() override;
  void end_array() override;
  void null() override;
  void boolean(bool b) override;
  void unsigned_integer(std::uint64_t u) override;
  void signed_integer(std::int64_t i) override;
  void floating(double d) override;
  void string(std::string_view s) override;
  void bytes(const std::uint8_t* data, std::size_t size) override;

  [[nodiscard]] Value take() { return std::move(root_); }

 private:
  void put(Value v);

  Value root_;
  std::vector<Value> stack_;
  std::vector<std::string> keys_;
};

}  // namespace keelstone::json
