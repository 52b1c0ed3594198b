#pragma once

// Files read from start to end in pieces, into a few fixed-size buffers that the program owns,
// for evidence: files often larger than the memory the program should take (video, disk
// images), and files that another program may still be writing, truncating or rewriting while
// they are read. Nothing here maps a file: a file that shrinks under a reader ends the read
// early instead of faulting, and each byte is read from the file once, so that whoever looks at
// a piece (the hash, the copy) sees exactly the same bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <thread>

#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/write.hpp"
#include "keelstone/crypto/hash.hpp"

namespace casewardenctl::store {

// A file open for reading, read sequentially with read(). Owns its descriptor.
class FileReader {
 public:
  // Opens `path` for reading. Errors are the platform's: ENOENT when it does not exist, EACCES,
  // EISDIR for a directory, ...
  [[nodiscard]] static FsResult<FileReader> open(const std::filesystem::path& path);
  // Opens the file `name` in the directory `dir` (a descriptor), as open() does.
  [[nodiscard]] static FsResult<FileReader> open_at(int dir, const std::filesystem::path& name);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&&) = delete;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  // Reads the next bytes of the file into `buffer` until it is full or the file ends, and
  // returns their count: less than the buffer's size only at the end of the file (as it stands
  // when it is reached; a file that grows later is not read further). Errors are the platform's.
  [[nodiscard]] FsResult<std::size_t> read(std::span<std::uint8_t> buffer);

 private:
  explicit FileReader(int fd) : fd_(fd) {}

  int fd_;  // -1 once moved from
};

// The buffers read_pieces reads into: kPieceBuffers of kPieceSize bytes each (2 MiB in all),
// allocated for the call and released after it. Large enough that the calls per byte cost
// nothing and the hash runs at its full width, small enough that a piece is still in the
// processor's cache when it is looked at a second time (pieces of 1 MiB made a 1 GiB import a
// fifth slower; bench/evidence-large-files measures it); enough of them that the two threads
// seldom wait for each other.
inline constexpr std::size_t kPieceSize = std::size_t{256} * 1024;
inline constexpr std::size_t kPieceBuffers = 8;

// What is done with each piece read: `first` on the calling thread, which cannot fail, and
// `then` on a worker thread, whose failure ends the read.
using PieceFirst = std::function<void(std::span<const std::uint8_t>)>;
using PieceThen = std::function<FsStatus(std::span<const std::uint8_t>)>;

// Reads `source` from where it stands to its end, each byte once, into buffers owned here, and
// hands each piece in file order first to `first` on the calling thread, then to `then` on a
// worker thread: reading a piece and `first` of it overlap `then` of the pieces before. Both
// see the same bytes of a piece: its buffer is filled again only once both are done with it.
// Every piece is full (kPieceSize bytes) but the last, which is not empty; an empty file gives
// none. When no worker thread can be started (`start` throws), the calling thread calls `then`
// itself, right after `first`, piece by piece. Stops at the first failure and returns it: a
// read's, `then`'s (no piece is handed to `then` after it failed), or ENOMEM when the buffers
// cannot be had. What `first` or `then` throws ends the read too and is rethrown to the caller,
// on the calling thread, once the worker has ended.
[[nodiscard]] FsStatus read_pieces(FileReader& source, const PieceFirst& first,
                                   const PieceThen& then, const StartThread& start = start_thread);

// A copy of a file, staged in the directory it was copied to, and the BLAKE3 hash of exactly
// the bytes it holds.
struct HashedCopy {
  StagedFile file;
  keelstone::crypto::ContentHash hash;
};

// Copies `source` from where it stands to its end into a new staged file in the directory `dir`
// (a descriptor the caller keeps open while the copy lives; StagedFile:
// flushed to stable storage, to be placed by the caller), hashing the very buffers that are
// written, each byte read once: whatever happens to the source file meanwhile, the hash is the
// hash of the copy. The hash is taken on the calling thread while a worker thread writes (see
// read_pieces). On failure nothing is left in `dir`; the error is the failing call's.
[[nodiscard]] FsResult<HashedCopy> stage_hashed_copy(FileReader& source, int dir,
                                                     FileSystem& fs = system_file_system(),
                                                     const StartThread& start = start_thread);

// The BLAKE3 hash of `source` from where it stands to its end, each byte read once; the hash is
// taken on a worker thread while the calling thread reads ahead (see read_pieces). Errors: a
// read's, or ENOMEM.
[[nodiscard]] FsResult<keelstone::crypto::ContentHash> hash_file(
    FileReader& source, const StartThread& start = start_thread);

}  // namespace casewardenctl::store
