#include "casewarden/test_support.hpp"

#include <sodium.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace casewarden::test_support {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  if (hex.empty()) return {};
  std::vector<std::uint8_t> out(hex.size() / 2);
  std::size_t length = 0;
  const char* end = nullptr;
  // Refuses an odd count of digits, and stops at the first character that is not a digit.
  if (sodium_hex2bin(out.data(), out.size(), hex.data(), hex.size(), nullptr, &length, &end) != 0 ||
      end != hex.data() + hex.size()) {
    ADD_FAILURE() << "not hex: " << hex;
  }
  out.resize(length);
  return out;
}

// Appended piece by piece: in an optimised build g++ 12 takes `"\"" + std::string(text)` for a
// copy between overlapping buffers and warns (-Wrestrict), at every test that would write it so.
std::string in_quotes(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) ADD_FAILURE() << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "casewarden-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // A test may have taken its own permissions away to provoke a failure.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::filesystem::path vector_path(std::string_view name) {
  return std::filesystem::path(CASEWARDEN_SOURCE_DIR) / "../shared/vectors" / name;
}

}  // namespace casewarden::test_support
