#include "casewardenctl/store/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "sys.hpp"

namespace casewardenctl::store {

using detail::last_error;
using detail::retry_open_at;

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
  return read_open_file(file.fd, start);
}

FsResult<keelstone::json::PaddedText> read_entry_at(int dir, const std::string& name,
                                                    const struct stat& expected,
                                                    const StartThread& start) {
  // O_NONBLOCK: a FIFO put in its place must not keep the open waiting for a writer.
  const int opened = retry_open_at(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (opened < 0) return std::unexpected(last_error());
  const Descriptor file(opened);
  struct stat st {};
  if (::fstat(file.fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISREG(st.st_mode) || !same_file(st, expected)) {
    return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
  // A regular file reads alike with O_NONBLOCK or without.
  return read_open_file(file.fd, start);
}

FsResult<keelstone::json::PaddedText> read_open_file(int fd, const StartThread& start) {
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
