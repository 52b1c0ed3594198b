#include "casewardenctl/store/workspace.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "casewardenctl/store/error.hpp"
#include "sample_state.hpp"
#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
using testing::WorkspaceDirTest;
using testing::write_all;

// Whether another process could take the lock right now.
bool lock_is_free(const fs::path& dir) {
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open((dir / "workspace.lock").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) ::_exit(2);
    ::_exit(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(WorkspaceDirTest, LockIsHeldUntilDroppedAndItsFileStays) {
  {
    auto lock = WorkspaceLock::acquire(dir_);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(lock_is_free(dir_));
    WorkspaceLock moved = std::move(*lock);
    EXPECT_FALSE(lock_is_free(dir_));
  }
  EXPECT_TRUE(lock_is_free(dir_));
  {
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_FALSE(lock_is_free(dir_));
  }
  EXPECT_TRUE(lock_is_free(dir_));
  EXPECT_TRUE(fs::exists(dir_ / "workspace.lock"));

  auto missing = WorkspaceLock::acquire(tmp_.path() / "nowhere");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<CliError::Io>()) << missing.error();
}

TEST_F(WorkspaceDirTest, UpdateRemovesOnlyTheLeftoversOfKilledWrites) {
  struct Entry {
    fs::path path;
    bool leftover;
  };
  const std::vector<Entry> entries = {
      {dir_ / ".workspace.json.tmp-0123456789abcdef", true},
      {dir_ / ".workspace.json.tmp-", true},
      {dir_ / "objects" / ".0b6c3e8e-2f1a-4c5e-9d7a-1b2c3d4e5f60.bin.tmp-89abcdef01234567", true},
      {dir_ / "workspace.json.tmp-0123456789abcdef", false},  // no leading dot
      {dir_ / ".export.json.tmp-0123456789abcdef", false},    // another file's
      {dir_ / "objects" / ".staged.tmp-0123456789abcdef", true},
      {dir_ / "objects" / ".notes.txt.tmp-01", false},    // not an evidence file's
      {dir_ / "objects" / "0b6c3e8e.bin.tmp-01", false},  // no leading dot
      {dir_ / "notes.txt", false},
  };
  const auto lay_out = [&] {
    for (const Entry& e : entries) std::ofstream(e.path) << "partial";
  };
  // A directory with a leftover's name is not a file a write left.
  fs::create_directories(dir_ / ".workspace.json.tmp-dir");

  lay_out();
  ASSERT_TRUE(load_workspace(dir_));
  for (const Entry& e : entries) EXPECT_TRUE(fs::exists(e.path)) << "read only: " << e.path;

  {
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(e.path), !e.leftover) << e.path;
  }
  EXPECT_TRUE(fs::is_directory(dir_ / ".workspace.json.tmp-dir"));
  EXPECT_EQ(casewarden::test_support::read_file(state_path()), original_);

  // A new workspace clears the leftovers of an initialisation killed before its state file was
  // in place.
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh);
  std::ofstream(fresh / ".workspace.json.tmp-0123456789abcdef") << "{";
  ASSERT_TRUE(init_workspace(fresh, "pass"));
  EXPECT_FALSE(fs::exists(fresh / ".workspace.json.tmp-0123456789abcdef"));
}

TEST_F(WorkspaceDirTest, UpdateRemovesOnlyEvidenceFilesNoItemNames) {
  const fs::path objects = dir_ / "objects";
  auto loaded = load_workspace(dir_);
  ASSERT_TRUE(loaded) << loaded.error().message();
  ASSERT_EQ(loaded->state.evidence.size(), 2u);
  const std::string recorded = loaded->state.evidence[0].id.to_string();
  const std::string recorded_too = loaded->state.evidence[1].id.to_string();
  const std::string stray = casewarden::contracts::EvidenceId::new_id().to_string();
  const std::string other = casewarden::contracts::EvidenceId::new_id().to_string();
  std::string upper = other;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string unhyphenated = other;
  std::erase(unhyphenated, '-');

  enum class Kind { kFile, kDirectory, kLinkToFile, kLinkToNothing };
  struct Entry {
    fs::path path;
    Kind kind;
    bool unrecorded;  // removed by an update
  };
  const std::vector<Entry> entries = {
      {objects / (stray + ".bin"), Kind::kFile, true},
      {objects / (recorded + ".bin"), Kind::kFile, false},
      {objects / (recorded_too + ".bin"), Kind::kFile, false},
      // The id reader takes these spellings of an id, but no evidence file is named so.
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
      // Named like an evidence file but not a regular file: neither it nor what it points at
      // is touched.
      {objects / (other + ".bin"), Kind::kDirectory, false},
      {objects / (casewarden::contracts::EvidenceId::new_id().to_string() + ".bin"),
       Kind::kLinkToFile, false},
      {objects / (casewarden::contracts::EvidenceId::new_id().to_string() + ".bin"),
       Kind::kLinkToNothing, false},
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
  const auto expect_present = [&](const std::string& when, bool unrecorded_present) {
    for (const Entry& e : entries) {
      EXPECT_EQ(fs::symlink_status(e.path).type() != fs::file_type::not_found,
                unrecorded_present || !e.unrecorded)
          << when << ": " << e.path;
    }
    EXPECT_EQ(casewarden::test_support::read_file(link_target), "not evidence") << when;
  };

  ASSERT_TRUE(load_workspace(dir_));
  expect_present("read only", true);

  // A state that cannot be read says nothing about which files are recorded: an empty evidence
  // list that fails to parse would otherwise take every evidence file with it.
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
  // what is left of a workspace whose state file is gone.
  const fs::path fresh = tmp_.path() / "fresh";
  fs::create_directories(fresh / "objects");
  const fs::path left = fresh / "objects" / (stray + ".bin");
  write_all(left, "bytes");
  ASSERT_TRUE(init_workspace(fresh, "pass"));
  EXPECT_TRUE(fs::exists(left));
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
