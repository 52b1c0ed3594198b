#pragma once

// Helpers shared by the test programs. Each reports a misuse or an unreadable input as a test
// failure (and returns what it has) rather than hiding it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "keelstone/json/json.hpp"

namespace casewarden::test_support {

// The bytes of `text`, as they are.
[[nodiscard]] std::vector<std::uint8_t> bytes_of(std::string_view text);

// The text of `bytes`, as they are.
[[nodiscard]] std::string text_of(std::span<const std::uint8_t> bytes);

// Bytes written as hex digits of either case, two per byte; anything else fails the test.
[[nodiscard]] std::vector<std::uint8_t> from_hex(std::string_view hex);

// `text` between two double quotes, nothing escaped: the JSON form of a word that needs no
// escaping, such as an enumeration's.
[[nodiscard]] std::string in_quotes(std::string_view text);

// The whole content of the file at `path`; a file that cannot be read fails the test.
[[nodiscard]] std::string read_file(const std::filesystem::path& path);

// A fresh directory under the system's temporary directory, made with a name no one else holds;
// removed with everything in it (its own permissions restored first) when dropped.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(std::string_view name) const {
    return path_ / name;
  }

 private:
  std::filesystem::path path_;
};

// Where a file or directory among the known-answer vectors is: `name` relative to
// ../shared/vectors beside the repository.
[[nodiscard]] std::filesystem::path vector_path(std::string_view name);

// The vector file `name` read as a File record; a file that does not read fails the test and
// gives a default File.
template <class File>
[[nodiscard]] File read_vectors(std::string_view name) {
  auto parsed = keelstone::json::from_json<File>(read_file(vector_path(name)));
  if (!parsed) {
    ADD_FAILURE() << name << ": " << parsed.error().message;
    return File{};
  }
  return std::move(*parsed);
}

}  // namespace casewarden::test_support
