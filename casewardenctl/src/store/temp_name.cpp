/*
 * Builds and recognises temporary file names shaped "." + name + ".tmp-" + 16 hex digits:
 * temp_base makes the prefix, random_temp_name appends digits drawn from 8 random bytes, and
 * is_temp_name_of checks that a candidate has exactly that shape for a given name.
 */
#include "casewardenctl/store/temp_name.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "keelstone/crypto/hex.hpp"
#include "keelstone/crypto/random.hpp"

namespace casewardenctl::store {

namespace {

constexpr std::size_t kSuffixDigits = 16;

}  // namespace

// Built by appending, since g++ 12 takes "." + a temporary string for a copy that may overlap
// itself and warns.
std::string temp_base(std::string_view name) {
  std::string base(1, '.');
  base.append(name);
  base.append(".tmp-");
  return base;
}

std::string random_temp_name(std::string_view base) {
  // Each byte encodes to two hex digits, so 8 bytes give the 16-digit suffix.
  std::array<std::uint8_t, kSuffixDigits / 2> raw{};
  keelstone::crypto::random_bytes(raw);
  std::array<char, kSuffixDigits + 1> digits{};
  std::string name;
  name.reserve(base.size() + kSuffixDigits);
  name.append(base);
  name.append(keelstone::crypto::hex_encode_into(raw, digits));
  return name;
}

bool is_temp_name_of(std::string_view candidate, std::string_view name) {
  // "." name ".tmp-" and the digits.
  constexpr std::string_view kTmp = ".tmp-";
  // For name "workspace.json" (14 characters), only a 36-character candidate passes: 1 + 14 + 5 +
  // 16.
  if (candidate.size() != 1 + name.size() + kTmp.size() + kSuffixDigits) return false;
  if (candidate[0] != '.' || candidate.substr(1, name.size()) != name ||
      candidate.substr(1 + name.size(), kTmp.size()) != kTmp) {
    return false;
  }
  // Upper-case hex digits are refused.
  return std::ranges::all_of(candidate.substr(candidate.size() - kSuffixDigits), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

}  // namespace casewardenctl::store
