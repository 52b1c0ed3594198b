/*
 * Tests FileBytes::read, which loads a whole file either by mapping it or by reading it. The first
 * test writes regular files of several sizes plus a FIFO fed by a writer thread, then checks
 * mapped() and the content, including after a move. The second test checks that failures come back
 * as the platform's errno in the generic category.
 */
#include "casewardenctl/store/file_bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "casewarden/test_support.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;

using casewarden::test_support::TempDir;

// Views the held bytes as a string for comparison with what was written.
std::string text_of(const FileBytes& bytes) {
  const auto span = bytes.bytes();
  return {reinterpret_cast<const char*>(span.data()), span.size()};
}

TEST(FileBytesTest, TakesTheWholeContentMappedWhereItCanBe) {
  const TempDir tmp;
  std::string pages;
  // Three full 4096-byte pages plus five bytes, so the last page is only partly filled.
  for (std::size_t i = 0; i < 3 * 4096 + 5; ++i) pages.push_back(static_cast<char>(i % 253));
  struct Row {
    std::string name;
    std::string content;
    bool fifo;
    bool mapped;
  };
  const std::vector<Row> rows = {
      {"small", "abc", false, true},
      {"pages", pages, false, true},
      // Nothing to map: read instead.
      {"empty", "", false, false},
      {"fifo", pages + pages, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = tmp.path() / row.name;
    std::optional<std::thread> writer;
    if (row.fifo) {
      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
      // Opening a FIFO for writing blocks until a reader opens it, so the writer runs on its own
      // thread while read opens the other end.
      writer.emplace([&] { std::ofstream(path, std::ios::binary) << row.content; });
    } else {
      std::ofstream(path, std::ios::binary) << row.content;
    }
    auto read = FileBytes::read(path);
    // Joined only after read returns, since read must consume the writer's output for the writer
    // to finish.
    if (writer) writer->join();
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->mapped(), row.mapped);
    // A moved-to object owns the same bytes.
    const FileBytes moved = std::move(*read);
    EXPECT_EQ(text_of(moved), row.content);
  }
}

TEST(FileBytesTest, PlatformErrorsComeBackUnchanged) {
  const TempDir tmp;
  struct Row {
    fs::path path;
    int error;
  };
  // A directory gives EISDIR, and a path under a missing directory gives ENOENT just as a missing
  // file does.
  for (const Row& row : std::vector<Row>{{tmp.path() / "missing", ENOENT},
                                         {tmp.path(), EISDIR},
                                         {tmp.path() / "missing" / "x", ENOENT}}) {
    const auto read = FileBytes::read(row.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), std::error_code(row.error, std::generic_category()));
  }
}

}  // namespace
}  // namespace casewardenctl::store
