#include "casewardenctl/store/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "keelstone/crypto/hex.hpp"
#include "keelstone/crypto/random.hpp"

namespace casewardenctl::store {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }
std::error_code error_of(std::errc e) { return std::make_error_code(e); }

FsStatus status_of(int rc) {
  if (rc == 0) return {};
  return std::unexpected(last_error());
}

constexpr std::size_t kSuffixDigits = 16;

// Filled with the random digits in place, so that naming a temporary file allocates no more
// than the name itself.
void append_random_suffix(std::string& name) {
  std::array<std::uint8_t, kSuffixDigits / 2> raw{};
  keelstone::crypto::random_bytes(raw);
  static constexpr std::string_view kDigits = "0123456789abcdef";
  for (const std::uint8_t byte : raw) {
    name.push_back(kDigits[byte >> 4]);
    name.push_back(kDigits[byte & 0x0F]);
  }
}

int retry_open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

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

class TempFile {
 public:
  // The owner exists before the file does: whatever fails once the file is made, this removes it.
  TempFile(FileSystem& fs, int dir) : fs_(fs), dir_(dir) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Whatever went wrong, no temporary file outlives a failed write.
  ~TempFile() {
    if (fd_ >= 0) (void)fs_.close(fd_);
    if (!released_ && !name_.empty()) fs_.remove(dir_, name_);
  }

  // Creates a new file named `base` and 16 random hex digits.
  FsStatus create(const std::string& base) {
    // A name clash means another writer's temporary file, or a leftover of a crash: draw again.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string candidate;
      candidate.reserve(base.size() + kSuffixDigits);
      candidate.append(base);
      append_random_suffix(candidate);
      // Named here before the file exists: from the moment it does, it is this object's.
      name_ = std::move(candidate);
      auto fd = fs_.create_new(dir_, name_, 0666);
      if (fd) {
        fd_ = *fd;
        return {};
      }
      name_.clear();
      if (fd.error() != std::errc::file_exists) return std::unexpected(fd.error());
    }
    return std::unexpected(error_of(std::errc::file_exists));
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  [[nodiscard]] FsStatus close() {
    const int fd = std::exchange(fd_, -1);
    return fs_.close(fd);
  }
  // Gives up the descriptor and the removal to another owner, and the name with them.
  std::string release() {
    fd_ = -1;
    released_ = true;
    return std::move(name_);
  }

 private:
  FileSystem& fs_;
  int dir_;
  std::string name_;
  int fd_ = -1;
  bool released_ = false;
};

FsStatus write_all(FileSystem& fs, int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    auto n = fs.write_some(fd, bytes);
    if (!n) return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  return {};
}

// The start of a temporary file's name beside `name`: ".<name>.tmp-". Built by appending, since
// g++ 12 takes "." + a temporary string for a copy that may overlap itself and warns.
std::string temp_base(std::string_view name) {
  std::string base(1, '.');
  base.append(name);
  base.append(".tmp-");
  return base;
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

FsStatus write_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                          FileSystem& fs) {
  auto target = look_up_target(path);
  if (!target) return std::unexpected(target.error());
  if (auto checked = check_target(*target, fs); !checked) return checked;
  auto pending = PendingWrite::prepare(std::move(*target), bytes, fs);
  if (!pending) return std::unexpected(pending.error());
  return pending->commit();
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() noexcept {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

FsResult<UniqueFd> open_directory(const std::filesystem::path& path, int at) {
  const int fd = retry_open_at(at, path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return std::unexpected(last_error());
  return UniqueFd(fd);
}

void for_each_name(int dir, const std::function<bool(std::string_view name, ino_t inode)>& visit) {
  if (dir < 0) return;
  // closedir() closes the listing's own descriptor.
  const int listing = retry_open_at(dir, ".", O_RDONLY | O_DIRECTORY);
  if (listing < 0) return;
  DIR* d = ::fdopendir(listing);
  if (d == nullptr) {
    ::close(listing);
    return;
  }
  while (const dirent* entry = ::readdir(d)) {
    if (!visit(entry->d_name, entry->d_ino)) break;
  }
  ::closedir(d);
}

FsResult<int> FileSystem::create_new(int dir, const std::filesystem::path& name, mode_t mode) {
  const int fd = retry_open_at(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

FsStatus FileSystem::set_mode(int fd, mode_t mode) { return status_of(::fchmod(fd, mode)); }

FsResult<std::size_t> FileSystem::write_some(int fd, std::span<const std::byte> bytes) {
  for (;;) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) return static_cast<std::size_t>(n);
    if (n < 0 && errno == EINTR) continue;
    // write() returns 0 only for an empty request, which callers never make.
    if (n == 0) return std::unexpected(error_of(std::errc::io_error));
    return std::unexpected(last_error());
  }
}

void FileSystem::start_writeback(int fd, std::size_t offset, std::size_t length) {
  (void)::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                          SYNC_FILE_RANGE_WRITE);
}

FsStatus FileSystem::sync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return status_of(rc);
}

FsStatus FileSystem::close(int fd) {
  // Linux releases the descriptor even when close() reports EINTR; retrying could close a
  // descriptor that another thread has just been given.
  if (::close(fd) != 0 && errno != EINTR) return std::unexpected(last_error());
  return {};
}

FsStatus FileSystem::rename(int dir, const std::filesystem::path& from,
                            const std::filesystem::path& to) {
  return status_of(::renameat(dir, from.c_str(), dir, to.c_str()));
}

FsStatus FileSystem::rename_no_replace(int dir, const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  // A file system without the flag: a hard link never replaces either.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) != 0) return std::unexpected(last_error());
  ::unlinkat(dir, from.c_str(), 0);
  return {};
}

FsStatus FileSystem::sync_directory(int dir) {
  int rc;
  do {
    rc = ::fsync(dir);
  } while (rc != 0 && errno == EINTR);
  // Some file systems cannot sync a directory at all; there is nothing better to do on them.
  if (rc != 0 && errno != EINVAL) return std::unexpected(last_error());
  return {};
}

void FileSystem::remove(int dir, const std::string& name) { ::unlinkat(dir, name.c_str(), 0); }

FsStatus FileSystem::check_writable(int dir, const std::filesystem::path& name) {
  // The effective ids, which open() goes by, not the real ones that access() would take.
  if (name.empty()) {
    // The file a descriptor refers to: the kernel's own name for it.
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    return status_of(::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS));
  }
  return status_of(::faccessat(dir, name.c_str(), W_OK, AT_EACCESS));
}

FsResult<int> FileSystem::open_truncated(int file) {
  // Opening the descriptor's own /proc entry reaches the very file it was opened on.
  const std::string self = "/proc/self/fd/" + std::to_string(file);
  int fd;
  do {
    fd = ::open(self.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

FileSystem& system_file_system() {
  static FileSystem fs;
  return fs;
}

WriteTarget::WriteTarget(WriteTarget&& other) noexcept
    : kind(other.kind),
      dir(std::move(other.dir)),
      name(std::move(other.name)),
      dir_text(std::move(other.dir_text)),
      path_text(std::move(other.path_text)),
      file(std::move(other.file)),
      descriptor(other.descriptor),
      status(other.status),
      placeholder_(std::exchange(other.placeholder_, false)) {}

WriteTarget& WriteTarget::operator=(WriteTarget&& other) noexcept {
  if (this != &other) {
    remove_placeholder();
    kind = other.kind;
    dir = std::move(other.dir);
    name = std::move(other.name);
    dir_text = std::move(other.dir_text);
    path_text = std::move(other.path_text);
    file = std::move(other.file);
    descriptor = other.descriptor;
    status = other.status;
    placeholder_ = std::exchange(other.placeholder_, false);
  }
  return *this;
}

WriteTarget::~WriteTarget() { remove_placeholder(); }

void WriteTarget::remove_placeholder() noexcept {
  if (!std::exchange(placeholder_, false) || !dir) return;
  // Only the empty file made by the lookup, should it still be there.
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && same_file(st, status) &&
      st.st_size == 0) {
    ::unlinkat(dir.get(), name.c_str(), 0);
  }
}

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
                                     bool create_at_dangling_link) {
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
    if (S_ISREG(st.st_mode)) return held_here(WriteTarget::Kind::kRegular);
    const int file = retry_open_at(dir->get(), name.c_str(), O_PATH | O_NOFOLLOW);
    if (file < 0) return std::unexpected(last_error());
    target.kind = WriteTarget::Kind::kSpecial;
    target.file = UniqueFd(file);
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
    target.placeholder_ = st.st_size == 0;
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

FsStatus write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               FileSystem& fs) {
  return write_atomically(path, std::as_bytes(std::span(bytes.data(), bytes.size())), fs);
}

FsStatus write_file_atomically(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes, FileSystem& fs) {
  return write_atomically(path, std::as_bytes(bytes), fs);
}

FsStatus write_new_file_atomically(int dir, const std::filesystem::path& name,
                                   std::string_view bytes, FileSystem& fs, bool* placed) {
  TempFile temp(fs, dir);
  if (auto created = temp.create(temp_base(name.native())); !created) return created;
  if (auto written = write_all(fs, temp.fd(), std::as_bytes(std::span(bytes.data(), bytes.size())));
      !written) {
    return written;
  }
  if (auto synced = fs.sync(temp.fd()); !synced) return synced;
  if (auto closed = temp.close(); !closed) return closed;
  if (auto moved = fs.rename_no_replace(dir, temp.name(), name); !moved) return moved;
  (void)temp.release();
  if (placed != nullptr) *placed = true;
  return fs.sync_directory(dir);
}

bool is_temp_name_of(std::string_view candidate, std::string_view name) {
  // "." name ".tmp-" and the digits.
  constexpr std::string_view kTmp = ".tmp-";
  if (candidate.size() != 1 + name.size() + kTmp.size() + kSuffixDigits) return false;
  if (candidate[0] != '.' || candidate.substr(1, name.size()) != name ||
      candidate.substr(1 + name.size(), kTmp.size()) != kTmp) {
    return false;
  }
  return std::ranges::all_of(candidate.substr(candidate.size() - kSuffixDigits), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  });
}

FsResult<PendingWrite> PendingWrite::prepare(WriteTarget target, std::span<const std::byte> bytes,
                                             FileSystem& fs) {
  using Kind = WriteTarget::Kind;
  PendingWrite pending(fs, std::move(target));
  const WriteTarget& at = pending.target_;
  if (at.kind == Kind::kDescriptor || at.kind == Kind::kSpecial) {
    // Written into, never renamed over: a rename would put a regular file in place of
    // /dev/null, of the pipe that someone reads, or of the log that standard output appends to.
    // Opened (or duplicated) now, so that what could refuse it (a socket, a device that is gone)
    // does so before the caller commits to anything, and a FIFO waits for its reader here
    // rather than after. A duplicate shares the descriptor's offset and flags: the package
    // follows what was written there before, and an append stays an append.
    pending.in_place_bytes_.assign(bytes.begin(), bytes.end());
    pending.write_in_place_ = true;
    if (at.kind == Kind::kDescriptor) {
      const int dup = ::fcntl(at.descriptor, F_DUPFD_CLOEXEC, 3);
      if (dup < 0) return std::unexpected(last_error());
      pending.fd_ = dup;
    } else {
      auto fd = fs.open_truncated(at.file.get());
      if (!fd) return std::unexpected(fd.error());
      pending.fd_ = *fd;
    }
    return pending;
  }
  TempFile temp(fs, at.dir.get());
  if (auto created = temp.create(temp_base(at.name)); !created) {
    return std::unexpected(created.error());
  }
  // The names a failure after this would give, made now: naming the kept file then allocates
  // nothing.
  pending.temp_text_ = at.dir_text / temp.name();
  // Keep the permissions of the file being replaced: a user who has narrowed them on a file
  // holding sealed keys must not see them widened by the next save.
  if (at.kind == Kind::kRegular) {
    if (auto set = fs.set_mode(temp.fd(), at.status.st_mode & 07777); !set) {
      return std::unexpected(set.error());
    }
  }
  if (auto written = write_all(fs, temp.fd(), bytes); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = fs.sync(temp.fd()); !synced) return std::unexpected(synced.error());
  if (auto closed = temp.close(); !closed) return std::unexpected(closed.error());
  pending.temp_ = temp.release();
  return pending;
}

PendingWrite::PendingWrite(PendingWrite&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      target_text_(std::move(other.target_text_)),
      temp_(std::exchange(other.temp_, {})),
      temp_text_(std::move(other.temp_text_)),
      in_place_bytes_(std::move(other.in_place_bytes_)),
      fd_(std::exchange(other.fd_, -1)),
      committed_(other.committed_),
      write_in_place_(other.write_in_place_),
      in_place_(other.in_place_) {}

PendingWrite::~PendingWrite() {
  if (fd_ >= 0) (void)fs_->close(fd_);
  if (committed_ != nullptr && *committed_) {
    // Past the caller's commit point the package is kept wherever it is, with the placeholder
    // it would have replaced.
    target_.keep_placeholder();
    return;
  }
  if (!temp_.empty()) fs_->remove(target_.dir.get(), temp_);
}

FsStatus PendingWrite::commit() {
  if (auto placed = place(); !placed) return placed;
  return flush();
}

FsStatus PendingWrite::place() {
  if (write_in_place_) {
    auto written = write_all(*fs_, fd_, in_place_bytes_);
    auto closed = fs_->close(std::exchange(fd_, -1));
    in_place_ = written.has_value();
    if (!written) return written;
    return closed;
  }
  if (auto renamed = fs_->rename(target_.dir.get(), temp_, target_.name); !renamed) {
    return renamed;
  }
  in_place_ = true;
  target_.keep_placeholder();  // replaced by the new content
  temp_.clear();
  return {};
}

FsStatus PendingWrite::flush() {
  if (write_in_place_) return {};
  return fs_->sync_directory(target_.dir.get());
}

std::filesystem::path PendingWrite::keep() noexcept {
  target_.keep_placeholder();
  if (temp_.empty()) return {};
  temp_.clear();
  return std::move(temp_text_);
}

FsResult<StagedFile::Writer> StagedFile::start(int dir, FileSystem& fs) {
  // The writer exists before its file: from the moment the file is made, it owns its removal.
  Writer writer(fs, dir);
  TempFile temp(fs, dir);
  if (auto created = temp.create(".staged.tmp-"); !created) {
    return std::unexpected(created.error());
  }
  writer.fd_ = temp.fd();
  writer.name_ = temp.release();
  return writer;
}

FsResult<StagedFile> StagedFile::write(int dir, std::span<const std::uint8_t> bytes,
                                       FileSystem& fs) {
  auto writer = start(dir, fs);
  if (!writer) return std::unexpected(writer.error());
  if (auto appended = writer->append(bytes); !appended) return std::unexpected(appended.error());
  return writer->finish();
}

StagedFile::Writer::Writer(Writer&& other) noexcept
    : fs_(other.fs_),
      dir_(other.dir_),
      name_(std::exchange(other.name_, {})),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      sent_to_storage_(other.sent_to_storage_) {}

StagedFile::Writer::~Writer() {
  if (fd_ >= 0) (void)fs_->close(fd_);
  if (!name_.empty()) fs_->remove(dir_, name_);
}

FsStatus StagedFile::Writer::append(std::span<const std::uint8_t> bytes) {
  if (auto written = write_all(*fs_, fd_, std::as_bytes(bytes)); !written) return written;
  written_ += bytes.size();
  // Sent on in large runs: a hint per small piece would cost a call each and let the device see
  // only small requests.
  constexpr std::size_t kWritebackRun = std::size_t{16} * 1024 * 1024;
  if (written_ - sent_to_storage_ >= kWritebackRun) {
    fs_->start_writeback(fd_, sent_to_storage_, written_ - sent_to_storage_);
    sent_to_storage_ = written_;
  }
  return {};
}

FsResult<StagedFile> StagedFile::Writer::finish() {
  if (auto synced = fs_->sync(fd_); !synced) return std::unexpected(synced.error());
  if (auto closed = fs_->close(std::exchange(fd_, -1)); !closed) {
    return std::unexpected(closed.error());
  }
  // The staged file exists (and owns nothing) before it takes the name over, so that no
  // allocation can fall between the two owners.
  FsResult<StagedFile> staged(StagedFile(*fs_, dir_));
  staged->name_ = std::exchange(name_, {});
  return staged;
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fs_(other.fs_), dir_(other.dir_), name_(std::exchange(other.name_, {})) {}

StagedFile::~StagedFile() {
  if (!name_.empty()) fs_->remove(dir_, name_);
}

FsStatus StagedFile::place(const std::filesystem::path& name) {
  if (auto renamed = fs_->rename(dir_, name_, name); !renamed) return renamed;
  name_.clear();
  return fs_->sync_directory(dir_);
}

namespace {

// A large file is read in a few slices at once: most of the time of reading one goes into the
// kernel clearing fresh memory page by page as the bytes arrive, which several cores do in a
// fraction of the time that one takes.
constexpr std::size_t kSlicesFrom = std::size_t{8} << 20;
constexpr std::size_t kSlices = 4;

struct SliceRead {
  std::size_t got = 0;  // short when the file ended first
  int error = 0;
  std::exception_ptr thrown;  // what the slice's own thread threw, for the thread that joins it
};

SliceRead read_slice(int fd, char* data, std::size_t from, std::size_t to) {
  SliceRead r;
  while (from + r.got < to) {
    const std::size_t at = from + r.got;
    const ssize_t n = ::pread(fd, data + at, to - at, static_cast<off_t>(at));
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = errno;
      break;
    }
    r.got += static_cast<std::size_t>(n);
  }
  return r;
}

// The threads of one read, joined however the read ends: a std::thread destroyed while still
// joinable ends the process.
struct SliceThreads {
  std::array<std::thread, kSlices> threads;

  SliceThreads() = default;
  SliceThreads(const SliceThreads&) = delete;
  SliceThreads& operator=(const SliceThreads&) = delete;
  ~SliceThreads() {
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
  }
};

// Reads the first `size` bytes of the regular file `fd` into `data`, a slice per thread (the
// calling thread's own where no other can be started). Returns how many bytes make the text:
// all of them, or fewer when the file shrank meanwhile, in which case the text ends at the first
// slice that came back short. What a slice's thread threw is rethrown here, once every thread
// has been joined.
std::expected<std::size_t, std::error_code> read_in_slices(int fd, char* data, std::size_t size,
                                                           const StartThread& start) {
  std::array<SliceRead, kSlices> reads{};
  const std::size_t slice = (size + kSlices - 1) / kSlices;
  const auto bounds = [&](std::size_t i) {
    return std::pair{std::min(size, i * slice), std::min(size, (i + 1) * slice)};
  };
  {
    SliceThreads workers;
    for (std::size_t i = 1; i < kSlices; ++i) {
      const auto [from, to] = bounds(i);
      SliceRead& read = reads[i];
      try {
        workers.threads[i] = start([&read, fd, data, from, to] {
          try {
            read = read_slice(fd, data, from, to);
          } catch (...) {
            read.thrown = std::current_exception();
          }
        });
      } catch (...) {
        // No thread to be had (a limit on threads, no memory for one, whatever the start threw):
        // the slice is read all the same, on this thread.
      }
      if (!workers.threads[i].joinable()) read = read_slice(fd, data, from, to);
    }
    reads[0] = read_slice(fd, data, 0, bounds(0).second);
  }
  for (const SliceRead& read : reads) {
    if (read.thrown) std::rethrow_exception(read.thrown);
  }
  std::size_t used = 0;
  for (std::size_t i = 0; i < kSlices; ++i) {
    if (reads[i].error != 0)
      return std::unexpected(std::error_code(reads[i].error, std::generic_category()));
    used += reads[i].got;
    const auto [from, to] = bounds(i);
    if (reads[i].got < to - from) return used;
  }
  return used;
}

}  // namespace

std::thread start_thread(std::function<void()> work) { return std::thread(std::move(work)); }

namespace {

// A descriptor closed however the read ends, an exception included.
struct Descriptor {
  explicit Descriptor(int opened) : fd(opened) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd); }
  int fd;
};

}  // namespace

FsResult<keelstone::json::PaddedText> read_file(const std::filesystem::path& path,
                                                const StartThread& start) {
  return read_file_at(AT_FDCWD, path, start);
}

FsResult<keelstone::json::PaddedText> read_file_at(int dir, const std::filesystem::path& name,
                                                   const StartThread& start) {
  const int opened = retry_open_at(dir, name.c_str(), O_RDONLY);
  if (opened < 0) return std::unexpected(last_error());
  const Descriptor file(opened);
  const int fd = file.fd;

  // Read, never mapped: another program may truncate the file at any time, and a mapped page
  // past the new end would end this one with SIGBUS. What read() returned is ours whatever
  // happens to the file afterwards.
  // One read more than the size says is needed to see the end of the file; the size is only a
  // hint, since the file may change while it is read.
  std::size_t capacity = std::size_t{64} * 1024;
  bool regular = false;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
    regular = true;
  }
  // The bytes are read straight into place: nothing is zeroed or copied first.
  keelstone::json::PaddedText out(capacity);
  std::size_t used = 0;
  if (regular && capacity - 1 >= kSlicesFrom) {
    auto sliced = read_in_slices(fd, out.data(), capacity - 1, start);
    if (!sliced) return std::unexpected(sliced.error());
    used = *sliced;
    if (used < capacity - 1) {  // the file shrank meanwhile
      out.resize(used);
      return out;
    }
    // Anything the file has gained since is read on from where the slices ended.
    if (::lseek(fd, static_cast<off_t>(used), SEEK_SET) < 0) return std::unexpected(last_error());
  }
  for (;;) {
    if (used == out.size()) out.resize(std::max(capacity, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    used += static_cast<std::size_t>(n);
  }
  out.resize(used);
  return out;
}

}  // namespace casewardenctl::store
