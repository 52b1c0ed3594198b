/*
 * Writes JSON through one event interface with two implementations: ByteWriter builds text,
 * compact or pretty, in a string, and TreeWriter builds a Value tree. Callers send events in
 * document order, with begin and end calls in matching pairs and a key before each member's value.
 * Sink::value replays an existing Value as those same events, so any tree can be fed to either
 * writer. Both writers replace Sink's default byte-string form with forms of their own.
 */
#include "keelstone/json/sink.hpp"

#include <charconv>
#include <cmath>
#include <utility>
#include <variant>

namespace keelstone::json {

// The default form of a byte string is an array with one unsigned integer per byte. An empty
// buffer gives [].
void Sink::bytes(const std::uint8_t* data, std::size_t size) {
  begin_array();
  for (std::size_t i = 0; i < size; ++i) unsigned_integer(data[i]);
  end_array();
}

// Only the first refusal is kept. Later calls leave the stored reason as it is.
void Sink::refuse(std::string reason) {
  if (!refusal_) refusal_ = std::move(reason);
}

void Sink::value(const Value& v) {
  // Maps each variant alternative to one event. Arrays and objects recurse through Sink::value, so
  // the tree's depth is the recursion depth. Byte strings go through bytes(), so a writer's own
  // form is used.
  struct Emit {
    Sink& s;
    void operator()(std::nullptr_t) const { s.null(); }
    void operator()(bool b) const { s.boolean(b); }
    void operator()(std::uint64_t u) const { s.unsigned_integer(u); }
    void operator()(std::int64_t i) const { s.signed_integer(i); }
    void operator()(double d) const { s.floating(d); }
    void operator()(const std::string& str) const { s.string(str); }
    void operator()(const Value::Array& a) const {
      s.begin_array();
      for (const auto& e : a) s.value(e);
      s.end_array();
    }
    void operator()(const Value::Object& o) const {
      s.begin_object();
      for (const auto& [k, e] : o) {
        s.key(k);
        s.value(e);
      }
      s.end_object();
    }
    void operator()(const Value::Bytes& b) const { s.bytes(b.data(), b.size()); }
  };
  std::visit(Emit{*this}, v.storage());
}

void write_escaped_string(std::string_view text, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Flushes the run that ends before this byte, then moves the run start past it.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  // Copies the tail after the last escaped byte, or the whole text when nothing needed escaping.
  out.append(text.data() + run, text.size() - run);
  out.push_back('"');
}

namespace {

// 24 chars hold the 20 digits of the largest uint64 (and the sign plus 19 digits of the smallest
// int64), so to_chars has room.
void append_unsigned(std::string& out, std::uint64_t u) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  out.append(buf, end);
}

void append_signed(std::string& out, std::int64_t i) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, end);
}

}  // namespace

ByteWriter::ByteWriter(Style style, std::size_t reserve) : style_(style) { out_.reserve(reserve); }

// Indents two spaces per open container, taking the depth from has_items_. Called after a pop, it
// gives the closing bracket's level.
void ByteWriter::newline_indent() {
  out_.push_back('\n');
  out_.append(2 * has_items_.size(), ' ');
}

// Places the separator before each value. A value right after a key takes none, since key() wrote
// it. A top-level value takes none either. Inside an array, each element after the first takes a
// comma, and the pretty style puts every element on its own line.
void ByteWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::kPretty) newline_indent();
}

// Keys do their own separation because before_value skips the value after them. This needs an open
// object, since has_items_.back() is read with no empty check.
void ByteWriter::key(std::string_view name) {
  if (has_items_.back()) out_.push_back(',');
  has_items_.back() = true;
  if (style_ == Style::kPretty) newline_indent();
  write_escaped_string(name, out_);
  if (style_ == Style::kPretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void ByteWriter::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(false);
}

// The closing brace goes on its own line only when the object had members, so an empty object
// stays {}.
void ByteWriter::end_object() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::kPretty) newline_indent();
  out_.push_back('}');
}

void ByteWriter::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(false);
}

void ByteWriter::end_array() {
  const bool had = has_items_.back();
  has_items_.pop_back();
  if (had && style_ == Style::kPretty) newline_indent();
  out_.push_back(']');
}

void ByteWriter::null() {
  before_value();
  out_.append("null");
}

void ByteWriter::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void ByteWriter::unsigned_integer(std::uint64_t u) {
  before_value();
  append_unsigned(out_, u);
}

void ByteWriter::signed_integer(std::int64_t i) {
  before_value();
  append_signed(out_, i);
}

void ByteWriter::floating(double d) {
  before_value();
  if (!std::isfinite(d)) {
    out_.append("null");  // JSON has no text for these
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out_.append(text);
  // The shortest text of a whole number has no point or exponent: 3.0 gives "3", and appending
  // ".0" yields "3.0" so the text still reads as floating.
  if (text.find_first_of(".eE") == std::string_view::npos) out_.append(".0");
}

void ByteWriter::string(std::string_view s) {
  before_value();
  write_escaped_string(s, out_);
}

void ByteWriter::bytes(const std::uint8_t* data, std::size_t size) {
  // Hot for nonces and ciphertexts, which the pretty form puts one number per line.
  begin_array();
  if (size > 0) {
    // Builds the separator once: "," in compact style, or ",\n" plus the array's indentation in
    // pretty style. The first element takes the separator without its comma. At top level, pretty
    // [1,2] comes out as "[\n  1,\n  2\n]".
    std::string sep(1, ',');
    if (style_ == Style::kPretty) {
      sep.push_back('\n');
      sep.append(2 * has_items_.size(), ' ');
      out_.append(sep, 1, std::string::npos);
    }
    for (std::size_t i = 0; i < size; ++i) {
      if (i > 0) out_.append(sep);
      append_unsigned(out_, data[i]);
    }
    // Marks the array non-empty, because the element writes bypassed before_value. Without this,
    // end_array would not put the close on a new line.
    has_items_.back() = true;
  }
  end_array();
}

// With no container open, the value becomes the root, replacing any earlier root. Inside an
// object, the pending key is moved out into the member.
void TreeWriter::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Value& top = stack_.back();
  if (auto* arr = std::get_if<Value::Array>(&top.storage())) {
    arr->push_back(std::move(v));
  } else {
    top.as<Value::Object>().emplace_back(std::move(keys_.back()), std::move(v));
  }
}

// keys_ grows with stack_ for every container, arrays included. The two stay the same length, so
// each object's pending key sits at keys_.back().
void TreeWriter::begin_object() {
  stack_.emplace_back(Value::Object{});
  keys_.emplace_back();
}

// Only records the name. The member itself is added by put when its value arrives.
void TreeWriter::key(std::string_view name) { keys_.back().assign(name); }

// Moves the finished container off the stack before put, so put adds it to the parent or makes it
// the root.
void TreeWriter::end_object() {
  Value done = std::move(stack_.back());
  stack_.pop_back();
  keys_.pop_back();
  put(std::move(done));
}

void TreeWriter::begin_array() {
  stack_.emplace_back(Value::Array{});
  keys_.emplace_back();
}

// Arrays close the same way, since end_object's steps do not depend on the container's kind.
void TreeWriter::end_array() { end_object(); }

void TreeWriter::null() { put(Value(nullptr)); }
void TreeWriter::boolean(bool b) { put(Value(b)); }
void TreeWriter::unsigned_integer(std::uint64_t u) { put(Value(u)); }
void TreeWriter::signed_integer(std::int64_t i) { put(Value(i)); }
void TreeWriter::floating(double d) { put(Value(d)); }
void TreeWriter::string(std::string_view s) { put(Value(std::string(s))); }
void TreeWriter::bytes(const std::uint8_t* data, std::size_t size) {
  put(Value(Value::Bytes(data, data + size)));
}

}  // namespace keelstone::json
