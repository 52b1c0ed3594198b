#include "casewardenctl/store/fs.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
namespace support = casewarden::test_support;
using testing::entries;
using testing::TempDir;
using testing::write_all;

TEST(WriteFileAtomicallyTest, FollowsLinksAndKeepsThem) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> links;  // link name -> what it names
    std::string written;  // the file that ends up holding the bytes
  };
  const Case cases[] = {
      {"link to a file", {{"state", "real"}}, "real"},
      {"dangling link", {{"state", "missing"}}, "missing"},
      {"dangling link into a subdirectory", {{"state", "sub/missing"}}, "sub/missing"},
      {"chain of links", {{"state", "second"}, {"second", "sub/../third"}}, "third"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    fs::create_directory(tmp.path() / "sub");
    write_all(tmp.path() / "real", "old");
    for (const auto& [link, target] : c.links) fs::create_symlink(target, tmp.path() / link);
    ASSERT_TRUE(write_file_atomically(tmp.path() / "state", std::string_view("new")));
    EXPECT_EQ(support::read_file(tmp.path() / c.written), "new");
    for (const auto& [link, target] : c.links) {
      EXPECT_TRUE(fs::is_symlink(tmp.path() / link)) << link;
    }
    EXPECT_EQ(entries(tmp.path() / "sub").count("missing"), c.written == "sub/missing" ? 1U : 0U);
  }

  TempDir tmp;
  fs::create_symlink("b", tmp.path() / "a");
  fs::create_symlink("a", tmp.path() / "b");
  auto looped = write_file_atomically(tmp.path() / "a", std::string_view("x"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(fs::is_symlink(tmp.path() / "a"));
}

TEST(WriteFileAtomicallyTest, WritesBytesAndCreatesMissingFiles) {
  TempDir tmp;
  const fs::path path = tmp.path() / "blob.bin";
  const std::vector<std::uint8_t> bytes = {0, 1, 2, 255, 0};
  ASSERT_TRUE(write_file_atomically(path, bytes));
  const std::string back = support::read_file(path);
  EXPECT_EQ(std::vector<std::uint8_t>(back.begin(), back.end()), bytes);
  ASSERT_TRUE(write_file_atomically(path, std::string_view()));
  EXPECT_EQ(fs::file_size(path), 0U);
  EXPECT_EQ(entries(tmp.path()), (std::set<std::string>{"blob.bin"}));

  auto missing = write_file_atomically(tmp.path() / "no-dir" / "x", std::string_view("x"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ReadFileTest, ReadsWholeFilesAndReportsErrors) {
  TempDir tmp;
  std::string big(std::size_t{300} * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31);
  write_all(tmp.path() / "big", big);
  EXPECT_EQ(read_file(tmp.path() / "big"), big);
  // Large enough to be read in slices at once: each must land in its place.
  std::string huge((std::size_t{9} << 20) + 3, '\0');
  for (std::size_t i = 0; i < huge.size(); ++i) huge[i] = static_cast<char>(i * 31 + (i >> 12));
  write_all(tmp.path() / "huge", huge);
  const auto huge_text = read_file(tmp.path() / "huge");
  ASSERT_TRUE(huge_text);
  EXPECT_TRUE(*huge_text == huge);
  EXPECT_EQ(
      std::string_view(huge_text->data() + huge.size(), keelstone::json::PaddedText::kPadding),
      std::string(keelstone::json::PaddedText::kPadding, '\0'));
  write_all(tmp.path() / "empty", "");
  EXPECT_EQ(read_file(tmp.path() / "empty"), "");
  EXPECT_EQ(read_file(tmp.path() / "missing").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(tmp.path()).error(), std::errc::is_a_directory);
}

// Files of every size come back whole with zeroed room after them, including when the file ends
// just before a page boundary or right on one.
TEST(ReadFileTest, LeavesZeroedRoomAfterTheBytesWhateverTheFileAndItsSize) {
  TempDir tmp;
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  std::vector<std::pair<std::filesystem::path, std::string>> files;
  for (const std::size_t size : {std::size_t{5000}, kMiB + 4096 - 10, kMiB + 3 * 4096}) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>('a' + i % 26);
    const auto path = tmp.path() / std::to_string(size);
    write_all(path, bytes);
    files.emplace_back(path, std::move(bytes));
  }
  // A file whose size says nothing (zero), so that the buffer grows while it is read.
  files.emplace_back("/proc/self/maps", "");
  for (const auto& [path, bytes] : files) {
    const auto text = read_file(path);
    ASSERT_TRUE(text) << path;
    ASSERT_GT(text->size(), 0U) << path;
    if (!bytes.empty()) {
      EXPECT_TRUE(*text == bytes) << path;
    }
    const std::string_view after(text->data() + text->size(),
                                 keelstone::json::PaddedText::kPadding);
    EXPECT_EQ(after, std::string(keelstone::json::PaddedText::kPadding, '\0')) << path;
  }
}

// Another program may rewrite or truncate a file in place at any time. The text read before
// stays as it was read: a mapped file would now show the new bytes, or end the process with
// SIGBUS on the pages past the new end.
TEST(ReadFileTest, KeepsTheTextReadWhenTheFileChangesAfterwards) {
  TempDir tmp;
  const auto path = tmp.path() / "workspace.json";
  std::string bytes(std::size_t{3} << 20, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  write_all(path, bytes);
  const auto text = read_file(path);
  ASSERT_TRUE(text);
  {
    std::FILE* f = std::fopen(path.c_str(), "r+");
    ASSERT_NE(f, nullptr);
    ASSERT_GE(std::fputs("rewritten", f), 0);
    ASSERT_EQ(std::fclose(f), 0);
  }
  fs::resize_file(path, 100);
  EXPECT_TRUE(*text == bytes);
}

}  // namespace
}  // namespace casewardenctl::store
