#pragma once

// Whole-file reads and writes of the workspace directory. Every file the program writes (the
// workspace file, evidence blobs, export packages) is written beside its target and renamed over
// it, so that a failed or interrupted write never leaves a truncated file behind: readers see
// either the old content or the new, never a mix. A path is looked up once, by the kernel; every
// later step goes through the descriptors that lookup left, so that a link planted or a
// directory swapped meanwhile cannot redirect a write.

#include <fcntl.h>
#include <sys/stat.h>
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

// A descriptor owned by one object and closed when it is dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] explicit operator bool() const { return fd_ >= 0; }
  // Closes the descriptor now, if there is one.
  void reset() noexcept;

 private:
  int fd_ = -1;
};

// Opens the directory at `path` (relative to the directory `at`) for reading, its links followed
// by the kernel. The descriptor serves every later call made relative to the directory, so that a
// link planted or a directory renamed after this lookup changes nothing about where they land.
[[nodiscard]] FsResult<UniqueFd> open_directory(const std::filesystem::path& path,
                                                int at = AT_FDCWD);

// Whether two statuses are of one file (device and inode), whatever paths reached them: a link, a
// hard link, a bind mount, a name that differs only in case.
[[nodiscard]] inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Calls `visit` with the name and inode number of each entry of the directory `dir`, as they
// come (objects/ holds a file per evidence item), until it returns false. The listing has a
// descriptor of its own, so `dir` may be used meanwhile. Each name is a view of the listing's own
// C string, so its data() may be handed on to a call that takes one. A directory that cannot be
// listed has no entries.
void for_each_name(int dir, const std::function<bool(std::string_view name, ino_t inode)>& visit);

// The platform calls behind write_file_atomically, one virtual function per call. The base
// class performs them for real (POSIX); a test derives from it and overrides the one call it
// wants to fail, or to change the file system between two calls. Errors are the platform's errno
// values in the generic category. Names are single names in the directory `dir`, a descriptor
// held open since the lookup of the path.
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // Creates `name` in `dir` for writing; fails with EEXIST when anything already exists there
  // (a link too, which is never followed). The permission bits are `mode` less the process
  // umask. Returns the open descriptor.
  [[nodiscard]] virtual FsResult<int> create_new(int dir, const std::filesystem::path& name,
                                                 mode_t mode);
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
  // Atomically replaces the entry `to` of `dir` by its entry `from`; a link at `to` is replaced
  // itself, never followed.
  [[nodiscard]] virtual FsStatus rename(int dir, const std::filesystem::path& from,
                                        const std::filesystem::path& to);
  // Moves `from` to `to` (both in `dir`) only when nothing exists at `to`, atomically; fails with
  // EEXIST, changing nothing, when something does.
  [[nodiscard]] virtual FsStatus rename_no_replace(int dir, const std::filesystem::path& from,
                                                   const std::filesystem::path& to);
  // Flushes the directory's entries to stable storage.
  [[nodiscard]] virtual FsStatus sync_directory(int dir);
  // Removes the entry `name` of `dir` (a link itself, never what it names); used only to clean
  // up, so its outcome is not reported. Takes the name as it is kept, so that a cleanup (in a
  // destructor, perhaps with no memory left) allocates nothing.
  virtual void remove(int dir, const std::string& name);
  // Succeeds when this process may write the existing file `name` of `dir` (its effective ids);
  // with an empty name, the file `dir` refers to. Otherwise the refusal, EACCES for a file it
  // lacks permission on.
  [[nodiscard]] virtual FsStatus check_writable(int dir, const std::filesystem::path& name);
  // Opens the file that `file` (a descriptor opened with O_PATH) refers to for writing,
  // truncating it, as a write in place does (a FIFO waits for its reader). The file is the one
  // the descriptor was opened on, whatever has happened to its name since. Returns the open
  // descriptor.
  [[nodiscard]] virtual FsResult<int> open_truncated(int file);
};

// The process-wide real file system.
[[nodiscard]] FileSystem& system_file_system();

// Where a write to a path lands, found by one lookup of that path: every later check and write
// goes through the descriptors held here, never through the path again.
class WriteTarget {
 public:
  enum class Kind {
    kNew,         // nothing there yet: `name` in `dir` is created
    kRegular,     // a regular file: `name` in `dir` is replaced whole
    kSpecial,     // a FIFO, a device or a socket: `file` is opened and written into
    kDescriptor,  // one of this program's own open descriptors: a duplicate is written into
  };

  WriteTarget() = default;
  WriteTarget(WriteTarget&& other) noexcept;
  WriteTarget& operator=(WriteTarget&& other) noexcept;
  WriteTarget(const WriteTarget&) = delete;
  WriteTarget& operator=(const WriteTarget&) = delete;
  // Removes the placeholder made for a dangling link, unless it was written or handed over.
  ~WriteTarget();

  // The same target for a second user: the descriptors duplicated, the placeholder (if any) left
  // to this one. Errors: the platform's (EMFILE).
  [[nodiscard]] FsResult<WriteTarget> share() const;
  // How the file is named in messages: the directory as it was reached, and the name in it (the
  // path as given for kSpecial and kDescriptor).
  [[nodiscard]] std::filesystem::path display() const;
  // Gives up the placeholder: whatever happens, it stays.
  void keep_placeholder() noexcept { placeholder_ = false; }

  Kind kind = Kind::kNew;
  UniqueFd dir;                     // kNew, kRegular: the directory that holds the file
  std::string name;                 // kNew, kRegular: its name there
  std::filesystem::path dir_text;   // kNew, kRegular: the directory as reached, for messages
  std::filesystem::path path_text;  // the path as given
  UniqueFd file;                    // kSpecial: the file itself, opened with O_PATH
  int descriptor = -1;              // kDescriptor: this program's descriptor the path names
  struct stat status {};            // the file found (all but kNew)

 private:
  friend FsResult<WriteTarget> look_up_target(const std::filesystem::path& path, int at,
                                              bool create_at_dangling_link);
  void remove_placeholder() noexcept;

  // An empty file this lookup created where a dangling link pointed, to learn where it lands.
  bool placeholder_ = false;
};

// Looks `path` up once (relative to the directory `at`), letting the kernel follow its links
// with the protections it applies to them, and holds what it found:
//   - "/dev/stdout", "/dev/stderr", "/dev/stdin", "/dev/fd/N", "/proc/self/fd/N" and
//     "/proc/<this process>/fd/N" that reach an open descriptor of this process name that
//     descriptor (kDescriptor): EBADF when it is not open, or not open for writing;
//   - a name whose final link leads nowhere, with `create_at_dangling_link`: the kernel creates
//     the file the link names, empty (permission bits 0666 less the umask), so that the write
//     lands there as a write in place would; the placeholder is removed again when the target is
//     dropped unwritten. Without it, the link's own name counts as kNew (a new file there fails
//     with EEXIST);
//   - a regular file reached through links is held by the directory it is in and its name
//     there, as the kernel reports them; a lookup that races a rename of it fails with ENOENT.
// Errors: EISDIR for a directory (or a path ending in "/", "." or ".."); otherwise the
// platform's (ENOENT for a missing directory, ELOOP, EACCES, ...).
[[nodiscard]] FsResult<WriteTarget> look_up_target(const std::filesystem::path& path,
                                                   int at = AT_FDCWD,
                                                   bool create_at_dangling_link = true);

// Refuses, before anything is written, what writing `target` whole would refuse, through the
// descriptors the lookup holds:
//   - a file this process may not write (check_writable's error, EACCES), or a kNew or
//     kRegular target in a directory it may not write;
//   - a file marked immutable or append-only, or a kNew or kRegular target in a directory so
//     marked (EPERM);
//   - for a regular file, what renaming a new one over it would refuse: a file in a sticky
//     directory that neither this process's user nor the directory's owner owns (EPERM, unless
//     the process may override that rule) and a file that is a mount point (EBUSY).
[[nodiscard]] FsStatus check_target(const WriteTarget& target,
                                    FileSystem& fs = system_file_system());

// Replaces the content of `path` with `bytes`, all or nothing:
//   0. looks the path up once (look_up_target) and refuses what check_target refuses;
//   1. writes the bytes to a new temporary file in the directory found, named
//      ".<file name>.tmp-<16 random lower-case hex digits>", created with permission bits 0666
//      less the umask, or with the permission bits of the file being replaced when there is one;
//   2. flushes it to stable storage, closes it and renames it over the name found;
//   3. flushes the directory, so that the rename itself survives a crash.
// A file of another kind (a FIFO, a device, a socket) is never renamed over: the bytes are
// written into it as a write in place does (open_truncated, write, close), with no temporary
// file and no flush; a path naming one of this program's descriptors is written into a
// duplicate of it, at its offset, keeping its flags (an append stays an append).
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

// The name of a temporary file that this program makes beside the file `name`:
// ".<name>.tmp-" and 16 lower-case hex digits. Whether `candidate` is exactly such a name.
[[nodiscard]] bool is_temp_name_of(std::string_view candidate, std::string_view name);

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
  // the opened file of another kind (and closes it). Allocates nothing: in_place() is true from
  // the moment the rename succeeded. Called once.
  [[nodiscard]] FsStatus place();
  // Flushes the directory after the rename, so that it survives a crash (nothing for a file of
  // another kind). Allocates nothing. Precondition: place() succeeded.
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
  int fd_ = -1;  // the opened file of another kind, until place() closes it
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
// read_file of the file `name` in the directory `dir` (links followed by the kernel).
[[nodiscard]] FsResult<keelstone::json::PaddedText> read_file_at(
    int dir, const std::filesystem::path& name, const StartThread& start = start_thread);

}  // namespace casewardenctl::store
