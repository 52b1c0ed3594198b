#include "casewardenctl/store/target.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "sys.hpp"

namespace casewardenctl::store {

using detail::error_of;
using detail::last_error;
using detail::retry_open_at;

namespace {

// The descriptor of this process that `path` names as text: "/dev/stdout" and its kin, and the
// descriptor directories of /proc. Only these exact spellings: they are what a user or a shell
// (">(...)") writes, and the kernel's lookup confirms each before it is used.
std::optional<int> descriptor_named(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (text == "/dev/stdin") return 0;
  if (text == "/dev/stdout") return 1;
  if (text == "/dev/stderr") return 2;
  std::string own = "/proc/";
  own.append(std::to_string(::getpid())).append("/fd/");
  for (const std::string_view prefix :
       {std::string_view("/dev/fd/"), std::string_view("/proc/self/fd/"),
        std::string_view("/proc/thread-self/fd/"), std::string_view(own)}) {
    if (!text.starts_with(prefix)) continue;
    const std::string_view digits = std::string_view(text).substr(prefix.size());
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    int n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  return std::nullopt;
}

// The directory entry of the regular file `file` (an O_PATH descriptor): the kernel names the
// file it found, and the entry of that name is taken only when it is still that very file.
FsStatus entry_of(int file, const struct stat& st, WriteTarget& out) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::array<char, PATH_MAX + 1> buffer{};
    const std::string link = "/proc/self/fd/" + std::to_string(file);
    const ssize_t n = ::readlink(link.c_str(), buffer.data(), PATH_MAX);
    if (n < 0) return std::unexpected(last_error());
    const std::filesystem::path found(std::string(buffer.data(), static_cast<std::size_t>(n)));
    // A file unlinked meanwhile, or one outside this process's view of the tree, has no entry.
    if (!found.is_absolute() || found.filename().empty()) {
      return std::unexpected(error_of(std::errc::no_such_file_or_directory));
    }
    auto dir = open_directory(found.parent_path());
    if (!dir) return std::unexpected(dir.error());
    struct stat named {};
    if (::fstatat(dir->get(), found.filename().c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(named, st)) {
      out.dir = std::move(*dir);
      out.name = found.filename().native();
      out.dir_text = found.parent_path();
      return {};
    }
  }
  return std::unexpected(error_of(std::errc::no_such_file_or_directory));
}

// Whether the file's attributes forbid replacing it or writing into it: immutable or
// append-only. Read from statx where the file system reports them, else with FS_IOC_GETFLAGS.
bool is_locked_down(int dir, const char* name) {
  struct statx sx {};
  const int flags = (*name == '\0' ? AT_EMPTY_PATH : 0) | AT_SYMLINK_NOFOLLOW;
  if (::statx(dir, name, flags, STATX_BASIC_STATS, &sx) == 0) {
    constexpr std::uint64_t kBoth = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    if ((sx.stx_attributes_mask & kBoth) == kBoth) return (sx.stx_attributes & kBoth) != 0;
  }
  const int fd =
      retry_open_at(dir, *name == '\0' ? "." : name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW);
  if (fd < 0) return false;
  int attributes = 0;
  const bool known = ::ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0;
  ::close(fd);
  return known && (attributes & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0;
}

// Whether this process may rename over or remove another user's file in a sticky directory.
bool may_override_ownership() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return ::geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// Refuses, before anything is written, what renaming a new file over the existing regular file
// would refuse: the rename is the last step of a write, and for a package it comes after the
// state that records it is saved, when a refusal could no longer undo anything.
FsStatus check_renamable(const WriteTarget& target, const struct stat& dir_st) {
  // A file mounted over the name cannot be replaced (EBUSY). The kernel says so where it can;
  // otherwise a device other than the directory's gives it away.
  struct statx sx {};
  if (::statx(target.dir.get(), target.name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &sx) ==
          0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    if ((sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
      return std::unexpected(error_of(std::errc::device_or_resource_busy));
    }
  } else if (target.status.st_dev != dir_st.st_dev) {
    return std::unexpected(error_of(std::errc::device_or_resource_busy));
  }
  // In a sticky directory (/tmp) only the file's owner, the directory's owner or a process that
  // may override ownership can replace a file, even one that everybody may write.
  if ((dir_st.st_mode & S_ISVTX) != 0) {
    const uid_t me = ::geteuid();
    if (target.status.st_uid != me && dir_st.st_uid != me && !may_override_ownership()) {
      return std::unexpected(error_of(std::errc::operation_not_permitted));
    }
  }
  return {};
}

}  // namespace

FsResult<WriteTarget> WriteTarget::share() const {
  WriteTarget copy;
  copy.kind = kind;
  const auto duplicate = [](const UniqueFd& fd) -> FsResult<UniqueFd> {
    if (!fd) return UniqueFd();
    const int dup = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return std::unexpected(last_error());
    return UniqueFd(dup);
  };
  auto shared_dir = duplicate(dir);
  if (!shared_dir) return std::unexpected(shared_dir.error());
  copy.dir = std::move(*shared_dir);
  auto shared_file = duplicate(file);
  if (!shared_file) return std::unexpected(shared_file.error());
  copy.file = std::move(*shared_file);
  copy.name = name;
  copy.dir_text = dir_text;
  copy.path_text = path_text;
  copy.descriptor = descriptor;
  copy.status = status;
  return copy;
}

std::filesystem::path WriteTarget::display() const {
  if (kind == Kind::kSpecial || kind == Kind::kDescriptor) return path_text;
  return dir_text / name;
}

FsResult<WriteTarget> look_up_target(const std::filesystem::path& path, int at,
                                     bool create_at_dangling_link, FileSystem& fs) {
  WriteTarget target;
  target.path_text = path;
  if (const auto n = at == AT_FDCWD ? descriptor_named(path) : std::nullopt) {
    struct stat own {};
    if (::fstat(*n, &own) != 0) return std::unexpected(error_of(std::errc::bad_file_descriptor));
    // Confirmed by the kernel's own lookup of the path: an unusual /dev or /proc that leads
    // elsewhere makes it an ordinary path.
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && same_file(named, own)) {
      const int flags = ::fcntl(*n, F_GETFL);
      if (flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
        return std::unexpected(error_of(std::errc::bad_file_descriptor));
      }
      target.kind = WriteTarget::Kind::kDescriptor;
      target.descriptor = *n;
      target.status = own;
      return target;
    }
  }
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(error_of(std::errc::is_a_directory));
  }
  std::filesystem::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  auto dir = open_directory(parent, at);
  if (!dir) return std::unexpected(dir.error());
  // The name in the directory just opened is where the write lands.
  const auto held_here = [&](WriteTarget::Kind kind) -> FsResult<WriteTarget> {
    target.kind = kind;
    target.dir = std::move(*dir);
    target.name = name.native();
    target.dir_text = std::move(parent);
    return std::move(target);
  };

  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) return std::unexpected(last_error());
    return held_here(WriteTarget::Kind::kNew);
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(error_of(std::errc::is_a_directory));
  if (!S_ISLNK(st.st_mode)) {
    target.status = st;
    // A regular file is only ever renamed over, by its name in the held directory, never opened.
    if (S_ISREG(st.st_mode)) return held_here(WriteTarget::Kind::kRegular);
    // Anything else is written into through a descriptor, so the descriptor must be on the file
    // just read: an entry swapped in between (a hard link to an evidence file in place of a
    // FIFO) would otherwise be written into unchecked.
    auto path_fd = fs.open_path(dir->get(), name.native());
    if (!path_fd) return std::unexpected(path_fd.error());
    UniqueFd opened(*path_fd);
    struct stat held {};
    if (::fstat(opened.get(), &held) != 0) return std::unexpected(last_error());
    if (!same_file(held, st) || (held.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
      return std::unexpected(error_of(std::errc::resource_unavailable_try_again));
    }
    target.kind = WriteTarget::Kind::kSpecial;
    target.status = held;
    target.file = std::move(opened);
    return target;
  }
  // A link: the kernel follows it, once, with the protections it gives links in shared
  // directories, and says where it ended.
  const int file = retry_open_at(dir->get(), name.c_str(), O_PATH);
  if (file < 0) {
    if (errno != ENOENT) return std::unexpected(last_error());
    // A link that leads nowhere. Unless asked to create, its own name is the new file's (and
    // a move that must not replace anything is refused there).
    if (!create_at_dangling_link) return held_here(WriteTarget::Kind::kNew);
    // A write in place would create the file it names, and only the kernel's creation says
    // where that is. O_NONBLOCK: should a FIFO appear there meanwhile, this must not wait for
    // its reader.
    const int made =
        retry_open_at(dir->get(), name.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_NOCTTY, 0666);
    if (made < 0) return std::unexpected(last_error());
    const UniqueFd created(made);
    if (::fstat(made, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(error_of(std::errc::file_exists));
    target.kind = WriteTarget::Kind::kRegular;
    target.status = st;
    if (auto entry = entry_of(made, st, target); !entry) return std::unexpected(entry.error());
    return target;
  }
  UniqueFd found(file);
  if (::fstat(file, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(error_of(std::errc::is_a_directory));
  target.status = st;
  if (!S_ISREG(st.st_mode)) {
    target.kind = WriteTarget::Kind::kSpecial;
    target.file = std::move(found);
    return target;
  }
  target.kind = WriteTarget::Kind::kRegular;
  if (auto entry = entry_of(file, st, target); !entry) return std::unexpected(entry.error());
  return target;
}

FsStatus check_target(const WriteTarget& target, FileSystem& fs) {
  using Kind = WriteTarget::Kind;
  switch (target.kind) {
    case Kind::kDescriptor:
      return {};
    case Kind::kSpecial:
      if (auto writable = fs.check_writable(target.file.get(), {}); !writable) return writable;
      return {};
    case Kind::kNew:
    case Kind::kRegular:
      break;
  }
  struct stat dir_st {};
  if (::fstat(target.dir.get(), &dir_st) != 0) return std::unexpected(last_error());
  // The file itself, for a write in place would need it; the directory, for the new file is
  // made there and renamed into place.
  if (target.kind == Kind::kRegular) {
    if (auto writable = fs.check_writable(target.dir.get(), target.name); !writable) {
      return writable;
    }
  }
  if (auto writable = fs.check_writable(target.dir.get(), {}); !writable) return writable;
  // The new file is renamed into place: an immutable or append-only directory refuses that,
  // and such a file refuses to be replaced.
  if (is_locked_down(target.dir.get(), "") ||
      (target.kind == Kind::kRegular && is_locked_down(target.dir.get(), target.name.c_str()))) {
    return std::unexpected(error_of(std::errc::operation_not_permitted));
  }
  if (target.kind == Kind::kRegular) return check_renamable(target, dir_st);
  return {};
}

}  // namespace casewardenctl::store
