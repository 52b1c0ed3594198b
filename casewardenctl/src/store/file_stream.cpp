#include "casewardenctl/store/file_stream.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

namespace casewardenctl::store {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

using Buffer = std::unique_ptr<std::uint8_t[]>;

// The pieces between the reading thread and the worker, in file order. A piece is in flight
// from the moment it is handed over until the worker is done with it; the reader waits while
// every buffer is in flight.
class Handover {
 public:
  // Waits until fewer than `buffers` pieces are in flight, then returns true; returns false at
  // once, instead, when the worker has failed or thrown.
  bool wait_for_room(std::size_t buffers) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return in_flight_ < buffers || error_ || thrown_; });
    return !error_ && !thrown_;
  }

  void hand_over(std::span<const std::uint8_t> piece) {
    {
      const std::lock_guard lock(mutex_);
      queue_[(next_ + waiting_) % queue_.size()] = piece;
      ++in_flight_;
      ++waiting_;
    }
    changed_.notify_all();
  }

  // No more pieces: the worker ends once it is done with those handed over, or at once when
  // `abandon` (the read failed, and what was read is of no use).
  void close(bool abandon) {
    {
      const std::lock_guard lock(mutex_);
      closed_ = true;
      abandoned_ = abandon;
    }
    changed_.notify_all();
  }

  // The worker's loop: `then` for each piece in turn, until the reader closes or `then` fails.
  // What it throws is kept for the reader, which rethrows it once the worker has ended, and it
  // ends the worker as a failure does.
  void run(const PieceThen& then) noexcept {
    try {
      serve(then);
    } catch (...) {
      {
        const std::lock_guard lock(mutex_);
        thrown_ = std::current_exception();
      }
      changed_.notify_all();
    }
  }

  // The worker's failure, once it has ended.
  [[nodiscard]] std::optional<std::error_code> error() const { return error_; }
  // What the worker threw, once it has ended; null when nothing.
  [[nodiscard]] std::exception_ptr thrown() const { return thrown_; }

 private:
  void serve(const PieceThen& then) {
    for (;;) {
      std::span<const std::uint8_t> piece;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return waiting_ > 0 || closed_; });
        if (abandoned_ || waiting_ == 0) return;
        piece = queue_[next_];
        next_ = (next_ + 1) % queue_.size();
        --waiting_;
      }
      FsStatus done = then(piece);
      {
        const std::lock_guard lock(mutex_);
        --in_flight_;
        if (!done) error_ = done.error();
      }
      changed_.notify_all();
      if (!done) return;
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<std::span<const std::uint8_t>, kPieceBuffers> queue_;
  std::size_t next_ = 0;       // the oldest piece not yet taken by the worker
  std::size_t in_flight_ = 0;  // handed over and not yet done with
  std::size_t waiting_ = 0;    // handed over and not yet taken
  bool closed_ = false;
  bool abandoned_ = false;
  std::optional<std::error_code> error_;
  std::exception_ptr thrown_;
};

// One thread does it all: each piece is read, then handed to `first` and `then`.
FsStatus read_pieces_alone(FileReader& source, std::span<std::uint8_t> buffer,
                           const PieceFirst& first, const PieceThen& then) {
  for (;;) {
    const auto n = source.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return {};
    const auto piece = buffer.first(*n);
    first(piece);
    if (auto done = then(piece); !done) return done;
    if (*n < buffer.size()) return {};
  }
}

}  // namespace

FsResult<FileReader> FileReader::open(const std::filesystem::path& path) {
  return open_at(AT_FDCWD, path);
}

FsResult<FileReader> FileReader::open_at(int dir, const std::filesystem::path& name) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(last_error());
  FileReader reader(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  // A directory opens for reading; say so now rather than at the first read.
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  // Only a hint, for a larger read-ahead; a file that takes none is read all the same.
  if (S_ISREG(st.st_mode)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  return reader;
}

FileReader::FileReader(FileReader&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileReader::~FileReader() {
  if (fd_ >= 0) ::close(fd_);
}

FsResult<std::size_t> FileReader::read(std::span<std::uint8_t> buffer) {
  std::size_t used = 0;
  while (used < buffer.size()) {
    const ssize_t n = ::read(fd_, buffer.data() + used, buffer.size() - used);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    used += static_cast<std::size_t>(n);
  }
  return used;
}

FsStatus read_pieces(FileReader& source, const PieceFirst& first, const PieceThen& then,
                     const StartThread& start) {
  std::array<Buffer, kPieceBuffers> buffers;
  for (Buffer& buffer : buffers) {
    buffer.reset(new (std::nothrow) std::uint8_t[kPieceSize]);
    if (!buffer) return std::unexpected(std::make_error_code(std::errc::not_enough_memory));
  }
  Handover handover;
  std::thread worker;
  try {
    worker = start([&] { handover.run(then); });
  } catch (...) {
    // No thread to be had (a limit on processes, no memory for one): the work is done all the
    // same, on this thread, only without the overlap.
  }
  if (!worker.joinable())
    return read_pieces_alone(source, {buffers[0].get(), kPieceSize}, first, then);

  // Whatever happens on this thread, the worker is told to stop and is joined before this
  // function is left: it works on the buffers and on `then`.
  FsStatus read = {};
  std::exception_ptr thrown;
  try {
    for (std::size_t next = 0;; next = (next + 1) % kPieceBuffers) {
      // The buffer filled kPieceBuffers pieces ago is free once fewer than that are in flight.
      if (!handover.wait_for_room(kPieceBuffers)) break;
      const auto n = source.read({buffers[next].get(), kPieceSize});
      if (!n) {
        read = std::unexpected(n.error());
        break;
      }
      if (*n == 0) break;
      const std::span<const std::uint8_t> piece(buffers[next].get(), *n);
      first(piece);
      handover.hand_over(piece);
      if (*n < kPieceSize) break;
    }
  } catch (...) {
    thrown = std::current_exception();
  }
  handover.close(/*abandon=*/!read || thrown);
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
  if (!read) return read;
  if (const std::exception_ptr failed = handover.thrown()) std::rethrow_exception(failed);
  if (const auto failed = handover.error()) return std::unexpected(*failed);
  return {};
}

FsResult<HashedCopy> stage_hashed_copy(FileReader& source, int dir, FileSystem& fs,
                                       const StartThread& start) {
  auto writer = StagedFile::start(dir, fs);
  if (!writer) return std::unexpected(writer.error());
  keelstone::crypto::Blake3Hasher hasher;
  // The hash is taken here, of the buffer the worker then writes: the copy and its hash cannot
  // differ, whatever the source file does.
  if (auto copied = read_pieces(
          source, [&](std::span<const std::uint8_t> piece) { hasher.update(piece); },
          [&](std::span<const std::uint8_t> piece) { return writer->append(piece); }, start);
      !copied) {
    return std::unexpected(copied.error());
  }
  auto staged = writer->finish();
  if (!staged) return std::unexpected(staged.error());
  return HashedCopy{std::move(*staged), hasher.finalize()};
}

FsResult<keelstone::crypto::ContentHash> hash_file(FileReader& source, const StartThread& start) {
  keelstone::crypto::Blake3Hasher hasher;
  // Hashed on the worker: the hash is the longer task, and the reader stays ahead of it.
  if (auto hashed = read_pieces(
          source, [](std::span<const std::uint8_t>) {},
          [&](std::span<const std::uint8_t> piece) -> FsStatus {
            hasher.update(piece);
            return {};
          },
          start);
      !hashed) {
    return std::unexpected(hashed.error());
  }
  return hasher.finalize();
}

}  // namespace casewardenctl::store
