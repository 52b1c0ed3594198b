#pragma once

// Running the built program as a user would, for the end-to-end tests: arguments, environment,
// working directory in; exit status, standard output and standard error out, byte for byte.

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "casewarden/test_support.hpp"
#include "casewardenctl/store/read_file.hpp"

namespace casewardenctl::cli::testing {

inline constexpr std::string_view kPassphrase = "correct horse battery staple";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// The environment of a run: only what is listed here (PATH aside), so that the caller's own
// CASEWARDEN_PASSPHRASE or colour settings never leak into a test.
struct RunEnv {
  std::optional<std::string> passphrase = std::string(kPassphrase);
  std::map<std::string, std::string> extra;
  std::filesystem::path cwd;  // empty: the test's own working directory
  bool reader_gone = false;   // the reading end of standard output closed at once (EPIPE)
  // Run under kUnprivilegedId when the tests run as root, for whom every file is writable; a
  // test hands it what the run needs (hand_to_unprivileged).
  bool unprivileged = false;
  // Standard output a non-blocking pipe that is already full when the program starts and is
  // read only after a pause, as a slow reader behind a careless parent leaves it.
  bool slow_nonblocking_reader = false;
  // Resource limits the program starts under, each a setting of the shell's ulimit ("-v 262144"
  // for the address space in KiB); the program is then started through /bin/sh.
  std::vector<std::string> ulimits{};
  // Files or directories bound over others (source, then where it is mounted) in a mount
  // namespace of the run's own, as a second path to the same files; only root can make them.
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> bind_mounts{};
};

// Whether runs can be given bind mounts: as root, where a mount namespace can be made.
inline bool can_bind_mount() {
  return ::geteuid() == 0 && std::system("unshare -m true >/dev/null 2>&1") == 0;
}

// Whether the tests run under AddressSanitizer, whose shadow memory cannot live under a limit of
// the address space.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// The user and group an unprivileged run takes: nobody.
inline constexpr unsigned kUnprivilegedId = 65534;

// Gives the files under `path` (itself included) to kUnprivilegedId, and lets it pass through
// `path`'s parent, when the tests run as root; otherwise they are the tests' own already.
inline void hand_to_unprivileged(const std::filesystem::path& path) {
  if (::geteuid() != 0) return;
  std::filesystem::permissions(path.parent_path(), std::filesystem::perms::others_exec,
                               std::filesystem::perm_options::add);
  const auto give = [](const std::filesystem::path& p) {
    if (::lchown(p.c_str(), kUnprivilegedId, kUnprivilegedId) != 0) {
      throw std::runtime_error("lchown failed: " + p.string());
    }
  };
  give(path);
  if (std::filesystem::is_directory(std::filesystem::symlink_status(path))) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      give(entry.path());
    }
  }
}

inline std::filesystem::path binary_path() { return CASEWARDENCTL_BINARY; }

// Runs the program with `args` (after the program name) and collects everything it writes.
inline RunResult run_cli(const std::vector<std::string>& args, const RunEnv& env = {}) {
  std::vector<std::string> argv_text;
  if (env.unprivileged && ::geteuid() == 0) {
    argv_text = {"/usr/bin/setpriv", "--reuid=" + std::to_string(kUnprivilegedId),
                 "--regid=" + std::to_string(kUnprivilegedId), "--clear-groups"};
  }
  argv_text.push_back(binary_path().string());
  if (!env.ulimits.empty()) {
    std::string script;
    for (const std::string& limit : env.ulimits) script += "ulimit " + limit + " && ";
    script += "exec \"$0\" \"$@\"";
    argv_text.insert(argv_text.begin(), {"/bin/sh", "-c", script});
  }
  if (!env.bind_mounts.empty()) {
    std::string script;
    for (const auto& [from, onto] : env.bind_mounts) {
      script += "mount --bind '" + from.string() + "' '" + onto.string() + "' && ";
    }
    script += "exec \"$0\" \"$@\"";
    argv_text.insert(argv_text.begin(), {"/usr/bin/unshare", "-m", "/bin/sh", "-c", script});
  }
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<std::string> env_text{"PATH=/usr/bin:/bin"};
  if (env.passphrase) env_text.push_back("CASEWARDEN_PASSPHRASE=" + *env.passphrase);
  for (const auto& [k, v] : env.extra) env_text.push_back(k + "=" + v);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::size_t filler = 0;  // bytes put in the pipe ahead of the program's own
  if (env.slow_nonblocking_reader) {
    ::fcntl(out_pipe[1], F_SETFL, ::fcntl(out_pipe[1], F_GETFL) | O_NONBLOCK);
    const std::string block(4096, '.');
    for (;;) {
      const ssize_t n = ::write(out_pipe[1], block.data(), block.size());
      if (n <= 0) break;
      filler += static_cast<std::size_t>(n);
    }
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!env.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, env.cwd.c_str());
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) throw std::runtime_error("spawn failed");

  if (env.slow_nonblocking_reader) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  RunResult result;
  std::array<pollfd, 2> fds{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open_count = 2;
  if (env.reader_gone) {
    ::close(fds[0].fd);
    fds[0].fd = -1;
    --open_count;
  }
  while (open_count > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  result.out.erase(0, filler);
  return result;
}

using casewarden::test_support::TempDir;

// A workspace initialised once per test program under kPassphrase (each initialisation costs
// an Argon2id run); tests copy it instead of making their own.
inline const std::filesystem::path& prepared_workspace() {
  static TempDir dir;
  static const std::filesystem::path ws = [] {
    const std::filesystem::path p = dir / "ws";
    const RunResult r = run_cli({"workspace-init", "--dir", p.string()});
    if (r.status != 0) throw std::runtime_error("workspace-init failed: " + r.err);
    return p;
  }();
  return ws;
}

// Copies the prepared workspace to `to` (which must not exist yet) and returns `to`.
inline std::filesystem::path copy_workspace(const std::filesystem::path& to) {
  std::filesystem::copy(prepared_workspace(), to, std::filesystem::copy_options::recursive);
  return to;
}

// The whole content of a file the program wrote; one it did not write fails the test.
// The names in the directory `dir`.
inline std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

inline std::string read_text(const std::filesystem::path& path) {
  return casewarden::test_support::read_file(path);
}

// The 36-character identifier that follows `marker` in `text`, or "" when there is none.
// The run, which must have succeeded: a step of a test's setup.
inline RunResult must(const RunResult& r) {
  if (r.status != 0) throw std::runtime_error(r.err);
  return r;
}

inline std::string id_after(std::string_view text, std::string_view marker) {
  const std::size_t at = text.find(marker);
  if (at == std::string_view::npos || at + marker.size() + 36 > text.size()) return {};
  return std::string(text.substr(at + marker.size(), 36));
}

// `templ` with each "{name}" replaced by values.at(name): expected outputs are written with the
// ids and times that a run printed filled in.
inline std::string fill(std::string_view templ, const std::map<std::string, std::string>& values) {
  std::string out;
  for (std::size_t pos = 0; pos < templ.size();) {
    if (templ[pos] == '{') {
      const std::size_t end = templ.find('}', pos);
      if (end != std::string_view::npos) {
        const auto found = values.find(std::string(templ.substr(pos + 1, end - pos - 1)));
        if (found != values.end()) {
          out += found->second;
          pos = end + 1;
          continue;
        }
      }
    }
    out += templ[pos++];
  }
  return out;
}

}  // namespace casewardenctl::cli::testing
