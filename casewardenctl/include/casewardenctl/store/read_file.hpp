#pragma once

// Whole-file reads, into memory the program owns.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "casewardenctl/store/fs.hpp"
#include "keelstone/json/input.hpp"

namespace casewardenctl::store {

// Starts `work` on a new thread and returns it. Throws when no thread can be started, as
// std::thread's constructor does (std::system_error, std::bad_alloc); its callers take any
// exception from it, and a thread that is not joinable, to mean "no thread", and do the work on
// the calling thread instead.
using StartThread = std::function<std::thread(std::function<void()> work)>;

// The default: std::thread's constructor.
[[nodiscard]] std::thread start_thread(std::function<void()> work);

// Reads the whole file at `path` with read(), into memory of its own followed by the room that
// lets the JSON parser read it where it lies. Errors are the platform's (ENOENT when it does not
// exist, EISDIR for a directory, ...). A file that another program changes meanwhile gives the
// bytes read() returned, up to the end it reported; the text never changes afterwards, however
// the file does. A large file is read on a few threads at once, started with `start`; a thread
// that cannot be started (`start` throws, whatever it throws) leaves its part to the calling
// thread, and the result is the same; what a thread throws is rethrown to the caller.
[[nodiscard]] FsResult<keelstone::json::PaddedText> read_file(
    const std::filesystem::path& path, const StartThread& start = start_thread);
// read_file of the file `name` in the directory `dir` (links followed by the kernel).
[[nodiscard]] FsResult<keelstone::json::PaddedText> read_file_at(
    int dir, const std::filesystem::path& name, const StartThread& start = start_thread);
// read_file of the file open at `fd`, from its current offset; the descriptor stays open.
[[nodiscard]] FsResult<keelstone::json::PaddedText> read_open_file(
    int fd, const StartThread& start = start_thread);
// read_file of the entry `name` of `dir` that was read as `expected` (a lookup's status of it):
// the file opened is confirmed to be that one, a regular file of the same device and inode, and
// is read only then. A link there is not followed. Errors: EAGAIN when the entry holds another
// file by now (replaced since it was read); otherwise as read_file.
[[nodiscard]] FsResult<keelstone::json::PaddedText> read_entry_at(
    int dir, const std::string& name, const struct stat& expected,
    const StartThread& start = start_thread);

}  // namespace casewardenctl::store
