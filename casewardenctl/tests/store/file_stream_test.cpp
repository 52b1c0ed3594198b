/*
 * Tests the streaming file layer. FileReader opens and reads files, and read_pieces hands a file's
 * bytes in pieces of kPieceSize to two steps: the first always on the calling thread, the second
 * on one thread that is a worker only when one was started. stage_hashed_copy and hash_file build
 * on read_pieces to produce an unplaced copy and a BLAKE3 hash of the bytes. Most tests run under
 * every Mode from testing::thread_starts, covering a started worker and each way a start can fail.
 * Source supplies regular files and FIFOs, while LimitedFileSystem and ThrowingFileSystem override
 * writes to inject a full disk or a thrown bad_alloc.
 */
#include "casewardenctl/store/file_stream.hpp"
#include "casewardenctl/store/read_file.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "casewarden/test_support.hpp"
#include "keelstone/crypto/hash.hpp"
#include "store_test_support.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;

using casewarden::test_support::TempDir;

// Byte i is (i*131 + i/4099) mod 256, so bytes 0, 1 and 2 are 0, 131 and 6. The i/4099 term shifts
// the pattern every 4099 bytes so the content does not simply repeat every 256 bytes.
std::string content_of_size(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>((i * 131 + i / 4099) % 256);
  return out;
}

std::span<const std::uint8_t> bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string text(std::span<const std::uint8_t> piece) {
  return {reinterpret_cast<const char*>(piece.data()), piece.size()};
}

void write_file(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::set<std::string> entries(const fs::path& dir) {
  std::set<std::string> names;
  // Only file names are collected, which is enough to see whether a staged copy left anything
  // behind.
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// Every way of running: with a worker thread, and on the calling thread alone, whichever way
// the start of the worker failed.
struct Mode {
  std::string name;
  StartThread start;
  bool worker;
};

// Each ThreadStart keeps its name and start function, and its starts flag becomes whether a worker
// is expected.
std::vector<Mode> modes() {
  std::vector<Mode> out;
  for (const testing::ThreadStart& s : testing::thread_starts()) {
    out.push_back({s.name, s.start, s.starts});
  }
  return out;
}

// What a file opened as it is, given to the reader: a regular file, or a FIFO fed by a thread.
class Source {
 public:
  // For a FIFO the feeder must already be running before open, since opening one end of a FIFO
  // blocks until the other end is opened.
  Source(const fs::path& path, const std::string& content, bool fifo) {
    if (!fifo) {
      write_file(path, content);
    } else {
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
      // Path and content are copied into the thread, so it does not depend on the constructor's
      // arguments staying alive.
      feeder_ = std::thread([path, content] { std::ofstream(path, std::ios::binary) << content; });
    }
    auto opened = FileReader::open(path);
    // A constructor cannot return an error result, so a failed open is turned into an exception.
    if (!opened) throw std::runtime_error(opened.error().message());
    reader_.emplace(std::move(*opened));
  }
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;
  ~Source() {
    // The reader is closed first and the feeder joined after. A std::thread destroyed while still
    // joinable would call std::terminate.
    reader_.reset();
    if (feeder_.joinable()) feeder_.join();
  }
  FileReader& reader() { return *reader_; }

 private:
  std::thread feeder_;
  std::optional<FileReader> reader_;
};

struct Content {
  std::string name;
  std::size_t size;
  bool fifo = false;
};

// Sizes sit around the piece boundary: zero, one byte, one byte short of a piece, exactly a piece
// and one byte past. The FIFO rows run the same sizes through a pipe instead of a regular file.
const std::vector<Content> kContents = {
    {"empty", 0},
    {"one byte", 1},
    {"one byte short of a piece", kPieceSize - 1},
    {"one piece", kPieceSize},
    {"one byte past a piece", kPieceSize + 1},
    // More pieces than buffers: each buffer is filled again.
    {"many pieces", 3 * kPieceBuffers* kPieceSize + 17},
    {"fifo", 2 * kPieceSize + 5, true},
    {"empty fifo", 0, true},
};

TEST(ReadPiecesTest, BothStepsSeeEveryByteOnceInOrderInFullPieces) {
  const TempDir tmp;
  for (const Mode& mode : modes()) {
    for (const Content& c : kContents) {
      SCOPED_TRACE(mode.name + ", " + c.name);
      const std::string content = content_of_size(c.size);
      const fs::path path = tmp / c.name;
      // mkfifo fails if the path already exists, and the previous mode left this file behind.
      fs::remove(path);
      Source source(path, content, c.fifo);
      std::string seen_first;
      std::string seen_then;
      std::vector<std::size_t> sizes;
      std::set<std::thread::id> then_threads;
      const std::thread::id caller = std::this_thread::get_id();
      const FsStatus read = read_pieces(
          source.reader(),
          [&](std::span<const std::uint8_t> piece) {
            EXPECT_EQ(std::this_thread::get_id(), caller);
            seen_first += text(piece);
            sizes.push_back(piece.size());
          },
          [&](std::span<const std::uint8_t> piece) -> FsStatus {
            seen_then += text(piece);
            then_threads.insert(std::this_thread::get_id());
            return {};
          },
          mode.start);
      ASSERT_TRUE(read) << read.error().message();
      // Checked with EXPECT_TRUE, so a mismatch reports only that the strings differ, not their
      // possibly long contents.
      EXPECT_TRUE(seen_first == content);
      EXPECT_TRUE(seen_then == content);
      // Every piece but the last is full, and the last may be short but is never empty.
      for (std::size_t i = 0; i + 1 < sizes.size(); ++i) EXPECT_EQ(sizes[i], kPieceSize);
      if (!sizes.empty()) {
        EXPECT_GT(sizes.back(), 0u);
      }
      // The second step runs on one thread throughout, and that thread is the worker exactly when
      // the mode starts one.
      if (!then_threads.empty()) {
        EXPECT_EQ(then_threads.size(), 1u);
        EXPECT_EQ(*then_threads.begin() != caller, mode.worker);
      }
    }
  }
}

TEST(ReadPiecesTest, StopsAtTheFirstFailureOfTheSecondStep) {
  const TempDir tmp;
  // Four rounds of buffers' worth of pieces, so the failure on the second call comes long before
  // the end of the file.
  const std::string content = content_of_size(4 * kPieceBuffers * kPieceSize);
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    Source source(tmp / "f", content, false);
    std::atomic<std::size_t> calls = 0;
    std::size_t pieces_read = 0;
    const FsStatus read = read_pieces(
        source.reader(), [&](std::span<const std::uint8_t>) { ++pieces_read; },
        [&](std::span<const std::uint8_t>) -> FsStatus {
          if (++calls == 2)
            return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
          return {};
        },
        mode.start);
    // The step's error comes back from read_pieces unchanged.
    EXPECT_EQ(read, std::unexpected(std::make_error_code(std::errc::no_space_on_device)));
    EXPECT_EQ(calls.load(), 2u);
    // The reading stops too: at most the buffers' worth beyond the failed piece.
    EXPECT_LE(pieces_read, 2 + kPieceBuffers);
  }
}

// What either step throws, on either thread, ends the read and reaches the caller of
// read_pieces on its own thread, after the worker has ended: never std::terminate.
TEST(ReadPiecesTest, WhatAStepThrowsReachesTheCaller) {
  const TempDir tmp;
  write_file(tmp / "f", content_of_size(4 * kPieceBuffers * kPieceSize));
  for (const Mode& mode : modes()) {
    for (const bool in_first : {true, false}) {
      SCOPED_TRACE(mode.name + (in_first ? ", the first step throws" : ", the second throws"));
      auto source = FileReader::open(tmp / "f");
      ASSERT_TRUE(source);
      std::atomic<std::size_t> calls = 0;  // of the step that throws
      const auto count = [&] {
        // The third call throws, after two pieces were handled normally.
        if (++calls == 3) throw std::runtime_error("step failed");
      };
      std::optional<std::string> caught;
      // Only std::runtime_error is caught, so an exception of another type, or a terminate, fails
      // the test.
      try {
        (void)read_pieces(
            *source,
            [&](std::span<const std::uint8_t>) {
              if (in_first) count();
            },
            [&](std::span<const std::uint8_t>) -> FsStatus {
              if (!in_first) count();
              return {};
            },
            mode.start);
      } catch (const std::runtime_error& e) {
        caught = e.what();
      }
      EXPECT_EQ(caught, "step failed");
      // Nothing more was handed to the step once it had thrown.
      EXPECT_EQ(calls.load(), 3u);
    }
  }
}

TEST(FileReaderTest, OpenReportsThePlatformsErrors) {
  const TempDir tmp;
  // Holds the temporary directory open, so open_at can resolve the same names relative to it.
  const auto dir = open_directory(tmp.path());
  ASSERT_TRUE(dir);
  struct Row {
    fs::path name;  // in the temporary directory
    int error;
  };
  for (const Row& row :
       std::vector<Row>{{"missing", ENOENT}, {".", EISDIR}, {"missing/x", ENOENT}}) {
    SCOPED_TRACE(row.name);
    const std::error_code expected(row.error, std::generic_category());
    const auto opened = FileReader::open(tmp.path() / row.name);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), expected);
    // Opening relative to the held directory must report the same platform codes as opening by
    // full path.
    const auto opened_at = FileReader::open_at(dir->get(), row.name);
    ASSERT_FALSE(opened_at);
    EXPECT_EQ(opened_at.error(), expected);
  }
}

// A file is opened through the directory held, wherever that directory has gone since.
TEST(FileReaderTest, OpenAtGoesThroughTheDirectoryHeld) {
  const TempDir tmp;
  fs::create_directory(tmp / "held");
  write_file(tmp / "held" / "f", "bytes");
  const auto dir = open_directory(tmp / "held");
  ASSERT_TRUE(dir);
  // The held directory is moved away and a new one takes its name with different content. Reading
  // "bytes" therefore shows the name was resolved through the held descriptor, not the path.
  fs::rename(tmp / "held", tmp / "moved");
  fs::create_directory(tmp / "held");
  write_file(tmp / "held" / "f", "other");
  auto reader = FileReader::open_at(dir->get(), "f");
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> buffer(16);
  const auto n = reader->read(buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(text(std::span(buffer).first(*n)), "bytes");
}

TEST(FileReaderTest, AFileCutShortWhileItIsReadEndsTheReadEarly) {
  const TempDir tmp;
  const fs::path path = tmp / "f";
  write_file(path, content_of_size(3 * kPieceSize));
  auto reader = FileReader::open(path);
  ASSERT_TRUE(reader);
  std::vector<std::uint8_t> buffer(kPieceSize);
  ASSERT_EQ(reader->read(buffer), kPieceSize);
  // After one full piece the file is cut to kPieceSize + 10, leaving 10 bytes. The read after that
  // returns 0 for end of file rather than an error.
  fs::resize_file(path, kPieceSize + 10);
  EXPECT_EQ(reader->read(buffer), 10u);
  EXPECT_EQ(reader->read(buffer), 0u);
}

TEST(StageHashedCopyTest, StagesTheBytesReadAndTheirHash) {
  const TempDir tmp;
  const fs::path dir = tmp / "objects";
  fs::create_directory(dir);
  const auto objects = open_directory(dir);
  ASSERT_TRUE(objects);
  for (const Mode& mode : modes()) {
    for (const Content& c : kContents) {
      SCOPED_TRACE(mode.name + ", " + c.name);
      const std::string content = content_of_size(c.size);
      const fs::path path = tmp / c.name;
      fs::remove(path);
      Source source(path, content, c.fifo);
      auto copy =
          stage_hashed_copy(source.reader(), objects->get(), system_file_system(), mode.start);
      ASSERT_TRUE(copy) << copy.error().message();
      EXPECT_EQ(copy->hash, keelstone::crypto::blake3_hash(bytes(content)));
      // The copy stays unnamed in the directory until place names it. After placing, blob.bin is
      // the only entry, so no temporary file remains beside it.
      ASSERT_TRUE(copy->file.place("blob.bin"));
      EXPECT_TRUE(casewarden::test_support::read_file(dir / "blob.bin") == content);
      EXPECT_EQ(entries(dir), std::set<std::string>{"blob.bin"});
      // Removed so the next row starts with an empty directory.
      fs::remove(dir / "blob.bin");

      fs::remove(path);
      Source again(path, content, c.fifo);
      // hash_file takes no directory and must give the same hash as the copy for the same bytes.
      const auto hash = hash_file(again.reader(), mode.start);
      ASSERT_TRUE(hash) << hash.error().message();
      EXPECT_EQ(*hash, keelstone::crypto::blake3_hash(bytes(content)));
    }
  }
}

// Fails the write that would take the file past `limit` bytes, and records the writeback hints.
class LimitedFileSystem : public FileSystem {
 public:
  explicit LimitedFileSystem(std::size_t limit) : limit_(limit) {}

  FsResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes) override {
    // The check counts the whole write before making it, so a write that would cross the limit
    // fails entirely. A limit equal to the content size lets every write through.
    if (written_ + bytes.size() > limit_) {
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    auto n = FileSystem::write_some(fd, bytes);
    // Adds only the bytes actually written, since write_some may write fewer than asked.
    if (n) written_ += *n;
    return n;
  }
  void start_writeback(int fd, std::size_t offset, std::size_t length) override {
    // Records each hint, then passes it on so real writeback still happens.
    hints_.emplace_back(offset, length);
    FileSystem::start_writeback(fd, offset, length);
  }

  [[nodiscard]] const std::vector<std::pair<std::size_t, std::size_t>>& hints() const {
    return hints_;
  }

 private:
  std::size_t limit_;
  std::size_t written_ = 0;
  std::vector<std::pair<std::size_t, std::size_t>> hints_;
};

TEST(StageHashedCopyTest, SendsTheCopyToStorageInRunsAndLeavesNothingOnAFailure) {
  const TempDir tmp;
  const fs::path dir = tmp / "objects";
  fs::create_directory(dir);
  const auto objects = open_directory(dir);
  ASSERT_TRUE(objects);
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // 40 MiB + 3 bytes gives two full 16 MiB runs, each with a hint. The last 8 MiB + 3 bytes never
  // reach a third run, so they get none.
  const std::string content = content_of_size(40 * kMiB + 3);
  write_file(tmp / "f", content);
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    {
      LimitedFileSystem fs(content.size());
      auto source = FileReader::open(tmp / "f");
      ASSERT_TRUE(source);
      auto copy = stage_hashed_copy(*source, objects->get(), fs, mode.start);
      ASSERT_TRUE(copy) << copy.error().message();
      // Every 16 MiB written is sent on at once; the rest is left to the final flush.
      const std::vector<std::pair<std::size_t, std::size_t>> expected = {{0, 16 * kMiB},
                                                                         {16 * kMiB, 16 * kMiB}};
      EXPECT_EQ(fs.hints(), expected);
    }
    // Dropped unplaced, and after a failed write: nothing stays.
    EXPECT_TRUE(entries(dir).empty());
    // Half the content fits, so the copy fails partway through writing.
    LimitedFileSystem full(content.size() / 2);
    auto source = FileReader::open(tmp / "f");
    ASSERT_TRUE(source);
    const auto copy = stage_hashed_copy(*source, objects->get(), full, mode.start);
    ASSERT_FALSE(copy);
    EXPECT_EQ(copy.error(), std::make_error_code(std::errc::no_space_on_device));
    EXPECT_TRUE(entries(dir).empty());
  }
}

// Throws std::bad_alloc from the write that would take the file past `limit` bytes, as a write
// that needs memory it cannot have would.
class ThrowingFileSystem : public FileSystem {
 public:
  explicit ThrowingFileSystem(std::size_t limit) : limit_(limit) {}

  FsResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes) override {
    // Thrown from inside the write path, where a failure to get memory would surface.
    if (written_ + bytes.size() > limit_) throw std::bad_alloc();
    auto n = FileSystem::write_some(fd, bytes);
    if (n) written_ += *n;
    return n;
  }

 private:
  std::size_t limit_;
  std::size_t written_ = 0;
};

TEST(StageHashedCopyTest, AWriteThatThrowsReachesTheCallerAndLeavesNothing) {
  const TempDir tmp;
  const fs::path dir = tmp / "objects";
  fs::create_directory(dir);
  const auto objects = open_directory(dir);
  ASSERT_TRUE(objects);
  const std::string content = content_of_size(3 * kPieceBuffers * kPieceSize);
  write_file(tmp / "f", content);
  for (const Mode& mode : modes()) {
    SCOPED_TRACE(mode.name);
    ThrowingFileSystem fs(content.size() / 2);
    auto source = FileReader::open(tmp / "f");
    ASSERT_TRUE(source);
    // The bad_alloc must pass through stage_hashed_copy to the caller, and the partly written copy
    // must not remain in the directory.
    EXPECT_THROW((void)stage_hashed_copy(*source, objects->get(), fs, mode.start), std::bad_alloc);
    EXPECT_TRUE(entries(dir).empty());
  }
}

}  // namespace
}  // namespace casewardenctl::store
