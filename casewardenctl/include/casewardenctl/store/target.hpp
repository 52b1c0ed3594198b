#pragma once

// Where a write to a path lands: the path looked up once, by the kernel, and held as descriptors,
// and the checks that refuse before any work what writing there would refuse.

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "casewardenctl/store/fs.hpp"

namespace casewardenctl::store {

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

}  // namespace casewardenctl::store
