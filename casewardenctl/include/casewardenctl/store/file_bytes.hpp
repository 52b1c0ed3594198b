#pragma once

// The whole content of a file as one read-only byte range, for files that may be far larger than
// the memory the program should take (evidence is often video or disk images). A regular file
// with a size is mapped read-only, so its bytes are paged in from the page cache as they are
// used and never copied into the heap; what cannot be mapped (a pipe, a character device, an
// empty file, a file system that refuses mappings) is read whole into memory instead.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "casewardenctl/store/fs.hpp"

namespace casewardenctl::store {

class FileBytes {
 public:
  // Opens `path` for reading and takes its content: the bytes from its start to the size it
  // reports when it is opened, or, read whole, to its end. Errors are the platform's (ENOENT when
  // it does not exist, EISDIR for a directory, EACCES, ...). Precondition for a mapped file: it
  // is not truncated while the returned object lives (as for any reader of a mapping).
  [[nodiscard]] static FsResult<FileBytes> read(const std::filesystem::path& path);

  FileBytes(FileBytes&& other) noexcept;
  FileBytes& operator=(FileBytes&& other) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  // The content; valid while this object lives.
  [[nodiscard]] std::span<const std::uint8_t> bytes() const;
  // Whether the content is a mapping (true) or was read into memory (false).
  [[nodiscard]] bool mapped() const { return map_ != nullptr; }

 private:
  FileBytes() = default;
  void release() noexcept;

  void* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::string buffer_;
};

}  // namespace casewardenctl::store
