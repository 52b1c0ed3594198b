#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "sample_state.hpp"
#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceDirTest;
using testing::write_all;

// What another process gets when it tries the workspace lock right now, without waiting: for the
// lock file and for the directory, 0 when the lock was taken, else the error of flock() (or of
// the open, negated).
struct Attempt {
  int file = 0;
  int dir = 0;
  friend bool operator==(const Attempt&, const Attempt&) = default;
  friend std::ostream& operator<<(std::ostream& out, const Attempt& a) {
    return out << "{file " << a.file << ", directory " << a.dir << "}";
  }
};
constexpr Attempt kFree{0, 0};
constexpr Attempt kHeld{EWOULDBLOCK, EWOULDBLOCK};

Attempt try_lock_elsewhere(const fs::path& dir) {
  int results[2];
  if (::pipe(results) != 0) {
    ADD_FAILURE() << "pipe failed";
    return {};
  }
  const pid_t child = ::fork();
  if (child == 0) {
    const auto attempt = [](int fd) {
      if (fd < 0) return -errno;
      return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    };
    Attempt a;
    a.file = attempt(::open((dir / "workspace.lock").c_str(), O_RDONLY | O_CLOEXEC));
    a.dir = attempt(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ::_exit(::write(results[1], &a, sizeof a) == sizeof a ? 0 : 1);
  }
  ::close(results[1]);
  Attempt a{-1, -1};
  const bool read_whole = child > 0 && ::read(results[0], &a, sizeof a) == sizeof a;
  ::close(results[0]);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  EXPECT_TRUE(read_whole && WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return a;
}

TEST_F(WorkspaceDirTest, LockIsHeldUntilDroppedAndItsFileStays) {
  const auto dir = open_directory(dir_);
  ASSERT_TRUE(dir);
  {
    auto lock = WorkspaceLock::acquire(*dir);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_EQ(try_lock_elsewhere(dir_), kHeld);
    WorkspaceLock moved = std::move(*lock);
    EXPECT_EQ(try_lock_elsewhere(dir_), kHeld);
  }
  EXPECT_EQ(try_lock_elsewhere(dir_), kFree);
  {
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_EQ(try_lock_elsewhere(dir_), kHeld);
  }
  EXPECT_EQ(try_lock_elsewhere(dir_), kFree);
  EXPECT_TRUE(fs::exists(dir_ / "workspace.lock"));

  // A directory that is gone has no room for a lock file.
  fs::create_directory(tmp_.path() / "gone");
  const auto gone = open_directory(tmp_.path() / "gone");
  ASSERT_TRUE(gone);
  fs::remove(tmp_.path() / "gone");
  auto missing = WorkspaceLock::acquire(*gone);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<CliError::Io>()) << missing.error();
}

// Removing the lock file while a command holds the lock, as one removes a stale lock, lets no
// second command in: the next one makes and takes a new lock file, but not the directory.
TEST_F(WorkspaceDirTest, LockHoldsWhenItsFileIsDeleted) {
  const auto dir = open_directory(dir_);
  ASSERT_TRUE(dir);
  {
    auto lock = WorkspaceLock::acquire(*dir);
    ASSERT_TRUE(lock) << lock.error().message();
    fs::remove(dir_ / "workspace.lock");
    write_all(dir_ / "workspace.lock", "");
    EXPECT_EQ(try_lock_elsewhere(dir_), (Attempt{0, EWOULDBLOCK}));
  }
  EXPECT_EQ(try_lock_elsewhere(dir_), kFree);
}

TEST_F(WorkspaceDirTest, UpdateRemovesOnlyTheLeftoversOfKilledWrites) {
  struct Entry {
    fs::path path;
    bool leftover;
  };
  const fs::path objects = dir_ / "objects";
  const std::string evidence = "0b6c3e8e-2f1a-4c5e-9d7a-1b2c3d4e5f60.bin";
  const std::vector<Entry> entries = {
      {dir_ / ".workspace.json.tmp-0123456789abcdef", true},
      {dir_ / ".workspace.pending.tmp-0123456789abcdef", true},
      {objects / ("." + evidence + ".tmp-89abcdef01234567"), true},
      {objects / ".staged.tmp-0123456789abcdef", true},
      // Not a name this program gives its temporary files: someone else's file.
      {dir_ / ".workspace.json.tmp-", false},
      {dir_ / ".workspace.json.tmp-0123456789ABCDEF", false},
      {objects / ("." + evidence + ".tmp-89abcdef"), false},
      {dir_ / "workspace.json.tmp-0123456789abcdef", false},  // no leading dot
      {dir_ / ".export.json.tmp-0123456789abcdef", false},    // another file's
      {objects / ".notes.txt.tmp-0123456789abcdef", false},   // not an evidence file's
      {objects / "0b6c3e8e.bin.tmp-01", false},               // no leading dot
      // Each directory holds the temporary files of its own files only.
      {dir_ / ".staged.tmp-0123456789abcdef", false},
      {objects / ".workspace.json.tmp-0123456789abcdef", false},
      {dir_ / "notes.txt", false},
  };
  const auto lay_out = [&] {
    for (const Entry& e : entries) std::ofstream(e.path) << "partial";
  };
  // A directory with a leftover's name is not a file a write left.
  fs::create_directories(dir_ / ".workspace.json.tmp-fedcba9876543210");

  lay_out();
  ASSERT_TRUE(load_workspace(dir_));
  for (const Entry& e : entries) EXPECT_TRUE(fs::exists(e.path)) << "read only: " << e.path;

  {
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), !e.leftover) << e.path;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / ".workspace.json.tmp-fedcba9876543210"));
  EXPECT_EQ(casewarden::test_support::read_file(state_path()), original_);

  // A new workspace clears the leftovers of an initialisation killed before its state file was
  // in place.
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh);
  std::ofstream(fresh / ".workspace.json.tmp-0123456789abcdef") << "{";
  ASSERT_TRUE(init_workspace(fresh, "pass"));
  EXPECT_FALSE(fs::exists(fresh / ".workspace.json.tmp-0123456789abcdef"));
}

TEST_F(WorkspaceDirTest, UpdateRemovesOnlyPendingEvidenceFilesNoItemNames) {
  const fs::path objects = dir_ / "objects";
  const fs::path record = dir_ / "workspace.pending";
  auto loaded = load_workspace(dir_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->state.evidence.size(), 2u);
  const auto new_id = [] { return casewarden::contracts::EvidenceId::new_id().to_string(); };
  const std::string recorded = loaded->state.evidence[0].id.to_string();
  const std::string recorded_too = loaded->state.evidence[1].id.to_string();
  const std::string stray = new_id();     // left by a killed import: pending, in no item
  const std::string unnamed = new_id();   // in no item, and in no pending record either
  const std::string other = new_id();     // pending, in no item, but no evidence file of its own
  const std::string misspelt = new_id();  // an id of a file, spelt otherwise than it is written
  const std::string linked = new_id();
  const std::string linked_nowhere = new_id();
  std::string upper = misspelt;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string unhyphenated = misspelt;
  std::erase(unhyphenated, '-');
  std::string pending = "workspace " + loaded->state.workspace_id.to_string() + "\n";
  for (const std::string& id : {stray, recorded, other, linked, linked_nowhere}) {
    pending.append(id).push_back('\n');
  }
  write_all(record, pending);

  enum class Kind { kFile, kDirectory, kLinkToFile, kLinkToNothing };
  struct Entry {
    fs::path path;
    Kind kind;
    bool removed;  // by an update
  };
  const std::vector<Entry> entries = {
      {objects / (stray + ".bin"), Kind::kFile, true},
      // Whoever put it there, it is not this workspace's to remove.
      {objects / (unnamed + ".bin"), Kind::kFile, false},
      {objects / (recorded + ".bin"), Kind::kFile, false},
      {objects / (recorded_too + ".bin"), Kind::kFile, false},
      {objects / (misspelt + ".bin"), Kind::kFile, false},
      // Other spellings of a pending id name no evidence file.
      {objects / (upper + ".bin"), Kind::kFile, false},
      {objects / (unhyphenated + ".bin"), Kind::kFile, false},
      {objects / ("{" + other + "}.bin"), Kind::kFile, false},
      {objects / (other + ".BIN"), Kind::kFile, false},
      {objects / (other + ".txt"), Kind::kFile, false},
      {objects / (other + ".bin.bak"), Kind::kFile, false},
      {objects / (other + ".bin "), Kind::kFile, false},
      {objects / (other), Kind::kFile, false},
      {objects / "not-an-id-but-thirty-six-characters.bin", Kind::kFile, false},
      {objects / "notes.txt", Kind::kFile, false},
      // Named like a pending evidence file but not a regular file: neither it nor what it points
      // at is touched.
      {objects / (other + ".bin"), Kind::kDirectory, false},
      {objects / (linked + ".bin"), Kind::kLinkToFile, false},
      {objects / (linked_nowhere + ".bin"), Kind::kLinkToNothing, false},
      // objects/ alone holds evidence files, and only directly.
      {objects / (other + ".bin") / (stray + ".bin"), Kind::kFile, false},
      {dir_ / (stray + ".bin"), Kind::kFile, false},
  };
  const fs::path link_target = tmp_.path() / "outside.bin";
  write_all(link_target, "not evidence");
  for (const Entry& e : entries) {
    switch (e.kind) {
      case Kind::kFile:
        write_all(e.path, "bytes");
        break;
      case Kind::kDirectory:
        fs::create_directories(e.path);
        break;
      case Kind::kLinkToFile:
        fs::create_symlink(link_target, e.path);
        break;
      case Kind::kLinkToNothing:
        fs::create_symlink(tmp_.path() / "nowhere", e.path);
        break;
    }
  }
  const auto expect_present = [&](const std::string& when, bool removed_present) {
    for (const Entry& e : entries) {
      EXPECT_EQ(fs::symlink_status(e.path).type() != fs::file_type::not_found,
                removed_present || !e.removed)
          << when << ": " << e.path;
    }
    EXPECT_EQ(casewarden::test_support::read_file(link_target), "not evidence") << when;
    EXPECT_EQ(fs::exists(record), removed_present) << when;
  };

  ASSERT_TRUE(load_workspace(dir_));
  expect_present("read only", true);

  // A state that cannot be read says nothing about which files are recorded: an empty evidence
  // list that fails to parse would otherwise take every pending evidence file with it. The
  // record stays for the update that reads the state.
  for (const std::string& broken : {std::string("{\"tenant_id\": 5, \"evidence\": []}"),
                                    original_.substr(0, original_.size() / 2), std::string()}) {
    write_all(state_path(), broken);
    auto ws = load_workspace_for_update(dir_);
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Json>()) << ws.error();
    expect_present("unreadable state", true);
  }
  write_all(state_path(), original_);

  {
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    expect_present("update", false);
  }
  EXPECT_EQ(casewarden::test_support::read_file(state_path()), original_);

  // A new workspace leaves the evidence files already in its objects/ where they are: they are
  // what is left of a workspace whose state file is gone. So does the pending record of that
  // workspace, which names it: no update of the new workspace acts on it.
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh / "objects");
  const fs::path left = fresh / "objects" / (stray + ".bin");
  write_all(left, "bytes");
  write_all(fresh / "workspace.pending", pending);
  {
    auto created = init_workspace(fresh, "pass");
    ASSERT_TRUE(created) << created.error().message();
  }
  ASSERT_TRUE(load_workspace_for_update(fresh));
  EXPECT_TRUE(fs::exists(left));
  EXPECT_EQ(casewarden::test_support::read_file(fresh / "workspace.pending"), pending);
}

TEST_F(WorkspaceDirTest, ConcurrentUpdatesKeepBothChanges) {
  const auto base = load_workspace(dir_);
  ASSERT_TRUE(base);
  const std::size_t cases_before = base->state.cases.size();
  const auto extra = testing::make_sample_state({2, 0, 0, 1, 0, 0, 0, false}).cases;

  std::vector<pid_t> children;
  for (std::size_t i = 0; i < 2; ++i) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto ws = load_workspace_for_update(dir_);
      if (!ws) ::_exit(10);
      ws->state.cases.push_back(extra[i]);
      // Hold the lock across a pause, as a slow command would: without the lock the other
      // process would read the same old state in this window.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ::_exit(save_workspace(*ws) ? 0 : 11);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  auto after = load_workspace(dir_);
  ASSERT_TRUE(after) << after.error().message();
  ASSERT_EQ(after->state.cases.size(), cases_before + 2);
  std::set<std::string> ids;
  for (const auto& c : after->state.cases) ids.insert(c.id.to_string());
  EXPECT_TRUE(ids.contains(extra[0].id.to_string()));
  EXPECT_TRUE(ids.contains(extra[1].id.to_string()));
}

}  // namespace
}  // namespace casewardenctl::store
