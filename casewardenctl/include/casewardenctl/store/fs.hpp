#pragma once

// The file-system seam and descriptors: every platform call that writes goes through
// FileSystem, so that a test can make one of them fail; directories are held open as UniqueFd,
// so that every later call is made relative to what one lookup found. The other file concerns
// build on this: looking up and checking targets (target.hpp), writing whole files (write.hpp),
// temporary names (temp_name.hpp) and reading files (read_file.hpp).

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
#include <utility>
#include <vector>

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

// Opens the directory at `path` (relative to the directory `at`) only to pass through it, with
// O_PATH: the descriptor serves as the starting point of later lookups, and needs no more than
// the permission to search the directory, so that a directory its user may pass through but not
// list (mode 711) is passed as every other lookup passes it. It cannot be read, flushed or
// locked: reopen "." relative to it (open_directory) for that.
[[nodiscard]] FsResult<UniqueFd> pass_through_directory(const std::filesystem::path& path,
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
// held open since the lookup of the path, taken as they are kept (std::string), so that no call
// allocates: the calls after a command's commit point must succeed even with no memory left.
class FileSystem {
 public:
  FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;
  virtual ~FileSystem() = default;

  // Creates `name` in `dir` for writing; fails with EEXIST when anything already exists there
  // (a link too, which is never followed). The permission bits are `mode` less the process
  // umask. Returns the open descriptor.
  [[nodiscard]] virtual FsResult<int> create_new(int dir, const std::string& name, mode_t mode);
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
  [[nodiscard]] virtual FsStatus rename(int dir, const std::string& from, const std::string& to);
  // Moves `from` to `to` (both in `dir`) only when nothing exists at `to`, atomically; fails with
  // EEXIST, changing nothing, when something does.
  [[nodiscard]] virtual FsStatus rename_no_replace(int dir, const std::string& from,
                                                   const std::string& to);
  // Flushes the directory's entries to stable storage.
  [[nodiscard]] virtual FsStatus sync_directory(int dir);
  // Removes the entry `name` of `dir` (a link itself, never what it names); used only to clean
  // up, so its outcome is not reported. Takes the name as it is kept, so that a cleanup (in a
  // destructor, perhaps with no memory left) allocates nothing.
  virtual void remove(int dir, const std::string& name);
  // Succeeds when this process may write the existing file `name` of `dir` (its effective ids);
  // with an empty name, the file `dir` refers to. Otherwise the refusal, EACCES for a file it
  // lacks permission on.
  [[nodiscard]] virtual FsStatus check_writable(int dir, const std::string& name);
  // Opens the entry `name` of `dir` itself with O_PATH (a link is not followed): a descriptor
  // that names the file without reading or writing it, for the checks and the open that follow
  // (open_truncated). Returns the descriptor.
  [[nodiscard]] virtual FsResult<int> open_path(int dir, const std::string& name);
  // Opens the file that `file` (a descriptor opened with O_PATH) refers to for writing,
  // truncating it, as a write in place does (a FIFO waits for its reader). The file is the one
  // the descriptor was opened on, whatever has happened to its name since. Returns the open
  // descriptor.
  [[nodiscard]] virtual FsResult<int> open_truncated(int file);
};

// The process-wide real file system.
[[nodiscard]] FileSystem& system_file_system();

}  // namespace casewardenctl::store
