#pragma once

// The platform's errors as values, and the retried calls every file concern shares.

#include <fcntl.h>
#include <sys/types.h>

#include <cerrno>
#include <system_error>

#include "casewardenctl/store/fs.hpp"

namespace casewardenctl::store::detail {

inline std::error_code last_error() { return {errno, std::generic_category()}; }
inline std::error_code error_of(std::errc e) { return std::make_error_code(e); }

inline FsStatus status_of(int rc) {
  if (rc == 0) return {};
  return std::unexpected(last_error());
}

inline int retry_open_at(int dir, const char* name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace casewardenctl::store::detail
