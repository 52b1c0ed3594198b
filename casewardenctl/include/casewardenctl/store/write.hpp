#pragma once

// Whole-file writes. Every file the program writes (the workspace file, evidence blobs, export
// packages) is written beside its target and renamed over it, so that a failed or interrupted
// write never leaves a truncated file behind: readers see either the old content or the new,
// never a mix.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/target.hpp"

namespace casewardenctl::store {

// Replaces the content of `path` with `bytes`, all or nothing:
//   0. looks the path up once (look_up_target) and refuses what check_target refuses;
//   1. writes the bytes to a new temporary file in the directory found, named
//      ".<file name>.tmp-<16 random lower-case hex digits>", created with permission bits 0666
//      less the umask, or with the permission bits of the file being replaced when there is one;
//   2. flushes it to stable storage, closes it and renames it over the name found;
//   3. flushes the directory, so that the rename itself survives a crash.
// A file of another kind (a FIFO, a device, a socket) is never renamed over: the bytes are
// written into it as a write in place does (open_truncated, write, close), with no temporary
// file; a path naming one of this program's descriptors is written into a duplicate of it, at
// its offset, keeping its flags (an append stays an append), and flushed to stable storage when
// it is open on a regular file.
// On a failure in steps 0 to 2 the previous file (or its absence) is untouched and the temporary
// file is removed; the error is the failing call's. A failure in step 3 is reported too, although
// the new content is then already in place.
[[nodiscard]] FsStatus write_file_atomically(const std::filesystem::path& path,
                                             std::string_view bytes,
                                             FileSystem& fs = system_file_system());
[[nodiscard]] FsStatus write_file_atomically(const std::filesystem::path& path,
                                             std::span<const std::uint8_t> bytes,
                                             FileSystem& fs = system_file_system());

// Writes a file that must not exist yet, `name` in the directory `dir`: as write_file_atomically,
// but step 2 moves the new file into place only when nothing is at the name by then (a link
// counts), and otherwise fails with EEXIST, leaving what is there untouched and removing the
// temporary file. `*placed`, when given, is set to true the moment the file is in place, before
// the directory flush whose failure is still reported.
[[nodiscard]] FsStatus write_new_file_atomically(int dir, const std::filesystem::path& name,
                                                 std::string_view bytes,
                                                 FileSystem& fs = system_file_system(),
                                                 bool* placed = nullptr);

// write_file_atomically in two halves, for a caller whose file must not appear before something
// else is done (an export package, before the state that records it is saved): prepare() does
// everything that can be refused, and commit() only puts the bytes in place. prepare() does
// steps 1 and 2 but the rename for a new or regular file; for a file of another kind it opens the
// file for writing there and then (a FIFO waits for its reader in prepare(), not in commit()),
// and for one of this program's descriptors it duplicates it, so that commit() has only the
// write left. Dropped before it is placed, or after a failed place() that left the target
// untouched, it removes its temporary file, unless keep() handed the file over or the flag given
// to keep_once() is set; whatever was at the target stays as it was.
class PendingWrite {
 public:
  // Takes the target as looked up (and checked) by the caller. For a new file or a regular one,
  // writes `bytes` to the temporary file in the target's directory, flushed and closed; for
  // another kind of file, opens it, or duplicates the descriptor, and keeps a copy of `bytes`
  // for place(). On failure nothing is left behind; the error is the failing call's.
  [[nodiscard]] static FsResult<PendingWrite> prepare(WriteTarget target,
                                                      std::span<const std::byte> bytes,
                                                      FileSystem& fs = system_file_system());

  PendingWrite(PendingWrite&& other) noexcept;
  PendingWrite& operator=(PendingWrite&&) = delete;
  PendingWrite(const PendingWrite&) = delete;
  PendingWrite& operator=(const PendingWrite&) = delete;
  ~PendingWrite();

  // place() and then flush(): the first failure.
  [[nodiscard]] FsStatus commit();
  // Renames the temporary file over the name found by the lookup, or writes the kept bytes into
  // the opened file of another kind or descriptor. Allocates nothing: in_place() is true from
  // the moment the rename or the write succeeded. Called once.
  [[nodiscard]] FsStatus place();
  // Flushes what place() did to stable storage: the directory after a rename, so that it
  // survives a crash; the file written into when it is a regular file (a descriptor open on
  // one), which is then closed (a pipe, a terminal, a socket or a device is only closed).
  // Allocates nothing. Precondition: place() succeeded.
  [[nodiscard]] FsStatus flush();
  // Whether the new content has replaced the target (set by place()).
  [[nodiscard]] bool in_place() const { return in_place_; }
  // Whether the target is a file of another kind, written into rather than replaced.
  [[nodiscard]] bool writes_in_place() const { return write_in_place_; }
  // The target, as named in messages.
  [[nodiscard]] const std::filesystem::path& target() const { return target_text_; }
  // Where the temporary file is, as named in messages (empty for a file of another kind). Made
  // by prepare(), so that naming it after a failure allocates nothing.
  [[nodiscard]] const std::filesystem::path& temp_path() const { return temp_text_; }
  // Gives up the temporary file, so that it outlives this object with the bytes it holds, and
  // returns its path as temp_path() names it (empty for a file of another kind, or once in
  // place). Never throws.
  std::filesystem::path keep() noexcept;
  // From the moment `*committed` becomes true (the caller sets it at its own commit point),
  // dropping this object removes nothing: the temporary file is then kept as keep() keeps it.
  // `committed` must outlive this object.
  void keep_once(const bool* committed) noexcept { committed_ = committed; }

 private:
  PendingWrite(FileSystem& fs, WriteTarget target)
      : fs_(&fs), target_(std::move(target)), target_text_(target_.display()) {}

  FileSystem* fs_;
  WriteTarget target_;
  std::filesystem::path target_text_;
  std::string temp_;  // the temporary file's name in the target's directory
  std::filesystem::path temp_text_;
  std::vector<std::byte> in_place_bytes_;
  int fd_ = -1;  // the opened file of another kind, until flush() closes it
  const bool* committed_ = nullptr;
  bool write_in_place_ = false;
  bool in_place_ = false;
};

// The first half of write_file_atomically, for a caller that learns the final name only after
// the bytes are written, or does other work while they are: a new file in the directory `dir`
// (a descriptor the caller keeps open while this object lives), named
// ".staged.tmp-<16 random hex digits>" and created with permission bits 0666 less the umask,
// holding the bytes given, flushed to stable storage and closed. place() then moves it into
// place. Dropped before it is placed (or after place() failed), it removes its file.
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
    Writer(FileSystem& fs, int dir) : fs_(&fs), dir_(dir) {}

    FileSystem* fs_;
    int dir_;
    std::string name_;  // empty once handed to the staged file or moved from
    int fd_ = -1;       // -1 once closed
    std::size_t written_ = 0;
    std::size_t sent_to_storage_ = 0;  // the written bytes whose writeback has been started
  };

  // Creates the file, empty, for the bytes to be appended. Errors: the failing call's.
  [[nodiscard]] static FsResult<Writer> start(int dir, FileSystem& fs = system_file_system());
  // Writes the file whole. On failure nothing is left in `dir`; the error is the failing call's.
  [[nodiscard]] static FsResult<StagedFile> write(int dir, std::span<const std::uint8_t> bytes,
                                                  FileSystem& fs = system_file_system());

  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  // Renames the file to `name` in its directory, replacing one that is there, and flushes the
  // directory so that the rename survives a crash. A failure of the rename leaves the staged
  // file to be removed when this is dropped; a failure of the directory flush is reported
  // although the file is already in place.
  [[nodiscard]] FsStatus place(const std::filesystem::path& name);
  // The staged file's name in its directory (empty once placed).
  [[nodiscard]] const std::string& name() const { return name_; }

 private:
  StagedFile(FileSystem& fs, int dir) : fs_(&fs), dir_(dir) {}

  FileSystem* fs_;
  int dir_;
  std::string name_;  // empty once placed or moved from
};

}  // namespace casewardenctl::store
