#include "casewardenctl/store/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "casewardenctl/store/temp_name.hpp"
#include "sys.hpp"

namespace casewardenctl::store {

using detail::error_of;
using detail::last_error;

namespace {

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
      // Named here before the file exists: from the moment it does, it is this object's.
      name_ = random_temp_name(base);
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

FsStatus write_atomically(const std::filesystem::path& path, std::span<const std::byte> bytes,
                          FileSystem& fs) {
  auto target = look_up_target(path, AT_FDCWD, true, fs);
  if (!target) return std::unexpected(target.error());
  if (auto checked = check_target(*target, fs); !checked) return checked;
  auto pending = PendingWrite::prepare(std::move(*target), bytes, fs);
  if (!pending) return std::unexpected(pending.error());
  return pending->commit();
}

}  // namespace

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
  if (auto moved = fs.rename_no_replace(dir, temp.name(), name.native()); !moved) return moved;
  (void)temp.release();
  if (placed != nullptr) *placed = true;
  return fs.sync_directory(dir);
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
  // Past the caller's commit point the package is kept wherever it is.
  if (committed_ != nullptr && *committed_) return;
  if (!temp_.empty()) fs_->remove(target_.dir.get(), temp_);
}

FsStatus PendingWrite::commit() {
  if (auto placed = place(); !placed) return placed;
  return flush();
}

FsStatus PendingWrite::place() {
  if (write_in_place_) {
    auto written = write_all(*fs_, fd_, in_place_bytes_);
    if (!written) {
      (void)fs_->close(std::exchange(fd_, -1));
      return written;
    }
    in_place_ = true;
    return {};
  }
  if (auto renamed = fs_->rename(target_.dir.get(), temp_, target_.name); !renamed) {
    return renamed;
  }
  in_place_ = true;
  temp_.clear();
  return {};
}

FsStatus PendingWrite::flush() {
  if (!write_in_place_) return fs_->sync_directory(target_.dir.get());
  // Bytes written into a regular file (a shell's "> file" behind /dev/stdout) are flushed like
  // any file the program writes; a pipe, a terminal, a socket or a device has nothing to flush.
  struct stat st {};
  FsStatus synced;
  if (::fstat(fd_, &st) != 0) {
    synced = std::unexpected(last_error());
  } else if (S_ISREG(st.st_mode)) {
    synced = fs_->sync(fd_);
  }
  auto closed = fs_->close(std::exchange(fd_, -1));
  if (!synced) return synced;
  return closed;
}

std::filesystem::path PendingWrite::keep() noexcept {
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
  if (auto renamed = fs_->rename(dir_, name_, name.native()); !renamed) return renamed;
  name_.clear();
  return fs_->sync_directory(dir_);
}

}  // namespace casewardenctl::store
