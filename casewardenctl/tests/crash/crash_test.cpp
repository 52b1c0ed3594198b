// Saving commands killed with SIGKILL at points spread over their run. After every kill the
// workspace must load whole, as the state before the run or the state the run saves; every
// evidence file a saved item names must hold the bytes of its hash; and the same command run
// again must succeed, whatever temporary file or unrecorded evidence file the killed run left
// behind, and clear it: objects/ then holds the evidence files of the saved items and nothing
// else.
//
// Each command is first timed and its file events counted without a kill. Half the kills are
// then spread evenly over a little more than its median time (one random point in each of the
// equal slots), landing in the key derivations, the load, the writes and after the exit alike;
// the other half follow its file events one by one (each temporary file created, written,
// closed, moved into place), so that the short stretch of the writes is hit as often.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "../cli/e2e_support.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/crypto/hash.hpp"
#include "keelstone/json/json.hpp"

namespace casewardenctl {
namespace {

namespace fs = std::filesystem;
using cli::testing::kPassphrase;
using cli::testing::read_text;
using cli::testing::TempDir;
using Clock = std::chrono::steady_clock;

// A started run of the program, its output thrown away unless `stdout_fd` is given.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, int stdout_fd = -1) {
    std::vector<std::string> argv_text{cli::testing::binary_path().string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin",
                                      "CASEWARDEN_PASSPHRASE=" + std::string(kPassphrase)};
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (stdout_fd >= 0) {
      posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    started_ = Clock::now();
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("spawn failed");
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }

  [[nodiscard]] Clock::time_point started() const { return started_; }
  [[nodiscard]] pid_t pid() const { return pid_; }

  void kill_at(Clock::time_point when) {
    std::this_thread::sleep_until(when);
    ::kill(pid_, SIGKILL);
  }

  // The exit status, or 128 + the signal that ended it.
  int wait() {
    int wstatus = 0;
    while (::waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_;
};

int run_to_end(const std::vector<std::string>& args) {
  Child child(args);
  return child.wait();
}

// A saving command as the test drives it. `prepare` readies the workspace (and any input file,
// under `scratch`) and returns the command's arguments; `undo_one_run` takes one run's change
// back out of the state a run saved, given the state before it, and says whether there was one.
struct SavingCommand {
  std::string name;
  std::function<std::vector<std::string>(const fs::path& ws, const fs::path& scratch)> prepare;
  std::function<bool(const store::PersistedState& before, store::PersistedState& after)>
      undo_one_run;
};

void PrintTo(const SavingCommand& command, std::ostream* os) { *os << command.name; }

std::string run_ok(const std::vector<std::string>& args) {
  const cli::testing::RunResult r = cli::testing::run_cli(args);
  if (r.status != 0) throw std::runtime_error(r.err);
  return r.out;
}

std::string new_case(const fs::path& ws) {
  return cli::testing::id_after(
      run_ok({"--dir", ws.string(), "case", "create", "--title", "Crash"}), "case created: ");
}

// An evidence file large enough that writing its copy under objects/ takes a while.
fs::path evidence_file(const fs::path& scratch) {
  const fs::path path = scratch / "evidence.bin";
  std::string bytes(1 << 20, '\0');
  std::mt19937 random(7);
  for (char& b : bytes) b = static_cast<char>(random());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write the evidence file");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  return path;
}

// A ruleset that allows exports of confidential cases.
fs::path ruleset_file(const fs::path& scratch) {
  const fs::path path = scratch / "rules.json";
  const std::string rules =
      R"({"ruleset_id":"5d0c8f2e-3b7a-4c1d-9e6f-0a1b2c3d4e5f","version":3,"rules":[)"
      R"({"rule_id":"conf-exports","action":"create_export","min_sensitivity":"confidential",)"
      R"("max_sensitivity":"confidential","effect":"allow"}]})";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) throw std::runtime_error("cannot write the ruleset file");
  std::fwrite(rules.data(), 1, rules.size(), f);
  std::fclose(f);
  return path;
}

std::vector<SavingCommand> saving_commands() {
  return {
      {"case create",
       [](const fs::path& ws, const fs::path&) {
         return std::vector<std::string>{"--dir",     ws.string(),     "case",
                                         "create",    "--title",       "Killed mid-run",
                                         "--summary", "sealed as well"};
       },
       [](const store::PersistedState&, store::PersistedState& after) {
         if (after.cases.empty()) return false;
         after.cases.pop_back();
         return true;
       }},
      {"evidence import",
       [](const fs::path& ws, const fs::path& scratch) {
         return std::vector<std::string>{
             "--dir",  ws.string(),  "evidence", "import",
             "--case", new_case(ws), "--file",   evidence_file(scratch).string(),
             "--type", "document",   "--title",  "Killed mid-import"};
       },
       [](const store::PersistedState&, store::PersistedState& after) {
         if (after.evidence.empty()) return false;
         after.custody_logs.erase(after.evidence.back().id);
         after.evidence.pop_back();
         return true;
       }},
      {"evidence verify",
       [](const fs::path& ws, const fs::path& scratch) {
         const std::string case_id = new_case(ws);
         const std::string evidence_id = cli::testing::id_after(
             run_ok({"--dir", ws.string(), "evidence", "import", "--case", case_id, "--file",
                     evidence_file(scratch).string(), "--type", "document", "--title", "t"}),
             "evidence imported: ");
         return std::vector<std::string>{"--dir",  ws.string(), "evidence",   "verify",
                                         "--case", case_id,     "--evidence", evidence_id};
       },
       [](const store::PersistedState& before, store::PersistedState& after) {
         // One more custody event on the item verified, and its custody state as verify left it.
         int grown = 0;
         for (auto& [id, log] : after.custody_logs) {
           const auto old = before.custody_logs.find(id);
           if (old != before.custody_logs.end() && log.size() == old->second.size() + 1) {
             log = old->second;
             ++grown;
           }
         }
         for (std::size_t i = 0; i < after.evidence.size() && i < before.evidence.size(); ++i) {
           after.evidence[i].chain_of_custody_state = before.evidence[i].chain_of_custody_state;
         }
         return grown == 1;
       }},
      {"export create",
       [](const fs::path& ws, const fs::path& scratch) {
         const std::string case_id =
             cli::testing::id_after(run_ok({"--dir", ws.string(), "case", "create", "--title",
                                            "Crash", "--sensitivity", "confidential"}),
                                    "case created: ");
         const std::string evidence_id = cli::testing::id_after(
             run_ok({"--dir", ws.string(), "evidence", "import", "--case", case_id, "--file",
                     evidence_file(scratch).string(), "--type", "document", "--title", "t"}),
             "evidence imported: ");
         run_ok({"--dir", ws.string(), "policy", "install", "--file",
                 ruleset_file(scratch).string(), "--confirm"});
         return std::vector<std::string>{
             "--dir",    ws.string(),  "export",    "create", "--case",
             case_id,    "--evidence", evidence_id, "--out",  (scratch / "package.json").string(),
             "--confirm"};
       },
       [](const store::PersistedState& before, store::PersistedState& after) {
         // One more manifest, one more custody event on the exported item.
         if (after.exports.size() != before.exports.size() + 1) return false;
         after.exports.pop_back();
         after.custody_logs = before.custody_logs;
         return true;
       }},
      {"policy install",
       [](const fs::path& ws, const fs::path& scratch) {
         return std::vector<std::string>{"--dir",    ws.string(), "policy",
                                         "install",  "--file",    ruleset_file(scratch).string(),
                                         "--confirm"};
       },
       [](const store::PersistedState& before, store::PersistedState& after) {
         if (!after.policy_ruleset) return false;
         after.policy_ruleset = before.policy_ruleset;
         return true;
       }},
  };
}

// What the directory holds besides the state file, the lock and the evidence files: files that
// a killed run left behind.
std::vector<std::string> leftovers(const fs::path& ws) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(ws)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_directory() || name == store::kStateFileName || name == store::kLockFileName) {
      continue;
    }
    if (entry.path().parent_path().filename() == store::kObjectsDirName && name.ends_with(".bin") &&
        !name.starts_with(".")) {
      continue;
    }
    names.push_back(fs::relative(entry.path(), ws).string());
  }
  return names;
}

// The names in objects/ other than the evidence files of the items the saved state names.
std::vector<std::string> unrecorded_in_objects(const fs::path& ws) {
  auto loaded = store::load_workspace(ws);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  std::set<std::string> recorded;
  for (const auto& item : loaded->state.evidence) {
    recorded.insert(store::object_path(*loaded, item.id).filename().string());
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ws / store::kObjectsDirName)) {
    std::string name = entry.path().filename().string();
    if (!recorded.contains(name)) names.push_back(std::move(name));
  }
  return names;
}

// Checks the workspace after a run that ended at any point, against the state file's text before
// it. Returns whether the run's state was saved.
bool expect_old_or_new(const fs::path& ws, const std::string& before,
                       const SavingCommand& command) {
  const std::string text = read_text(ws / store::kStateFileName);
  auto loaded = store::load_workspace(ws);
  EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message()) << "\n" << text;
  if (!loaded) return false;
  // Whole: exactly the text a save writes of what was read.
  EXPECT_EQ(store::state_to_json(loaded->state), text);
  for (const auto& item : loaded->state.evidence) {
    const std::string blob = read_text(store::object_path(*loaded, item.id));
    const auto hash = keelstone::crypto::blake3_hash(
        {reinterpret_cast<const std::uint8_t*>(blob.data()), blob.size()});
    EXPECT_EQ(hash, item.original_hash) << "evidence " << item.id.to_string();
  }
  if (text == before) return false;
  const auto before_state = keelstone::json::from_json<store::PersistedState>(before);
  EXPECT_TRUE(before_state.has_value());
  if (!before_state) return false;
  store::PersistedState undone = loaded->state;
  EXPECT_TRUE(command.undo_one_run(*before_state, undone) && store::state_to_json(undone) == before)
      << "neither the old state nor one run ahead of it:\n"
      << text;
  return true;
}

// The file events in the workspace directory, objects/ and the directory that holds the
// workspace (a file created, written, closed after writing, or moved in), read as the run makes
// them.
class DirectoryEvents {
 public:
  explicit DirectoryEvents(const fs::path& ws) : fd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
    if (fd_ < 0) throw std::runtime_error("inotify_init1 failed");
    constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO;
    // The directory around the workspace too, where an export package is written.
    for (const fs::path& dir : {ws, ws / store::kObjectsDirName, ws.parent_path()}) {
      if (fs::is_directory(dir) && ::inotify_add_watch(fd_, dir.c_str(), kMask) < 0) {
        throw std::runtime_error("inotify_add_watch failed");
      }
    }
  }
  DirectoryEvents(const DirectoryEvents&) = delete;
  DirectoryEvents& operator=(const DirectoryEvents&) = delete;
  ~DirectoryEvents() { ::close(fd_); }

  [[nodiscard]] int fd() const { return fd_; }

  // The number of events waiting, consumed; `each` is shown every one of them.
  int drain(const std::function<void(const inotify_event&)>& each = {}) {
    alignas(inotify_event) char buffer[4096];
    int count = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) return count;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (each) each(*event);
        ++count;
      }
    }
  }

 private:
  int fd_;
};

// Runs the command and kills it as its `nth` file event is seen (then after `delay`), or lets it
// finish when it makes fewer. Returns the exit status.
int run_killed_at_event(const std::vector<std::string>& args, const fs::path& ws, int nth,
                        std::chrono::microseconds delay) {
  DirectoryEvents events(ws);
  Child child(args);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) throw std::runtime_error("pidfd_open failed");
  int seen = 0;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{events.fd(), POLLIN, 0}, pollfd{pidfd, POLLIN, 0}};
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents != 0) {
      seen += events.drain();
      if (seen >= nth) {
        child.kill_at(Clock::now() + delay);
        break;
      }
    }
    if (fds[1].revents != 0) break;  // ended before its nth event
  }
  ::close(pidfd);
  return child.wait();
}

// The number of file events one whole run makes.
int events_of_one_run(const std::vector<std::string>& args, const fs::path& ws) {
  DirectoryEvents events(ws);
  if (run_to_end(args) != 0) return -1;
  return events.drain();
}

class CrashTest : public ::testing::TestWithParam<SavingCommand> {};

TEST_P(CrashTest, KilledAnywhereLeavesTheOldStateOrTheNew) {
  // Half the kills fall at times spread over the whole run, half on the run's file events, so
  // that the short stretch in which files are written, synced and renamed is hit many times.
  constexpr int kTimedRuns = 50;
  constexpr int kEventRuns = 50;
  constexpr int kTimings = 5;
  const SavingCommand& command = GetParam();
  std::mt19937_64 random(20240611);
  TempDir tmp;
  const fs::path ws = cli::testing::copy_workspace(tmp / "ws");
  std::vector<std::string> args;
  ASSERT_NO_THROW(args = command.prepare(ws, tmp.path()));

  std::vector<Clock::duration> timings;
  for (int i = 0; i < kTimings; ++i) {
    const auto start = Clock::now();
    ASSERT_EQ(run_to_end(args), 0);
    timings.push_back(Clock::now() - start);
  }
  std::sort(timings.begin(), timings.end());
  const auto span = timings[kTimings / 2] * 11 / 10;
  const auto slot = span / kTimedRuns;
  const int events_per_run = events_of_one_run(args, ws);
  ASSERT_GT(events_per_run, 0);

  int killed = 0;
  int saved = 0;
  int unrecorded_left = 0;
  std::set<std::string> left_files;
  for (int run = 0; run < kTimedRuns + kEventRuns && !HasFailure(); ++run) {
    const std::string before = read_text(ws / store::kStateFileName);
    // So that a package found after the kill is this run's.
    const fs::path package = tmp.path() / "package.json";
    fs::remove(package);
    std::string when;
    int status = 0;
    if (run < kTimedRuns) {
      const auto offset =
          slot * run + std::chrono::nanoseconds(std::uniform_int_distribution<std::int64_t>(
                           0, std::chrono::nanoseconds(slot).count())(random));
      when = std::to_string(offset.count() / 1000) + " us into the run";
      Child child(args);
      child.kill_at(child.started() + offset);
      status = child.wait();
    } else {
      const int nth = 1 + (run - kTimedRuns) % events_per_run;
      const std::chrono::microseconds delay(std::uniform_int_distribution<int>(0, 300)(random));
      when = "at file event " + std::to_string(nth) + " + " + std::to_string(delay.count()) + " us";
      status = run_killed_at_event(args, ws, nth, delay);
    }
    SCOPED_TRACE("killed " + when);
    ASSERT_TRUE(status == 0 || status == 128 + SIGKILL) << "status " << status;
    if (status == 128 + SIGKILL) ++killed;
    const bool saved_now = expect_old_or_new(ws, before, command);
    if (saved_now) ++saved;
    for (std::string& name : leftovers(ws)) left_files.insert(std::move(name));
    for (const std::string& name : unrecorded_in_objects(ws)) {
      if (!name.starts_with(".")) ++unrecorded_left;
    }
    // An export package is moved into place only after the save: either there is none, or the
    // export and its custody events are saved; and a package in place is whole. (A run killed
    // before the move leaves its temporary file beside the package, which nothing clears.)
    if (fs::exists(package)) {
      EXPECT_TRUE(saved_now) << "a package whose export was not saved";
      EXPECT_EQ(run_to_end({"export", "verify", "--file", package.string()}), 0);
    }

    // The same command, run to its end, takes no notice of what the killed run left.
    const std::string after_kill = read_text(ws / store::kStateFileName);
    ASSERT_EQ(run_to_end(args), 0);
    EXPECT_TRUE(expect_old_or_new(ws, after_kill, command));
    // It also cleared what the killed run left.
    EXPECT_EQ(leftovers(ws), std::vector<std::string>{});
    EXPECT_EQ(unrecorded_in_objects(ws), std::vector<std::string>{});
  }
  std::cout << command.name << ": " << kTimedRuns + kEventRuns << " runs (" << kTimedRuns
            << " over " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count()
            << " ms, " << kEventRuns << " on " << events_per_run << " file events), " << killed
            << " killed, " << saved << " saved the new state, " << left_files.size()
            << " temporary files and " << unrecorded_left
            << " unrecorded evidence files left behind and cleared by the next run\n";
}

INSTANTIATE_TEST_SUITE_P(SavingCommands, CrashTest, ::testing::ValuesIn(saving_commands()),
                         [](const auto& info) {
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), ' ', '_');
                           return name;
                         });

// Standard output for a child: a pipe already full, which the test never reads, so that the
// child's first write of a result line waits until it is killed. The caller closes both ends.
std::array<int, 2> full_pipe() {
  std::array<int, 2> ends{};
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  // Filled without blocking, to the last byte, then made blocking again for the child.
  ::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  const std::string chunk(4096, 'x');
  while (::write(ends[1], chunk.data(), chunk.size()) > 0) {
  }
  while (::write(ends[1], chunk.data(), 1) > 0) {
  }
  ::fcntl(ends[1], F_SETFL, 0);
  return ends;
}

// An import places its evidence file, then prints its result line, then saves the state that
// names the file. Killed while the line waits for a reader, the run leaves a whole evidence
// file that no state records; the next command that changes the workspace removes it, whether
// it imports again or does something else.
TEST(KilledImportTest, AnEvidenceFilePlacedButNotSavedGoesWithTheNextChange) {
  TempDir tmp;
  const fs::path ws = cli::testing::copy_workspace(tmp / "ws");
  const fs::path source = evidence_file(tmp.path());
  const std::string source_bytes = read_text(source);
  std::string case_id;
  ASSERT_NO_THROW(case_id = new_case(ws));
  const std::vector<std::string> import_args{
      "--dir",  ws.string(),     "evidence", "import",   "--case",  case_id,
      "--file", source.string(), "--type",   "document", "--title", "Killed before the save"};
  const std::vector<std::pair<std::string, std::vector<std::string>>> next_commands = {
      {"the import again", import_args},
      {"case create", {"--dir", ws.string(), "case", "create", "--title", "Next"}},
  };
  for (const auto& [next_name, next_args] : next_commands) {
    SCOPED_TRACE("then " + next_name);
    const std::string before = read_text(ws / store::kStateFileName);
    const std::array<int, 2> out = full_pipe();
    int status = 0;
    std::string placed;
    {
      DirectoryEvents events(ws);
      Child child(import_args, out[1]);
      const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
      ASSERT_GE(pidfd, 0);
      while (placed.empty()) {
        std::array<pollfd, 2> fds{pollfd{events.fd(), POLLIN, 0}, pollfd{pidfd, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
        events.drain([&](const inotify_event& event) {
          const std::string_view name = event.len > 0 ? event.name : "";
          if ((event.mask & IN_MOVED_TO) != 0 && name.ends_with(".bin") && !name.starts_with(".")) {
            placed = name;
          }
        });
        if (placed.empty() && fds[1].revents != 0) break;  // ended without placing a file
      }
      ::close(pidfd);
      ::kill(child.pid(), SIGKILL);
      status = child.wait();
    }
    ::close(out[0]);
    ::close(out[1]);
    ASSERT_EQ(status, 128 + SIGKILL);
    ASSERT_FALSE(placed.empty());

    // Killed where intended: the state is the one before the run, and the placed file is whole.
    EXPECT_EQ(read_text(ws / store::kStateFileName), before);
    EXPECT_EQ(unrecorded_in_objects(ws), std::vector<std::string>{placed});
    EXPECT_EQ(read_text(ws / store::kObjectsDirName / placed), source_bytes);

    ASSERT_EQ(run_to_end(next_args), 0);
    EXPECT_FALSE(fs::exists(ws / store::kObjectsDirName / placed));
    EXPECT_EQ(unrecorded_in_objects(ws), std::vector<std::string>{});
    EXPECT_EQ(leftovers(ws), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace casewardenctl
