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
  WriteTarget(WriteTarget&& other) noexcept = default;
  WriteTarget& operator=(WriteTarget&& other) noexcept = default;
  WriteTarget(const WriteTarget&) = delete;
  WriteTarget& operator=(const WriteTarget&) = delete;
  ~WriteTarget() = default;

  // The same target for a second user: the descriptors duplicated. Errors: the platform's
  // (EMFILE).
  [[nodiscard]] FsResult<WriteTarget> share() const;
  // How the file is named in messages: the directory as it was reached, and the name in it (the
  // path as given for kSpecial and kDescriptor).
  [[nodiscard]] std::filesystem::path display() const;

  Kind kind = Kind::kNew;
  UniqueFd dir;                     // kNew, kRegular: the directory that holds the file
  std::string name;                 // kNew, kRegular: its name there
  std::filesystem::path dir_text;   // kNew, kRegular: the directory as reached, for messages
  std::filesystem::path path_text;  // the path as given
  UniqueFd file;                    // kSpecial: the file itself, opened with O_PATH
  int descriptor = -1;              // kDescriptor: this program's descriptor the path names
  struct stat status {};            // the file found (all but kNew)
};

// Looks `path` up once (relative to the directory `at`), letting the kernel follow its links
// with the protections it applies to them, and holds what it found:
//   - "/dev/stdout", "/dev/stderr", "/dev/stdin", "/dev/fd/N", "/proc/self/fd/N" and
//     "/proc/<this process>/fd/N" that reach an open descriptor of this process name that
//     descriptor (kDescriptor), whatever it is open on: a pipe, a device, a regular file, or
//     one that no name reaches (an anonymous file, a memfd, a removed file), which the caller
//     holds and reads back through its own descriptor. EBADF when it is not open, or not open
//     for writing;
//   - a name whose final link leads nowhere, with `create_at_dangling_link`: the kernel creates
//     the file the link names, empty (permission bits 0666 less the umask), so that the write
//     lands there as a write in place would. That file stays, whatever happens next: the
//     kernel's creation through a link cannot be made exclusive, so nothing proves it is still
//     the one this lookup made. Without `create_at_dangling_link`, the link's own name counts as
//     kNew (a new file there fails with EEXIST);
//   - a regular file reached through links is held by the directory it is in and its name
//     there, as the kernel reports them; a lookup that races a rename of it fails with ENOENT;
//   - a FIFO, a device or a socket is held by a descriptor opened on it, and its status is read
//     from that descriptor: an entry replaced between the reading and the open (by a hard link
//     to another file, say) fails with EAGAIN rather than hand on a file that was never checked.
// Errors: EISDIR for a directory (or a path ending in "/", "." or ".."); otherwise the
// platform's (ENOENT for a missing directory, ELOOP, EACCES, ...).
[[nodiscard]] FsResult<WriteTarget> look_up_target(const std::filesystem::path& path,
                                                   int at = AT_FDCWD,
                                                   bool create_at_dangling_link = true,
                                                   FileSystem& fs = system_file_system());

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
