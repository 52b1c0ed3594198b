#include "keelstone/crypto/canonical.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
#include <optional>
#include <utility>
#include <variant>

#include "keelstone/contracts/debug_quote.hpp"

namespace keelstone::crypto {

namespace {

// The precomposed letter for a base letter followed by one combining mark, or 0.
char32_t composed(char base, char32_t mark) {
  // Columns: grave, acute, circumflex, tilde, diaeresis, ring above, caron.
  static constexpr char32_t kMarks[] = {0x0300, 0x0301, 0x0302, 0x0303, 0x0308, 0x030A, 0x030C};
  const auto* found = std::find(std::begin(kMarks), std::end(kMarks), mark);
  if (found == std::end(kMarks)) return 0;
  const auto col = found - std::begin(kMarks);
  struct Row {
    char base;
    char32_t cells[7];
  };
  static constexpr Row kRows[] = {
      {'A', {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0}},
      {'E', {0xC8, 0xC9, 0xCA, 0, 0xCB, 0, 0}},
      {'I', {0xCC, 0xCD, 0xCE, 0, 0xCF, 0, 0}},
      {'O', {0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0, 0}},
      {'U', {0xD9, 0xDA, 0xDB, 0, 0xDC, 0, 0}},
      {'N', {0, 0, 0, 0xD1, 0, 0, 0}},
      {'Y', {0, 0xDD, 0, 0, 0, 0, 0}},
      {'C', {0, 0, 0, 0, 0, 0, 0x010C}},
      {'S', {0, 0, 0, 0, 0, 0, 0x0160}},
      {'Z', {0, 0, 0, 0, 0, 0, 0x017D}},
      {'a', {0xE0, 0xE1, 0xE2, 0xE3, 0xE4, 0xE5, 0}},
      {'e', {0xE8, 0xE9, 0xEA, 0, 0xEB, 0, 0}},
      {'i', {0xEC, 0xED, 0xEE, 0, 0xEF, 0, 0}},
      {'o', {0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0, 0}},
      {'u', {0xF9, 0xFA, 0xFB, 0, 0xFC, 0, 0}},
      {'n', {0, 0, 0, 0xF1, 0, 0, 0}},
      {'y', {0, 0xFD, 0, 0, 0xFF, 0, 0}},
      {'c', {0, 0, 0, 0, 0, 0, 0x010D}},
      {'s', {0, 0, 0, 0, 0, 0, 0x0161}},
      {'z', {0, 0, 0, 0, 0, 0, 0x017E}},
  };
  for (const auto& row : kRows) {
    if (row.base == base) return row.cells[col];
  }
  return 0;
}

void append_utf8(char32_t cp, std::string& out) {
  // Every composed letter lies below U+0800: two bytes.
  out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
  out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
}

std::string join_path(const std::vector<std::string>& path) {
  if (path.empty()) return "<root>";
  std::string out = path.front();
  for (std::size_t i = 1; i < path.size(); ++i) out += "." + path[i];
  return out;
}

}  // namespace

std::string compose_latin(std::string_view text) {
  if (std::all_of(text.begin(), text.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  // Bases are ASCII letters and marks are the two-byte sequences of U+0300..U+036F, so the
  // character-by-character rule can be applied on bytes: a byte of a multi-byte character is
  // never mistaken for a base letter.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i + 2 < text.size()) {
      const auto b1 = static_cast<unsigned char>(text[i + 1]);
      const auto b2 = static_cast<unsigned char>(text[i + 2]);
      if ((b1 == 0xCC || b1 == 0xCD) && (b2 & 0xC0) == 0x80) {
        const char32_t mark = ((static_cast<char32_t>(b1) & 0x1F) << 6) | (b2 & 0x3F);
        if (const char32_t cp = composed(c, mark); cp != 0) {
          append_utf8(cp, out);
          i += 2;
          continue;
        }
      }
    }
    out.push_back(c);
  }
  return out;
}

void write_canonical_string(std::string_view text, std::string& out) {
  // The same escaping as every JSON text this program writes.
  json::write_escaped_string(text, out);
}

namespace {

void write_byte_array(const json::Value::Bytes& bytes, std::string& out) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(',');
    const unsigned b = bytes[i];
    if (b >= 100) out.push_back(static_cast<char>('0' + b / 100));
    if (b >= 10) out.push_back(static_cast<char>('0' + b / 10 % 10));
    out.push_back(static_cast<char>('0' + b % 10));
  }
  out.push_back(']');
}

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The members of an object with their keys composed, in the order of the canonical form.
std::vector<std::pair<std::string, const json::Value*>> composed_members(
    const json::Value::Object& obj) {
  std::vector<std::pair<std::string, const json::Value*>> out;
  out.reserve(obj.size());
  for (const auto& [key, value] : obj) out.emplace_back(compose_latin(key), &value);
  // Equal keys are refused, so the order among them never shows.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

// What canonicalize refuses, found without building anything: the walk the canonical form is
// defined by, so that the first failure is the same.
std::optional<CoreError> first_failure(const json::Value& value, std::vector<std::string>& path) {
  using json::Value;
  if (value.is<double>()) {
    return CoreError::canonical_serialization(
        "floating-point number at " + join_path(path) +
        " cannot be canonicalised; use an integer or a decimal string in signed contracts");
  }
  if (const auto* arr = value.get_if<Value::Array>()) {
    for (std::size_t i = 0; i < arr->size(); ++i) {
      path.push_back(std::to_string(i));
      auto failure = first_failure((*arr)[i], path);
      path.pop_back();
      if (failure) return failure;
    }
    return std::nullopt;
  }
  if (const auto* obj = value.get_if<Value::Object>()) {
    // Walk members in the byte order of their keys as given, so that the first failure found
    // does not depend on the order the members were added in.
    std::vector<std::size_t> order(obj->size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return (*obj)[a].first < (*obj)[b].first;
    });
    for (std::size_t idx : order) {
      path.push_back(compose_latin((*obj)[idx].first));
      auto failure = first_failure((*obj)[idx].second, path);
      path.pop_back();
      if (failure) return failure;
    }
    const auto members = composed_members(*obj);
    for (std::size_t i = 1; i < members.size(); ++i) {
      if (members[i - 1].first == members[i].first) {
        return CoreError::canonical_serialization("duplicate object key " +
                                                  contracts::debug_quote(members[i].first) +
                                                  " after Unicode normalisation");
      }
    }
  }
  return std::nullopt;  // null, booleans, integers, strings and byte strings
}

// Writes the canonical text of a value that first_failure passed, composing and sorting as it
// goes instead of building the canonical tree first, straight into the bytes returned: a byte
// string stays a byte string, and nothing the size of the input is held twice.
class CanonicalWriter {
 public:
  explicit CanonicalWriter(Bytes& out) : out_(out) {}

  void value(const json::Value& value) {
    using json::Value;
    if (const auto* s = value.get_if<std::string>()) {
      if (is_ascii(*s)) {
        string(*s);
      } else {
        string(compose_latin(*s));
      }
    } else if (const auto* arr = value.get_if<Value::Array>()) {
      out_.push_back('[');
      for (std::size_t i = 0; i < arr->size(); ++i) {
        if (i > 0) out_.push_back(',');
        this->value((*arr)[i]);
      }
      out_.push_back(']');
    } else if (const auto* obj = value.get_if<Value::Object>()) {
      out_.push_back('{');
      bool first = true;
      for (const auto& [key, member] : composed_members(*obj)) {
        if (!first) out_.push_back(',');
        first = false;
        string(key);
        out_.push_back(':');
        this->value(*member);
      }
      out_.push_back('}');
    } else if (const auto* bytes = value.get_if<Value::Bytes>()) {
      byte_array(*bytes);
    } else {
      scratch_.clear();
      write_value(value, scratch_);  // null, booleans and integers
      append(scratch_);
    }
  }

 private:
  void string(std::string_view text) {
    scratch_.clear();
    write_canonical_string(text, scratch_);
    append(scratch_);
  }

  void append(std::string_view text) { out_.insert(out_.end(), text.begin(), text.end()); }

  void byte_array(const json::Value::Bytes& bytes) {
    // Room for the longest form at once: the array may be most of the text.
    const std::size_t most = 4 * bytes.size() + 2;
    if (out_.capacity() - out_.size() < most) {
      out_.reserve(std::max(out_.size() + most, 2 * out_.capacity()));
    }
    out_.push_back('[');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      if (i > 0) out_.push_back(',');
      const unsigned b = bytes[i];
      if (b >= 100) out_.push_back(static_cast<std::uint8_t>('0' + b / 100));
      if (b >= 10) out_.push_back(static_cast<std::uint8_t>('0' + b / 10 % 10));
      out_.push_back(static_cast<std::uint8_t>('0' + b % 10));
    }
    out_.push_back(']');
  }

  Bytes& out_;
  std::string scratch_;
};

// The canonical tree of a value that first_failure passed.
json::Value composed_tree(const json::Value& value) {
  using json::Value;
  if (const auto* s = value.get_if<std::string>()) return Value(compose_latin(*s));
  if (const auto* arr = value.get_if<Value::Array>()) {
    Value::Array out;
    out.reserve(arr->size());
    for (const auto& element : *arr) out.push_back(composed_tree(element));
    return Value(std::move(out));
  }
  if (const auto* obj = value.get_if<Value::Object>()) {
    Value::Object out;
    out.reserve(obj->size());
    for (auto& [key, member] : composed_members(*obj)) {
      out.emplace_back(std::move(key), composed_tree(*member));
    }
    return Value(std::move(out));
  }
  return value;  // null, booleans, integers and byte strings
}

}  // namespace

void write_value(const json::Value& value, std::string& out) {
  struct Emit {
    std::string& out;
    void operator()(std::nullptr_t) const { out.append("null"); }
    void operator()(bool b) const { out.append(b ? "true" : "false"); }
    void operator()(std::uint64_t u) const { out.append(std::to_string(u)); }
    void operator()(std::int64_t i) const { out.append(std::to_string(i)); }
    void operator()(double) const { out.append("null"); }  // never in a canonicalised tree
    void operator()(const std::string& s) const { write_canonical_string(s, out); }
    void operator()(const json::Value::Array& a) const {
      out.push_back('[');
      for (std::size_t i = 0; i < a.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_value(a[i], out);
      }
      out.push_back(']');
    }
    void operator()(const json::Value::Object& o) const {
      out.push_back('{');
      for (std::size_t i = 0; i < o.size(); ++i) {
        if (i > 0) out.push_back(',');
        write_canonical_string(o[i].first, out);
        out.push_back(':');
        write_value(o[i].second, out);
      }
      out.push_back('}');
    }
    void operator()(const json::Value::Bytes& b) const { write_byte_array(b, out); }
  };
  std::visit(Emit{out}, value.storage());
}

CoreResult<json::Value> canonicalize(const json::Value& value, std::vector<std::string>& path) {
  if (auto failure = first_failure(value, path)) return std::unexpected(std::move(*failure));
  return composed_tree(value);
}

CoreResult<Bytes> canonical_bytes(const json::Value& value) {
  std::vector<std::string> path;
  if (auto failure = first_failure(value, path)) return std::unexpected(std::move(*failure));
  Bytes out;
  out.reserve(256);
  CanonicalWriter(out).value(value);
  return out;
}

}  // namespace keelstone::crypto
