#include "casewardenctl/store/file_bytes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

namespace casewardenctl::store {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { ::close(fd_); }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

FsResult<FileBytes> FileBytes::read(const std::filesystem::path& path) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(last_error());
  const Descriptor fd(raw);

  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  FileBytes out;
  // An empty regular file cannot be mapped, and a file of a pseudo file system may report no
  // size while it has content: both are read.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    const auto size = static_cast<std::size_t>(st.st_size);
    // No access advice: a file may be larger than memory, so nothing is populated ahead, and
    // the mapping may have two readers at once (the hash and the write of a copy), which
    // sequential drop-behind would make fault on each other.
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    if (map != MAP_FAILED) {
      out.map_ = map;
      out.map_size_ = size;
      return out;
    }
  }
  // Read from the descriptor already open: a pipe opened a second time would not give the same
  // bytes.
  constexpr std::size_t kChunk = std::size_t{64} * 1024;
  std::size_t used = 0;
  for (;;) {
    if (out.buffer_.size() - used < kChunk) out.buffer_.resize(used + kChunk);
    const ssize_t n = ::read(fd.get(), out.buffer_.data() + used, out.buffer_.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    used += static_cast<std::size_t>(n);
  }
  out.buffer_.resize(used);
  return out;
}

FileBytes::FileBytes(FileBytes&& other) noexcept
    : map_(std::exchange(other.map_, nullptr)),
      map_size_(std::exchange(other.map_size_, 0)),
      buffer_(std::move(other.buffer_)) {}

FileBytes& FileBytes::operator=(FileBytes&& other) noexcept {
  if (this != &other) {
    release();
    map_ = std::exchange(other.map_, nullptr);
    map_size_ = std::exchange(other.map_size_, 0);
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

FileBytes::~FileBytes() { release(); }

void FileBytes::release() noexcept {
  if (map_ != nullptr) ::munmap(map_, map_size_);
  map_ = nullptr;
  map_size_ = 0;
}

std::span<const std::uint8_t> FileBytes::bytes() const {
  if (map_ != nullptr) return {static_cast<const std::uint8_t*>(map_), map_size_};
  return {reinterpret_cast<const std::uint8_t*>(buffer_.data()), buffer_.size()};
}

}  // namespace casewardenctl::store
