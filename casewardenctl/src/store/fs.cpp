#include "casewardenctl/store/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "keelstone/crypto/hex.hpp"
#include "keelstone/crypto/random.hpp"

namespace casewardenctl::store {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

FsStatus status_of(int rc) {
  if (rc == 0) return {};
  return std::unexpected(last_error());
}

std::string random_suffix() {
  std::array<std::uint8_t, 8> raw{};
  keelstone::crypto::random_bytes(raw);
  return keelstone::crypto::hex_encode(raw);
}

// The same bound as the kernel's on the links followed in one path lookup.
constexpr int kMaxLinkHops = 40;

// The file that a write to `path` should replace: the end of the chain of symbolic links that
// starts at `path`, whether or not a file exists there yet. Renaming over a link would turn it
// into a plain file and leave the file it names behind, stale; a write in place follows the
// links, a dangling one included, and so does this.
FsResult<std::filesystem::path> replacement_target(const std::filesystem::path& path) {
  std::filesystem::path target = path;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    std::error_code ec;
    // A status that cannot be read is left to the calls that follow to report.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(target, ec))) return target;
    std::filesystem::path next = std::filesystem::read_symlink(target, ec);
    if (ec) return std::unexpected(ec);
    // Not normalised: ".." in a link is taken by the kernel after the links before it.
    target = next.is_absolute() ? std::move(next) : target.parent_path() / next;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

class TempFile {
 public:
  TempFile(FileSystem& fs, std::filesystem::path path, int fd)
      : fs_(fs), path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Whatever went wrong, no temporary file outlives a failed write.
  ~TempFile() {
    if (fd_ >= 0) (void)fs_.close(fd_);
    if (!renamed_) fs_.remove(path_);
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  [[nodiscard]] FsStatus close() {
    const int fd = std::exchange(fd_, -1);
    return fs_.close(fd);
  }
  void mark_renamed() { renamed_ = true; }
  // Gives up the descriptor and the removal to another owner.
  void release() {
    fd_ = -1;
    renamed_ = true;
  }

 private:
  FileSystem& fs_;
  std::filesystem::path path_;
  int fd_;
  bool renamed_ = false;
};

// Creates a new file named `base` and 16 random hex digits in `dir`.
FsResult<TempFile> create_temp(FileSystem& fs, const std::filesystem::path& dir,
                               const std::string& base) {
  FsResult<int> fd = std::unexpected(std::make_error_code(std::errc::file_exists));
  std::filesystem::path temp_path;
  // A name clash means another writer's temporary file, or a leftover of a crash: draw again.
  for (int attempt = 0; attempt < 16 && !fd && fd.error() == std::errc::file_exists; ++attempt) {
    temp_path = dir / (base + random_suffix());
    fd = fs.create_new(temp_path, 0666);
  }
  if (!fd) return std::unexpected(fd.error());
  return FsResult<TempFile>(std::in_place, fs, temp_path, *fd);
}

FsStatus write_all(FileSystem& fs, int fd, std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    auto n = fs.write_some(fd, bytes);
    if (!n) return std::unexpected(n.error());
    bytes = bytes.subspan(*n);
  }
  return {};
}

FsStatus write_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                          FileSystem& fs, bool replace = true) {
  const auto resolved = replacement_target(path);
  if (!resolved) return std::unexpected(resolved.error());
  const std::filesystem::path& target = *resolved;
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  // Keep the permissions of the file being replaced: a user who has narrowed them on a file
  // holding sealed keys must not see them widened by the next save.
  std::optional<mode_t> keep_mode;
  struct stat st {};
  if (replace && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    keep_mode = st.st_mode & 07777;
  }

  auto created = create_temp(fs, dir, "." + target.filename().string() + ".tmp-");
  if (!created) return std::unexpected(created.error());
  TempFile& temp = *created;

  if (keep_mode) {
    if (auto st_mode = fs.set_mode(temp.fd(), *keep_mode); !st_mode) return st_mode;
  }
  if (auto written = write_all(fs, temp.fd(), bytes); !written) return written;
  if (auto synced = fs.sync(temp.fd()); !synced) return synced;
  if (auto closed = temp.close(); !closed) return closed;
  auto renamed =
      replace ? fs.rename(temp.path(), target) : fs.rename_no_replace(temp.path(), target);
  if (!renamed) return renamed;
  temp.mark_renamed();
  return fs.sync_directory(dir);
}

}  // namespace

FsResult<int> FileSystem::create_new(const std::filesystem::path& path, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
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
    if (n == 0) return std::unexpected(std::make_error_code(std::errc::io_error));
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

FsStatus FileSystem::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return status_of(::rename(from.c_str(), to.c_str()));
}

FsStatus FileSystem::rename_no_replace(const std::filesystem::path& from,
                                       const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
  // A file system without the flag: a hard link never replaces either.
  if (::link(from.c_str(), to.c_str()) != 0) return std::unexpected(last_error());
  ::unlink(from.c_str());
  return {};
}

FsStatus FileSystem::sync_directory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  const std::error_code err = rc != 0 ? last_error() : std::error_code();
  ::close(fd);
  // Some file systems cannot sync a directory at all; there is nothing better to do on them.
  if (err && err != std::errc::invalid_argument) return std::unexpected(err);
  return {};
}

void FileSystem::remove(const std::filesystem::path& path) { ::unlink(path.c_str()); }

FileSystem& system_file_system() {
  static FileSystem fs;
  return fs;
}

FsStatus write_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                               FileSystem& fs) {
  return write_atomically(path, std::as_bytes(std::span(bytes.data(), bytes.size())), fs);
}

FsStatus write_file_atomically(const std::filesystem::path& path,
                               std::span<const std::uint8_t> bytes, FileSystem& fs) {
  return write_atomically(path, std::as_bytes(bytes), fs);
}

FsStatus write_new_file_atomically(const std::filesystem::path& path, std::string_view bytes,
                                   FileSystem& fs) {
  return write_atomically(path, std::as_bytes(std::span(bytes.data(), bytes.size())), fs,
                          /*replace=*/false);
}

FsResult<StagedFile::Writer> StagedFile::start(const std::filesystem::path& dir, FileSystem& fs) {
  auto created = create_temp(fs, dir, ".staged.tmp-");
  if (!created) return std::unexpected(created.error());
  TempFile& temp = *created;
  Writer writer(fs, dir, temp.path(), temp.fd());
  // From here the writer owns the descriptor and the removal.
  temp.release();
  return writer;
}

FsResult<StagedFile> StagedFile::write(const std::filesystem::path& dir,
                                       std::span<const std::uint8_t> bytes, FileSystem& fs) {
  auto writer = start(dir, fs);
  if (!writer) return std::unexpected(writer.error());
  if (auto appended = writer->append(bytes); !appended) return std::unexpected(appended.error());
  return writer->finish();
}

StagedFile::Writer::Writer(Writer&& other) noexcept
    : fs_(other.fs_),
      dir_(std::move(other.dir_)),
      path_(std::exchange(other.path_, {})),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      sent_to_storage_(other.sent_to_storage_) {}

StagedFile::Writer::~Writer() {
  if (fd_ >= 0) (void)fs_->close(fd_);
  if (!path_.empty()) fs_->remove(path_);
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
  return StagedFile(*fs_, dir_, std::exchange(path_, {}));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : fs_(other.fs_), dir_(std::move(other.dir_)), path_(std::exchange(other.path_, {})) {}

StagedFile::~StagedFile() {
  if (!path_.empty()) fs_->remove(path_);
}

FsStatus StagedFile::place(const std::filesystem::path& path) {
  if (auto renamed = fs_->rename(path_, path); !renamed) return renamed;
  path_.clear();
  return fs_->sync_directory(dir_);
}

namespace {

// A file this large (a workspace of thousands of items) is mapped rather than read: the pages
// come straight from the page cache, with no copy into fresh memory that the kernel must first
// clear. Smaller files are read; a mapping would save nothing there.
constexpr std::size_t kMapFrom = std::size_t{1} << 20;

void unmap(char* data, std::size_t length) noexcept { ::munmap(data, length); }

// The file's first `size` bytes mapped read-only and paged in at once, inside an area whose
// pages after the file's last one are anonymous: the padding after the text reads as zeros
// there, as the rest of the file's last page does. (A writable private mapping would be
// populated by copying every page.)
std::optional<keelstone::json::PaddedText> map_padded(int fd, std::size_t size) {
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (page_size <= 0) return std::nullopt;
  const auto page = static_cast<std::size_t>(page_size);
  const std::size_t length =
      (size + keelstone::json::PaddedText::kPadding + page - 1) / page * page;
  void* area = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return std::nullopt;
  if (::mmap(area, size, PROT_READ, MAP_PRIVATE | MAP_FIXED | MAP_POPULATE, fd, 0) == MAP_FAILED) {
    ::munmap(area, length);
    return std::nullopt;
  }
  return keelstone::json::PaddedText::adopt(static_cast<char*>(area), size, length, unmap);
}

}  // namespace

FsResult<keelstone::json::PaddedText> read_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());

  // One read more than the size says is needed to see the end of the file; the size is only a
  // hint, since the file may change while it is read.
  std::size_t capacity = std::size_t{64} * 1024;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    capacity = static_cast<std::size_t>(st.st_size) + 1;
    if (capacity > kMapFrom) {
      if (auto mapped = map_padded(fd, capacity - 1)) {
        ::close(fd);
        return std::move(*mapped);
      }
      // No mapping to be had (a file system that refuses them): it is read after all.
    }
  }
  // The bytes are read straight into place: nothing is zeroed or copied first.
  keelstone::json::PaddedText out(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) out.resize(std::max(capacity, out.size() * 2));
    const ssize_t n = ::read(fd, out.data() + used, out.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code err = last_error();
      ::close(fd);
      return std::unexpected(err);
    }
    used += static_cast<std::size_t>(n);
  }
  ::close(fd);
  out.resize(used);
  return out;
}

}  // namespace casewardenctl::store
