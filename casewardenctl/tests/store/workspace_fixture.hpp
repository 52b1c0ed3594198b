#pragma once

// What the store's workspace tests share: temporary directories, files written and listed, and
// a whole workspace on disk.

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>

#include <gtest/gtest.h>

#include "casewarden/test_support.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "sample_state.hpp"

namespace casewardenctl::store::testing {

using casewarden::test_support::TempDir;

inline void write_all(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::set<std::string> entries(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.insert(e.path().filename().string());
  return names;
}

// The message without its " at line L column C" suffix, which must be there.
inline std::string without_position(const std::string& message) {
  static const std::regex kSuffix(" at line [0-9]+ column [0-9]+$");
  EXPECT_TRUE(std::regex_search(message, kSuffix)) << message;
  return std::regex_replace(message, kSuffix, "");
}

// A whole workspace on disk, written from a small sample state.
class WorkspaceDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "ws";
    std::filesystem::create_directories(dir_ / "objects");
    Workspace ws{testing::make_sample_state(), dir_ / "workspace.json", dir_ / "objects", {}};
    ASSERT_TRUE(save_workspace(ws));
    original_ = casewarden::test_support::read_file(dir_ / "workspace.json");
  }

  [[nodiscard]] std::filesystem::path state_path() const { return dir_ / "workspace.json"; }

  TempDir tmp_;
  std::filesystem::path dir_;
  std::string original_;
};

}  // namespace casewardenctl::store::testing
