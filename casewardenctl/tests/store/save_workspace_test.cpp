/*
 * Tests that a failed save of the workspace state file leaves the old file and no stray entries,
 * and that failures come back as errors. FailingFileSystem wraps the real file system and breaks
 * one chosen call among create, set mode, write, sync, close, rename and directory sync. Each test
 * can then check the file and the directory after that failure, both for save_workspace and for
 * StagedFile. Other tests cut a save short with a file size limit in a child process, check that
 * the mode and links present at open are kept and that links planted later are not followed, and
 * check that text or times the reader would refuse are not written.
 */
#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "casewardenctl/store/write.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <new>
#include <set>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "keelstone/contracts/time.hpp"
#include "keelstone/redaction/marker.hpp"
#include "sample_state.hpp"
#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
namespace support = casewarden::test_support;
using testing::entries;
using testing::WorkspaceDirTest;
using testing::write_all;

// Fails one chosen call with `error`; a failing write first writes part of its bytes.
class FailingFileSystem : public FileSystem {
 public:
  // Which call fails. kSyncDirectoryThrows throws from the directory sync instead of returning an
  // error.
  enum class Call {
    kCreate,
    kSetMode,
    kWrite,
    kSync,
    kClose,
    kRename,
    kSyncDirectory,
    kSyncDirectoryThrows
  };

  FailingFileSystem(Call call, std::errc error) : call_(call), error_(error) {}

  // Every override passes through to the real call unless it is the one chosen to fail.
  FsResult<int> create_new(int dir, const std::string& name, mode_t mode) override {
    if (call_ == Call::kCreate) return fail();
    return FileSystem::create_new(dir, name, mode);
  }
  FsStatus set_mode(int fd, mode_t mode) override {
    if (call_ == Call::kSetMode) return fail();
    return FileSystem::set_mode(fd, mode);
  }
  FsResult<std::size_t> write_some(int fd, std::span<const std::byte> bytes) override {
    if (call_ == Call::kWrite) {
      // The first write call really writes half of the bytes it is handed, so a partial file
      // exists before the next write call fails.
      if (!wrote_part_) {
        wrote_part_ = true;
        return FileSystem::write_some(fd, bytes.first(bytes.size() / 2));
      }
      return fail();
    }
    return FileSystem::write_some(fd, bytes);
  }
  FsStatus sync(int fd) override {
    if (call_ == Call::kSync) return fail();
    return FileSystem::sync(fd);
  }
  FsStatus close(int fd) override {
    // The real close runs first, so the descriptor is released even when a failure is reported.
    auto closed = FileSystem::close(fd);
    if (call_ == Call::kClose) return fail();
    return closed;
  }
  FsStatus rename(int dir, const std::string& from, const std::string& to) override {
    if (call_ == Call::kRename) return fail();
    return FileSystem::rename(dir, from, to);
  }
  FsStatus sync_directory(int dir) override {
    if (call_ == Call::kSyncDirectory) return fail();
    // An allocation that fails right after the rename, as one in any call after it would.
    if (call_ == Call::kSyncDirectoryThrows) throw std::bad_alloc();
    return FileSystem::sync_directory(dir);
  }

 private:
  std::unexpected<std::error_code> fail() const {
    return std::unexpected(std::make_error_code(error_));
  }

  Call call_;
  std::errc error_;
  // Set once the partial write has been made; every later write call fails.
  bool wrote_part_ = false;
};

// One call made to fail, and how.
struct InjectedFailure {
  std::string name;
  FailingFileSystem::Call call;
  std::errc error;
};

TEST_F(WorkspaceDirTest, FailedSaveLeavesThePreviousFileWhole) {
  using Call = FailingFileSystem::Call;
  // Every step up to and including the rename. Each must leave the old file's bytes and the same
  // directory entries, so no staged file is left behind.
  const InjectedFailure cases[] = {
      {"create", Call::kCreate, std::errc::permission_denied},
      {"set mode", Call::kSetMode, std::errc::operation_not_permitted},
      {"write part-way", Call::kWrite, std::errc::no_space_on_device},
      {"sync", Call::kSync, std::errc::io_error},
      {"close", Call::kClose, std::errc::io_error},
      {"rename", Call::kRename, std::errc::read_only_file_system},
  };
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  ws->state.cases.clear();  // a change, so that the new file differs
  const auto before = entries(dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FailingFileSystem failing(c.call, c.error);
    auto saved = save_workspace(*ws, failing);
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is<CliError::Io>()) << saved.error();
    // Failures come back as an I/O error whose message is the system error's text after the
    // prefix.
    EXPECT_EQ(saved.error().message(), "io error: " + std::make_error_code(c.error).message());
    EXPECT_EQ(support::read_file(state_path()), original_);
    EXPECT_EQ(entries(dir_), before);
  }
}

// The directory sync comes after the rename. The save reports an error, yet the file already holds
// the new state and only the two usual entries remain.
TEST_F(WorkspaceDirTest, FailedDirectorySyncIsReportedAfterTheRename) {
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  ws->state.cases.clear();
  FailingFileSystem failing(FailingFileSystem::Call::kSyncDirectory, std::errc::io_error);
  auto saved = save_workspace(*ws, failing);
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().is<CliError::Io>()) << saved.error();
  EXPECT_EQ(support::read_file(state_path()), state_to_json(ws->state));
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"objects", "workspace.json"}));
}

// A failed save tells whether the new state file is in place all the same: only when the flush
// of the directory after the rename failed, or something after the rename threw. A caller then
// must not undo what that state names.
TEST_F(WorkspaceDirTest, FailedSaveTellsWhetherTheNewStateIsInPlace) {
  using Call = FailingFileSystem::Call;
  const InjectedFailure cases[] = {
      {"create", Call::kCreate, std::errc::permission_denied},
      {"write part-way", Call::kWrite, std::errc::no_space_on_device},
      {"sync", Call::kSync, std::errc::io_error},
      {"rename", Call::kRename, std::errc::read_only_file_system},
      {"directory sync", Call::kSyncDirectory, std::errc::io_error},
      {"directory sync throws", Call::kSyncDirectoryThrows, std::errc::not_enough_memory},
  };
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  ws->state.cases.clear();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the old file before each case, since the last two cases do replace it.
    write_all(state_path(), original_);
    FailingFileSystem failing(c.call, c.error);
    bool state_replaced = false;
    // Only the failures after the rename count as in place.
    const bool in_place = c.call == Call::kSyncDirectory || c.call == Call::kSyncDirectoryThrows;
    if (c.call == Call::kSyncDirectoryThrows) {
      // The throwing case must still have set the flag before the exception left the call.
      EXPECT_THROW((void)save_workspace_reporting(*ws, state_replaced, failing), std::bad_alloc);
    } else {
      auto saved = save_workspace_reporting(*ws, state_replaced, failing);
      ASSERT_FALSE(saved);
      EXPECT_EQ(saved.error().message(), "io error: " + std::make_error_code(c.error).message());
    }
    EXPECT_EQ(state_replaced, in_place);
    EXPECT_EQ(support::read_file(state_path()), in_place ? state_to_json(ws->state) : original_);
  }
  bool state_replaced = false;
  // With the real file system the flag is set on success as well.
  EXPECT_TRUE(save_workspace_reporting(*ws, state_replaced));
  EXPECT_TRUE(state_replaced);
}

TEST_F(WorkspaceDirTest, StagedFileIsPlacedWholeOrLeavesNothing) {
  using Call = FailingFileSystem::Call;
  const fs::path objects = dir_ / "objects";
  // Holds the objects directory open; objects_fd is borrowed from it and stays valid while held
  // lives.
  const auto held = open_directory(objects);
  ASSERT_TRUE(held);
  const int objects_fd = held->get();
  std::vector<std::uint8_t> bytes(100000);
  // Byte i is i * 7 modulo 256. Since 7 is odd, this runs through all 256 values, so the copy is
  // checked on binary data.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
  const std::string as_text(bytes.begin(), bytes.end());

  // Written under a temporary name, then placed under the final one.
  {
    auto staged = StagedFile::write(objects_fd, bytes);
    ASSERT_TRUE(staged) << staged.error().message();
    // Before place, the only entry is the staged file under its temporary name.
    const auto pending = entries(objects);
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_TRUE(pending.begin()->starts_with(".staged.tmp-")) << *pending.begin();
    ASSERT_TRUE(staged->place("a.bin"));
  }
  EXPECT_EQ(entries(objects), (std::set<std::string>{"a.bin"}));
  EXPECT_EQ(support::read_file(objects / "a.bin"), as_text);
  fs::remove(objects / "a.bin");

  // Dropped unplaced: nothing stays.
  ASSERT_TRUE(StagedFile::write(objects_fd, bytes));
  EXPECT_TRUE(entries(objects).empty());

  const InjectedFailure write_failures[] = {
      {"create", Call::kCreate, std::errc::permission_denied},
      {"write part-way", Call::kWrite, std::errc::no_space_on_device},
      {"sync", Call::kSync, std::errc::io_error},
      {"close", Call::kClose, std::errc::io_error},
  };
  // Failures while writing leave no entry in the directory.
  for (const auto& c : write_failures) {
    SCOPED_TRACE(c.name);
    FailingFileSystem failing(c.call, c.error);
    const auto staged = StagedFile::write(objects_fd, bytes, failing);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), std::make_error_code(c.error));
    EXPECT_TRUE(entries(objects).empty());
  }

  {
    // place returns the failed rename, and destroying the staged file when the block ends removes
    // the temporary.
    FailingFileSystem failing(Call::kRename, std::errc::read_only_file_system);
    auto staged = StagedFile::write(objects_fd, bytes, failing);
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->place("b.bin"),
              std::unexpected(std::make_error_code(std::errc::read_only_file_system)));
  }
  EXPECT_TRUE(entries(objects).empty());

  // A failed directory flush is reported, the file being in place already.
  FailingFileSystem failing(Call::kSyncDirectory, std::errc::io_error);
  auto staged = StagedFile::write(objects_fd, bytes, failing);
  ASSERT_TRUE(staged);
  EXPECT_FALSE(staged->place("c.bin"));
  EXPECT_EQ(entries(objects), (std::set<std::string>{"c.bin"}));
  EXPECT_EQ(support::read_file(objects / "c.bin"), as_text);
}

TEST_F(WorkspaceDirTest, SaveCutShortByTheFileSizeLimitLeavesThePreviousFile) {
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  // Grow the state well past the old file's size, then let the child write only part of it.
  ws->state = testing::make_sample_state({2, 4, 6, 3, 4, 2, 2, true});
  const std::string next = state_to_json(ws->state);
  ASSERT_GT(next.size(), original_.size() + 4096);
  // The limit sits 1024 bytes above the old file's size, and the new text is over 4096 bytes
  // larger, so writing it crosses the limit.
  const rlim_t limit = original_.size() + 1024;

  // The limit is set in a forked child so it does not bind the test process. The child reports by
  // exit code: 10 if setrlimit failed, 11 if the save succeeded, 12 for any other error, and 0 for
  // the expected file-too-large I/O error.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // In the child, SIGXFSZ is ignored so a write past the limit fails with an error instead of
  // ending the process. The child leaves only through _exit, so the copied test state is not torn
  // down twice.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(10);
    auto saved = save_workspace(*ws);
    if (saved) ::_exit(11);
    const auto* io = saved.error().get_if<CliError::Io>();
    ::_exit(io != nullptr && io->code == std::errc::file_too_large ? 0 : 12);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The child's failed save left the old file and no staged file.
  EXPECT_EQ(support::read_file(state_path()), original_);
  EXPECT_EQ(entries(dir_), (std::set<std::string>{"objects", "workspace.json"}));

  // Without the limit the same save goes through.
  ASSERT_TRUE(save_workspace(*ws));
  EXPECT_EQ(support::read_file(state_path()), next);
}

TEST_F(WorkspaceDirTest, SaveKeepsPermissionsAndFollowsLinks) {
  // Narrows the mode before loading; the save must keep it on the new file.
  ASSERT_EQ(::chmod(state_path().c_str(), 0600), 0);
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  ws->state.cases.clear();
  ASSERT_TRUE(save_workspace(*ws));
  struct stat st {};
  ASSERT_EQ(::stat(state_path().c_str(), &st), 0);
  // 07777 keeps the permission and special bits and drops the file type.
  EXPECT_EQ(st.st_mode & 07777, 0600U);

  // A workspace file kept elsewhere through a link when the workspace is opened: the link stays,
  // its target is replaced.
  const fs::path real = tmp_.path() / "elsewhere.json";
  // Moves the real file out of the workspace and links to it from the state path before reopening.
  fs::rename(state_path(), real);
  fs::create_symlink(real, state_path());
  ws = load_workspace(dir_);
  ASSERT_TRUE(ws);
  ws->state.claims.clear();
  ASSERT_TRUE(save_workspace(*ws));
  // The link is kept and the target holds the new state, with no temporary left beside the target
  // or in ws.
  EXPECT_TRUE(fs::is_symlink(state_path()));
  EXPECT_EQ(support::read_file(real), state_to_json(ws->state));
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"elsewhere.json", "ws"}));
}

// The state file is looked up when the workspace is opened: a link planted or the directory
// swapped while the command runs cannot send the save anywhere else.
TEST_F(WorkspaceDirTest, SaveLandsWhereTheWorkspaceWasOpened) {
  // Each case gets its own root named after it, holding ws with a copy of the state file and a
  // victim directory whose file holds the word victim.
  struct Case {
    std::string name;
    std::function<void(const fs::path& root)> swap;
    std::string written;  // under the root: the file that ends up holding the new state
  };
  const Case cases[] = {
      {"a link planted at the state file",
       [](const fs::path& root) {
         // After load, a link to the victim's file replaces the state file. The save must replace
         // the link itself with a regular file.
         fs::remove(root / "ws" / "workspace.json");
         fs::create_symlink(root / "victim" / "workspace.json", root / "ws" / "workspace.json");
       },
       "ws/workspace.json"},
      {"the directory replaced by a link to another",
       [](const fs::path& root) {
         // The workspace directory moves aside and a link named ws points at victim, its relative
         // target taken from root. The save still lands in the directory opened at load, now
         // ws-moved.
         fs::rename(root / "ws", root / "ws-moved");
         fs::create_directory_symlink("victim", root / "ws");
       },
       "ws-moved/workspace.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = tmp_.path() / c.name;
    fs::create_directories(root / "ws");
    fs::create_directories(root / "victim");
    fs::copy_file(state_path(), root / "ws" / "workspace.json");
    write_all(root / "victim" / "workspace.json", "victim");
    auto ws = load_workspace(root / "ws");
    ASSERT_TRUE(ws) << ws.error().message();
    ws->state.cases.clear();
    c.swap(root);
    ASSERT_TRUE(save_workspace(*ws));
    EXPECT_EQ(support::read_file(root / c.written), state_to_json(ws->state));
    // The file written is a regular file, and the victim's directory keeps only its untouched
    // file.
    EXPECT_FALSE(fs::is_symlink(root / c.written));
    EXPECT_EQ(support::read_file(root / "victim" / "workspace.json"), "victim");
    EXPECT_EQ(entries(root / "victim"), std::set<std::string>{"workspace.json"});
  }
}

TEST_F(WorkspaceDirTest, SaveRefusesTextThatIsNotUtf8) {
  struct Case {
    std::string name;
    std::string text;  // a field path of a redaction marker
    bool valid;
  };
  // Only the first two cases are valid UTF-8; the others must be refused.
  const Case cases[] = {
      {"ascii", "summary", true},
      {"two to four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x91 \xEF\xBF\xBF", true},
      {"lone byte", "title\xFF", false},
      {"lone continuation byte", "long enough to fill a word\x80", false},
      {"overlong", "\xC0\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"cut short", "\xE2\x82", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = load_workspace(dir_);
    ASSERT_TRUE(ws);
    // Pushes the text as the field path of a new marker on the first overlay, so the loaded state
    // must hold at least one overlay.
    ws->state.redaction_overlays.begin()->second.push(
        {c.text, keelstone::redaction::RedactionReason::kSecret, std::nullopt, std::nullopt,
         std::nullopt});
    auto saved = save_workspace(*ws);
    if (c.valid) {
      ASSERT_TRUE(saved) << saved.error().message();
      EXPECT_EQ(support::read_file(state_path()), state_to_json(ws->state));
      // Valid cases restore the old file, so each case starts from the same state.
      write_all(state_path(), original_);
      continue;
    }
    ASSERT_FALSE(saved);
    // A refusal is a JSON error and leaves the old file and the directory entries as they were.
    EXPECT_TRUE(saved.error().is<CliError::Json>()) << saved.error();
    EXPECT_EQ(saved.error().message(),
              "could not read or write workspace state: the state holds text that is not valid "
              "UTF-8");
    EXPECT_EQ(support::read_file(state_path()), original_);
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"objects", "workspace.json"}));
  }
}

// A timestamp before the year 0000 loads but is written as a seconds count that the reader
// refuses: saved, it would lock the user out of the workspace.
TEST_F(WorkspaceDirTest, SaveRefusesATimestampThatWouldNotReadBack) {
  using keelstone::contracts::Timestamp;
  // Parses RFC 3339 text and dereferences the result unchecked, so each text here must be valid.
  const auto at = [](std::string_view text) { return *Timestamp::from_str(text); };
  struct Case {
    std::string name;
    std::function<void(PersistedState&)> edit;
    bool valid;
  };
  // 0000-01-01T00:30:00+01:00 is 23:30 UTC on the last day of year -0001, half an hour before
  // midnight UTC on the first day of year 0000, which is still accepted. The expected message
  // shows the same instant.
  const std::vector<Case> cases = {
      {"first second of year 0000",
       [&](PersistedState& s) { s.cases.front().created_at = at("0000-01-01T00:00:00+00:00"); },
       true},
      {"case created before year 0000",
       [&](PersistedState& s) { s.cases.front().created_at = at("0000-01-01T00:30:00+01:00"); },
       false},
      {"optional marker time before year 0000",
       [&](PersistedState& s) {
         // Sets the same early time on a marker's optional time, so optional fields are checked
         // too.
         s.redaction_overlays.begin()->second.push(
             {"f", keelstone::redaction::RedactionReason::kSecret, std::nullopt,
              at("0000-01-01T00:30:00+01:00"), std::nullopt});
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = load_workspace(dir_);
    ASSERT_TRUE(ws);
    c.edit(ws->state);
    auto saved = save_workspace(*ws);
    if (c.valid) {
      ASSERT_TRUE(saved) << saved.error().message();
      // A valid save must load again, and then the old file is put back.
      auto back = load_workspace(dir_);
      ASSERT_TRUE(back) << back.error().message();
      write_all(state_path(), original_);
      continue;
    }
    ASSERT_FALSE(saved);
    EXPECT_TRUE(saved.error().is<CliError::Json>()) << saved.error();
    EXPECT_EQ(saved.error().message(),
              "could not read or write workspace state: the state holds a timestamp before the "
              "year 0000 (-0001-12-31T23:30:00Z), which has no RFC 3339 form");
    // The refused save left the old file and no staged file.
    EXPECT_EQ(support::read_file(state_path()), original_);
    EXPECT_EQ(entries(dir_), (std::set<std::string>{"objects", "workspace.json"}));
  }
}

}  // namespace
}  // namespace casewardenctl::store
