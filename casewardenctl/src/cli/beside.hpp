#pragma once

// A result computed on a thread of its own while the caller goes on with other work.

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "casewardenctl/store/file_stream.hpp"
#include "casewardenctl/store/read_file.hpp"

namespace casewardenctl::cli::detail {

// Starts `work` on a thread of its own through `start`. When the start throws (whatever it
// throws: no thread to be had, no memory for one), there is no thread and get() computes the
// result on the calling thread instead. Whatever `work` throws on the thread is kept and
// rethrown by get() on the calling thread; nothing thrown ever ends the program. Neither
// copyable nor movable: the thread works on this object. The destructor waits for the thread,
// so that a caller unwinding past it leaves nothing running on its locals.
template <class T>
class Beside {
 public:
  explicit Beside(std::function<T()> work, const store::StartThread& start = store::start_thread)
      : work_(std::move(work)) {
    try {
      thread_ = start([this] {
        try {
          result_.emplace(work_());
        } catch (...) {
          thrown_ = std::current_exception();
        }
      });
    } catch (...) {
      // No thread: get() does the work, only without the overlap.
    }
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }

  // Waits for the result, or computes it; rethrows what the work threw. Called once.
  [[nodiscard]] T get() {
    if (thread_.joinable()) {
      thread_.join();
      if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
    } else {
      result_.emplace(work_());
    }
    return std::move(*result_);
  }

 private:
  std::function<T()> work_;
  std::optional<T> result_;
  std::exception_ptr thrown_;
  std::thread thread_;
};

}  // namespace casewardenctl::cli::detail
