#include "casewardenctl/store/fs.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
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

// The name of a temporary file beside `target`: ".<file name>.tmp-" and the random digits that
// create_temp adds. Built by appending, since g++ 12 takes "." + a temporary string for a copy
// that may overlap itself and warns.
std::string temp_base(const std::filesystem::path& target) {
  std::string base(1, '.');
  base.append(target.filename().native());
  base.append(".tmp-");
  return base;
}

std::filesystem::path directory_of(const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  return dir;
}

// What is at the end of the link chain of a path about to be written whole.
struct Target {
  std::filesystem::path path;
  bool exists = false;
  bool regular = false;
  mode_t mode = 0;  // the permission bits of a regular file
};

// Whether this process may rename over or remove another user's file in a sticky directory.
bool may_override_ownership() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> data{};
  if (::syscall(SYS_capget, &header, data.data()) != 0) return ::geteuid() == 0;
  return (data[CAP_FOWNER / 32].effective & (1U << (CAP_FOWNER % 32))) != 0;
}

// Refuses, before anything is written, what renaming a new file over the existing regular file
// `target` would refuse: the rename is the last step of a write, and for a package it comes after
// the state that records it is saved, when a refusal could no longer undo anything.
FsStatus check_renamable(const std::filesystem::path& target, const struct stat& st) {
  const std::filesystem::path dir = directory_of(target);
  struct stat dir_st {};
  if (::stat(dir.c_str(), &dir_st) != 0) return {};  // left to the calls that follow
  // A file mounted over the name cannot be replaced (EBUSY). The kernel says so where it can;
  // otherwise a device other than the directory's gives it away.
  struct statx sx {};
  if (::statx(AT_FDCWD, target.c_str(), 0, STATX_BASIC_STATS, &sx) == 0 &&
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    if ((sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0) {
      return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
    }
  } else if (st.st_dev != dir_st.st_dev) {
    return std::unexpected(std::make_error_code(std::errc::device_or_resource_busy));
  }
  // In a sticky directory (/tmp) only the file's owner, the directory's owner or a process that
  // may override ownership can replace a file, even one that everybody may write.
  if ((dir_st.st_mode & S_ISVTX) != 0) {
    const uid_t me = ::geteuid();
    if (st.st_uid != me && dir_st.st_uid != me && !may_override_ownership()) {
      return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
    }
  }
  return {};
}

// Follows the links of `path` and refuses what a write in place would refuse, and for a regular
// file what its rename would. A rename needs only the directory's permission, so without this a
// file the user made read-only would be replaced all the same.
FsResult<Target> examine_target(const std::filesystem::path& path, FileSystem& fs) {
  struct stat st {};
  // A file that is not regular is written into, so the kernel resolves its links as a write in
  // place would: /dev/stdout, /proc/self/fd/N and a shell's >(...) lead through links whose text
  // ("pipe:[N]") names no file at all.
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    if (auto writable = fs.check_writable(path); !writable) {
      return std::unexpected(writable.error());
    }
    return Target{path, true, false, 0};
  }
  auto resolved = replacement_target(path);
  if (!resolved) return std::unexpected(resolved.error());
  Target target{std::move(*resolved)};
  // A status that cannot be read is left to the calls that follow to report.
  if (::stat(target.path.c_str(), &st) != 0) return target;
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (auto writable = fs.check_writable(target.path); !writable) {
    return std::unexpected(writable.error());
  }
  target.exists = true;
  target.regular = S_ISREG(st.st_mode);
  target.mode = st.st_mode & 07777;
  if (target.regular) {
    if (auto renamable = check_renamable(target.path, st); !renamable) {
      return std::unexpected(renamable.error());
    }
  }
  return target;
}

// The bytes in a new temporary file beside `target`, flushed and closed; the caller removes it.
FsResult<std::filesystem::path> write_beside(FileSystem& fs, const std::filesystem::path& target,
                                             std::optional<mode_t> keep_mode,
                                             std::span<const std::byte> bytes) {
  auto created = create_temp(fs, directory_of(target), temp_base(target));
  if (!created) return std::unexpected(created.error());
  TempFile& temp = *created;
  // Keep the permissions of the file being replaced: a user who has narrowed them on a file
  // holding sealed keys must not see them widened by the next save.
  if (keep_mode) {
    if (auto set = fs.set_mode(temp.fd(), *keep_mode); !set) return std::unexpected(set.error());
  }
  if (auto written = write_all(fs, temp.fd(), bytes); !written) {
    return std::unexpected(written.error());
  }
  if (auto synced = fs.sync(temp.fd()); !synced) return std::unexpected(synced.error());
  if (auto closed = temp.close(); !closed) return std::unexpected(closed.error());
  temp.mark_renamed();  // the caller owns the removal from here
  return temp.path();
}

FsStatus write_new_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                              FileSystem& fs, bool* placed) {
  const auto target = replacement_target(path);
  if (!target) return std::unexpected(target.error());
  auto temp = write_beside(fs, *target, std::nullopt, bytes);
  if (!temp) return std::unexpected(temp.error());
  if (auto moved = fs.rename_no_replace(*temp, *target); !moved) {
    fs.remove(*temp);
    return moved;
  }
  if (placed != nullptr) *placed = true;
  return fs.sync_directory(directory_of(*target));
}

FsStatus write_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                          FileSystem& fs) {
  auto pending = PendingWrite::prepare(path, bytes, fs);
  if (!pending) return std::unexpected(pending.error());
  return pending->commit();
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

FsStatus FileSystem::check_writable(const std::filesystem::path& path) {
  // The effective ids, which open() goes by, not the real ones that access() would take.
  return status_of(::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS));
}

FsResult<int> FileSystem::open_truncated(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  return fd;
}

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
                                   FileSystem& fs, bool* placed) {
  return write_new_atomically(path, std::as_bytes(std::span(bytes.data(), bytes.size())), fs,
                              placed);
}

FsResult<std::filesystem::path> write_target(const std::filesystem::path& path) {
  return replacement_target(path);
}

FsStatus check_replaceable(const std::filesystem::path& path, FileSystem& fs) {
  auto target = examine_target(path, fs);
  if (!target) return std::unexpected(target.error());
  return {};
}

FsResult<PendingWrite> PendingWrite::prepare(const std::filesystem::path& path,
                                             std::span<const std::byte> bytes, FileSystem& fs) {
  auto target = examine_target(path, fs);
  if (!target) return std::unexpected(target.error());
  PendingWrite pending(fs, target->path);
  pending.dir_ = directory_of(target->path);
  if (target->exists && !target->regular) {
    // A FIFO or a device is written into, never renamed over: a rename would put a regular file
    // in place of /dev/null or of the pipe that someone reads. It is opened now, so that what
    // could refuse it (a socket, a device that is gone) does so before the caller commits to
    // anything, and a FIFO waits for its reader here rather than after.
    auto fd = fs.open_truncated(target->path);
    if (!fd) return std::unexpected(fd.error());
    pending.fd_ = *fd;
    pending.write_in_place_ = true;
    pending.in_place_bytes_.assign(bytes.begin(), bytes.end());
    return pending;
  }
  const std::optional<mode_t> keep_mode =
      target->exists ? std::optional<mode_t>(target->mode) : std::nullopt;
  auto temp = write_beside(fs, target->path, keep_mode, bytes);
  if (!temp) return std::unexpected(temp.error());
  pending.temp_ = std::move(*temp);
  return pending;
}

PendingWrite::PendingWrite(PendingWrite&& other) noexcept
    : fs_(other.fs_),
      target_(std::move(other.target_)),
      dir_(std::move(other.dir_)),
      temp_(std::exchange(other.temp_, {})),
      in_place_bytes_(std::move(other.in_place_bytes_)),
      fd_(std::exchange(other.fd_, -1)),
      write_in_place_(other.write_in_place_),
      in_place_(other.in_place_) {}

PendingWrite::~PendingWrite() {
  if (fd_ >= 0) (void)fs_->close(fd_);
  if (!temp_.empty()) fs_->remove(temp_);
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
  if (auto renamed = fs_->rename(temp_, target_); !renamed) return renamed;
  in_place_ = true;
  temp_.clear();
  return {};
}

FsStatus PendingWrite::flush() {
  if (write_in_place_) return {};
  return fs_->sync_directory(dir_);
}

std::filesystem::path PendingWrite::keep() noexcept { return std::exchange(temp_, {}); }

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
  int opened;
  do {
    opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (opened < 0 && errno == EINTR);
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
