#pragma once

// Whole-file reads and writes of the workspace directory. Every file the program writes (the
// workspace file, evidence blobs, export packages) goes through write_file_atomically, so that a
// failed or interrupted write never leaves a truncated file behind: readers see either the old
// content or the new, never a mix.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "keelstone/json/input.hpp"

namespace casewardenctl::store {

using FsStatus = std::expected<void, std::error_code>;
template <class T>
using FsResult = std::expected<T, std::error_code>;

// The platform calls behind write_file_atomically, one virtual function per call. The base
// class performs them for real (POSIX); a test derives from it and overrides the one call it
// wants to fail. Errors are the platform's errno values in the generic category.
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // Creates `path` for writing; fails with EEXIST when anything already exists there. The
  // permission bits are `mode` less the process umask. Returns the open descriptor.
  [[nodiscard]] virtual FsResult<int> create_new(const std::filesystem::path& path, mode_t mode);
  // Sets the permission bits of an open file exactly (no umask).
  [[nodiscard]] virtual FsStatus set_mode(int fd, mode_t mode);
  // Writes a prefix of `bytes` (at least one byte) and returns its length.
  [[nodiscard]] virtual FsResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes);
  // Starts writing the given range of the file's data to storage without waiting for it, so
  // that a long write and its flush overlap. Only a hint: sync() is what makes data durable and
  // reports failures, so this reports none.
  virtual void start_writeback(int fd, std::size_t offset, std::size_t length);
  // Flushes the file's data and metadata to stable storage.
  [[nodiscard]] virtual FsStatus sync(int fd);
  // Closes the descriptor; it is released even when an error is reported.
  [[nodiscard]] virtual FsStatus close(int fd);
  // Atomically replaces `to` by `from` (both in one directory).
  [[nodiscard]] virtual FsStatus rename(const std::filesystem::path& from,
                                        const std::filesystem::path& to);
  // Moves `from` to `to` (both in one directory) only when nothing exists at `to`, atomically;
  // fails with EEXIST, changing nothing, when something does.
  [[nodiscard]] virtual FsStatus rename_no_replace(const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
  // Flushes the directory's entries to stable storage.
  [[nodiscard]] virtual FsStatus sync_directory(const std::filesystem::path& dir);
  // Removes a file; used only to clean up after a failure, so its outcome is not reported.
  virtual void remove(const std::filesystem::path& path);
  // Succeeds when this process may write the existing file at `path` (its effective ids, links
  // followed); otherwise the refusal, EACCES for a file it lacks permission on.
  [[nodiscard]] virtual FsStatus check_writable(const std::filesystem::path& path);
  // Opens the existing file at `path` for writing, truncating it, as a write in place does (a
  // FIFO waits for its reader). Returns the open descriptor.
  [[nodiscard]] virtual FsResult<int> open_truncated(const std::filesystem::path& path);
};

// The process-wide real file system.
[[nodiscard]] FileSystem& system_file_system();

// Replaces the content of `path` with `bytes`, all or nothing:
//   0. refuses, before anything is written, what a write in place would refuse: an existing file
//      this process may not write (check_writable's error, EACCES) and a directory (EISDIR);
//      and for an existing regular file what its rename would refuse: a file in a sticky
//      directory that neither this process's user nor the directory's owner owns (EPERM, unless
//      the process may override that rule) and a file that is a mount point (EBUSY);
//   1. writes the bytes to a new temporary file in the same directory, named
//      ".<file name>.tmp-<16 random hex digits>", created with permission bits 0666 less the
//      umask, or with the permission bits of the file being replaced when there is one;
//   2. flushes it to stable storage, closes it and renames it over `path`;
//   3. flushes the directory, so that the rename itself survives a crash.
// Only a new file or a regular one is replaced so. An existing file of any other kind (a FIFO, a
// device, a socket) is never renamed over: the bytes are written into it as a write in place
// does (open_truncated, write, close), with no temporary file and no flush.
// Symbolic links at `path` are followed, as a write in place would follow them: the file at the
// end of the chain is replaced (created, for a dangling link) and the links stay. Fails with
// ELOOP after 40 links. The directory of that file must exist.
// On a failure in steps 0 to 2 the previous file (or its absence) is untouched and the temporary
// file is removed; the error is the failing call's. A failure in step 3 is reported too, although
// the new content is then already in place.
[[nodiscard]] FsStatus write_file_atomically(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             FileSystem& fs = system_file_system());
[[nodiscard]] FsStatus write_file_atomically(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes,
                                             FileSystem& fs = system_file_system());

// The same for a file that must not exist yet: step 2 moves the new file into place only when
// nothing is at `path` (the end of its link chain) by then, and otherwise fails with EEXIST,
// leaving what is there untouched and removing the temporary file. No permissions are kept.
// `*placed`, when given, is set to true the moment the file is in place, before the directory
// flush whose failure is still reported.
[[nodiscard]] FsStatus write_new_file_atomically(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 FileSystem& fs = system_file_system(),
                                                 bool* placed = nullptr);

// The file a write to `path` lands in: the end of the chain of symbolic links that starts at
// `path`, followed as write_file_atomically follows them, whether or not a file exists there
// yet. Errors: ELOOP after 40 links, or the error of reading a link.
[[nodiscard]] FsResult<std::filesystem::path> write_target(const std::filesystem::path& path);

// Step 0 of write_file_atomically alone, for a caller that refuses a target before doing any
// work: succeeds for a file that does not exist yet (nor the directory it would go in).
[[nodiscard]] FsStatus check_replaceable(const std::filesystem::path& path,
                                         FileSystem& fs = system_file_system());

// write_file_atomically in two halves, for a caller whose file must not appear before something
// else is done (an export package, before the state that records it is saved): prepare() does
// everything that can be refused, and commit() only puts the bytes in place. prepare() does
// steps 0 to 2 but the rename for a new or regular file; for a file of another kind it opens the
// file for writing there and then (a FIFO waits for its reader in prepare(), not in commit()),
// so that commit() has only the write left. Dropped before it is committed, or after a failed
// commit that left the target untouched, it removes its temporary file, unless keep() handed the
// file over; whatever was at the target stays as it was.
class PendingWrite {
 public:
  // For a new file or a regular one, writes `bytes` to the temporary file, flushed and closed;
  // for another kind of file, opens it (links resolved by the kernel, so that /dev/stdout and
  // /proc/self/fd/N reach the pipe they stand for) and keeps a copy of `bytes` for commit(). On
  // failure nothing is left behind; the error is the failing call's.
  [[nodiscard]] static FsResult<PendingWrite> prepare(const std::filesystem::path& path,
                                                      std::span<const std::byte> bytes,
                                                      FileSystem& fs = system_file_system());

  PendingWrite(PendingWrite&& other) noexcept;
  PendingWrite& operator=(PendingWrite&&) = delete;
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  ~PendingWrite();

  // place() and then flush(): the first failure.
  [[nodiscard]] FsStatus commit();
  // Renames the temporary file over the target, or writes the kept bytes into the opened file
  // of another kind (and closes it). Allocates nothing: in_place() is true from the moment the
  // rename succeeded. Called once.
  [[nodiscard]] FsStatus place();
  // Flushes the directory after the rename, so that it survives a crash (nothing for a file of
  // another kind). Allocates nothing. Precondition: place() succeeded.
  [[nodiscard]] FsStatus flush();
  // Whether the new content has replaced the target (set by place()).
  [[nodiscard]] bool in_place() const { return in_place_; }
  // Whether the target is a file of another kind, written into rather than replaced.
  [[nodiscard]] bool writes_in_place() const { return fd_ >= 0 || write_in_place_; }
  // The file the new content ends in: the end of the link chain of the path given.
  [[nodiscard]] const std::filesystem::path& target() const { return target_; }
  // Gives up the temporary file, so that it outlives this object with the bytes it holds, and
  // returns its path (empty for a file of another kind, or once in place). Never throws.
  std::filesystem::path keep() noexcept;

 private:
  PendingWrite(FileSystem& fs, std::filesystem::path target)
      : fs_(&fs), target_(std::move(target)) {}

  FileSystem* fs_;
  std::filesystem::path target_;  // the end of the link chain
  std::filesystem::path dir_;     // the directory flushed after the rename
  std::filesystem::path temp_;    // empty when writing in place, once renamed, or moved from
  std::vector<std::byte> in_place_bytes_;
  int fd_ = -1;  // the opened file of another kind, until place() closes it
  bool write_in_place_ = false;
  bool in_place_ = false;
};

// The first half of write_file_atomically, for a caller that learns the final name only after
// the bytes are written, or does other work while they are: a new file in `dir`, named
// ".staged.tmp-<16 random hex digits>" and created with permission bits 0666 less the umask,
// holding the bytes given, flushed to stable storage and closed. place() then moves it into
// place. Dropped before it is placed (or after place() failed), it removes its file. `dir` must
// exist.
class StagedFile {
 public:
  // A staged file being written, for bytes that arrive in pieces (a file too large to hold in
  // memory, copied as it is read). Each piece is appended as it comes, and every 16 MiB written
  // are sent on to storage at once, so that a large file's flush overlaps its write and the
  // final flush has little left to do. Dropped unfinished (after a failure, say), it closes and
  // removes its file.
  class Writer {
   public:
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;
    ~Writer();

    // Appends `bytes` (possibly none) to the file. After a failure the writer is only dropped.
    [[nodiscard]] FsStatus append(std::span<const std::uint8_t> bytes);
    // Flushes the file to stable storage and closes it: the staged file, which owns it from
    // then on. On failure the file is removed; the error is the failing call's. Precondition:
    // every append succeeded, and finish() was not called before.
    [[nodiscard]] FsResult<StagedFile> finish();

   private:
    friend class StagedFile;
    Writer(FileSystem& fs, std::filesystem::path dir, std::filesystem::path path, int fd)
        : fs_(&fs), dir_(std::move(dir)), path_(std::move(path)), fd_(fd) {}

    FileSystem* fs_;
    std::filesystem::path dir_;
    std::filesystem::path path_;  // empty once handed to the staged file or moved from
    int fd_;                      // -1 once closed
    std::size_t written_ = 0;
    std::size_t sent_to_storage_ = 0;  // the written bytes whose writeback has been started
  };

  // Creates the file, empty, for the bytes to be appended. Errors: the failing call's.
  [[nodiscard]] static FsResult<Writer> start(const std::filesystem::path& dir,
                                              FileSystem& fs = system_file_system());
  // Writes the file whole. On failure nothing is left in `dir`; the error is the failing call's.
  [[nodiscard]] static FsResult<StagedFile> write(const std::filesystem::path& dir,
                                                  std::span<const std::uint8_t> bytes,
                                                  FileSystem& fs = system_file_system());

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the file to `path`, which names a file in the same directory, replacing one that is
  // there, and flushes the directory so that the rename survives a crash. A failure of the rename
  // leaves the staged file to be removed when this is dropped; a failure of the directory flush
  // is reported although the file is already in place.
  [[nodiscard]] FsStatus place(const std::filesystem::path& path);

 private:
  StagedFile(FileSystem& fs, std::filesystem::path dir, std::filesystem::path path)
      : fs_(&fs), dir_(std::move(dir)), path_(std::move(path)) {}

  FileSystem* fs_;
  std::filesystem::path dir_;
  std::filesystem::path path_;  // empty once placed or moved from
};

// Starts `work` on a new thread and returns it. Throws when no thread can be started, as
// std::thread's constructor does (std::system_error, std::bad_alloc); its callers take any
// exception from it, and a thread that is not joinable, to mean "no thread", and do the work on
// the calling thread instead.
using StartThread = std::function<std::thread(std::function<void()> work)>;

// The default: std::thread's constructor.
[[nodiscard]] std::thread start_thread(std::function<void()> work);

// Reads the whole file at `path` with read(), into memory of its own followed by the room that
// lets the JSON parser read it where it lies. Errors are the platform's (ENOENT when it does not
// exist, EISDIR for a directory, ...). A file that another program changes meanwhile gives the
// bytes read() returned, up to the end it reported; the text never changes afterwards, however
// the file does. A large file is read on a few threads at once, started with `start`; a thread
// that cannot be started (`start` throws, whatever it throws) leaves its part to the calling
// thread, and the result is the same; what a thread throws is rethrown to the caller.
[[nodiscard]] FsResult<keelstone::json::PaddedText> read_file(
    const std::filesystem::path& path, const StartThread& start = start_thread);

}  // namespace casewardenctl::store
