#include "casewardenctl/store/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "sys.hpp"

namespace casewardenctl::store {

using detail::error_of;
using detail::last_error;
using detail::retry_open_at;
using detail::status_of;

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

FsResult<UniqueFd> pass_through_directory(const std::filesystem::path& path, int at) {
  const int fd = retry_open_at(at, path.empty() ? "." : path.c_str(), O_PATH | O_DIRECTORY);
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

FsResult<int> FileSystem::create_new(int dir, const std::string& name, mode_t mode) {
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

FsStatus FileSystem::rename(int dir, const std::string& from, const std::string& to) {
  return status_of(::renameat(dir, from.c_str(), dir, to.c_str()));
}

FsStatus FileSystem::rename_no_replace(int dir, const std::string& from, const std::string& to) {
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

FsStatus FileSystem::check_writable(int dir, const std::string& name) {
  // The effective ids, which open() goes by, not the real ones that access() would take.
  if (name.empty()) {
    // The file a descriptor refers to: the kernel's own name for it.
    const std::string self = "/proc/self/fd/" + std::to_string(dir);
    return status_of(::faccessat(AT_FDCWD, self.c_str(), W_OK, AT_EACCESS));
  }
  return status_of(::faccessat(dir, name.c_str(), W_OK, AT_EACCESS));
}

FsResult<int> FileSystem::open_path(int dir, const std::string& name) {
  const int fd = retry_open_at(dir, name.c_str(), O_PATH | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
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

}  // namespace casewardenctl::store
