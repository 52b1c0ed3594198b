#include "keelstone/crypto/canonical.hpp"

#include <algorithm>
#include <iterator>
#include <numeric>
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
  };
  std::visit(Emit{out}, value.storage());
}

CoreResult<json::Value> canonicalize(const json::Value& value, std::vector<std::string>& path) {
  using json::Value;
  if (value.is<double>()) {
    return std::unexpected(CoreError::canonical_serialization(
        "floating-point number at " + join_path(path) +
        " cannot be canonicalised; use an integer or a decimal string in signed contracts"));
  }
  if (const auto* s = value.get_if<std::string>()) return Value(compose_latin(*s));
  if (const auto* arr = value.get_if<Value::Array>()) {
    Value::Array out;
    out.reserve(arr->size());
    for (std::size_t i = 0; i < arr->size(); ++i) {
      path.push_back(std::to_string(i));
      auto v = canonicalize((*arr)[i], path);
      path.pop_back();
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return Value(std::move(out));
  }
  if (const auto* obj = value.get_if<Value::Object>()) {
    // Walk members in the byte order of their keys as given, so that the first failure found
    // does not depend on the order the members were added in.
    std::vector<std::size_t> order(obj->size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return (*obj)[a].first < (*obj)[b].first;
    });
    Value::Object out;
    out.reserve(obj->size());
    for (std::size_t idx : order) {
      std::string key = compose_latin((*obj)[idx].first);
      path.push_back(key);
      auto v = canonicalize((*obj)[idx].second, path);
      path.pop_back();
      if (!v) return v;
      out.emplace_back(std::move(key), std::move(*v));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (std::size_t i = 1; i < out.size(); ++i) {
      if (out[i - 1].first == out[i].first) {
        return std::unexpected(CoreError::canonical_serialization(
            "duplicate object key " + contracts::debug_quote(out[i].first) +
            " after Unicode normalisation"));
      }
    }
    return Value(std::move(out));
  }
  return value;  // null, booleans and integers
}

CoreResult<Bytes> canonical_bytes(const json::Value& value) {
  std::vector<std::string> path;
  auto canonical = canonicalize(value, path);
  if (!canonical) return std::unexpected(std::move(canonical).error());
  std::string text;
  text.reserve(256);
  write_value(*canonical, text);
  return Bytes(text.begin(), text.end());
}

}  // namespace keelstone::crypto
