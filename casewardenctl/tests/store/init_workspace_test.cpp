/*
 * Exercises init_workspace, which creates the workspace directory, objects/, workspace.lock and
 * workspace.json from a passphrase. It refuses, leaving things as they were, when anything named
 * workspace.json can be seen. The tests pass FileSystem subclasses as the third argument to make
 * flushes, renames or file creation fail or race. They check that a failure leaves no state file
 * that would block the next init. One test forks three processes to show that concurrent inits
 * produce exactly one winner whose file is whole.
 */
#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "casewardenctl/store/workspace.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
namespace support = casewarden::test_support;
using testing::entries;
using testing::TempDir;
using testing::write_all;

// Each test gets its own TempDir, so paths built under tmp_ never meet another test's files.
class InitWorkspaceTest : public ::testing::Test {
 protected:
  TempDir tmp_;
};

TEST_F(InitWorkspaceTest, CreatesAWholeNewWorkspace) {
  // Both parents a and b are missing too, so init has to create every level of the path.
  const fs::path dir = tmp_.path() / "a" / "b" / "ws";
  auto ws = init_workspace(dir, "correct horse");
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->state_path, dir / "workspace.json");
  EXPECT_EQ(ws->objects_dir, dir / "objects");
  // A workspace returned by init holds the lock.
  EXPECT_TRUE(ws->lock.has_value());
  EXPECT_TRUE(fs::is_directory(dir / "objects"));
  // Exactly these three entries: no temporary or pending file is left beside them.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"objects", "workspace.json", "workspace.lock"}));

  const PersistedState& s = ws->state;
  EXPECT_EQ(s.kdf_salt.bytes.size(), kNewSaltSize);
  EXPECT_TRUE(s.cases.empty() && s.sources.empty() && s.evidence.empty() &&
              s.custody_logs.empty() && s.claims.empty() && s.exports.empty() &&
              s.redaction_overlays.empty());
  EXPECT_FALSE(s.policy_ruleset.has_value());
  EXPECT_NE(s.tenant_id.bytes(), s.workspace_id.bytes());
  // The file's bytes equal state_to_json of the returned state, so the tests can compare state by
  // its text.
  EXPECT_EQ(support::read_file(ws->state_path), state_to_json(s));

  // The sealed key opens with the passphrase and with nothing else.
  EXPECT_TRUE(unlock_signing_key(s, "correct horse"));
  // A trailing newline makes a different passphrase; nothing is trimmed.
  EXPECT_FALSE(unlock_signing_key(s, "correct horse\n"));

  // What is on disk loads back to the same state.
  ws->lock.reset();
  auto loaded = load_workspace(dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(state_to_json(loaded->state), state_to_json(s));
  EXPECT_FALSE(loaded->lock.has_value());

  // The workspace returned holds where it was made: it saves there, and reaches objects/.
  EXPECT_TRUE(save_workspace(*ws));
  EXPECT_EQ(support::read_file(dir / "workspace.json"), state_to_json(s));
  EXPECT_TRUE(objects_directory(*ws));
}

TEST_F(InitWorkspaceTest, TwoWorkspacesGetDifferentSaltsAndIds) {
  // An empty passphrase is accepted, and salts and ids still differ between the two workspaces.
  auto a = init_workspace(tmp_.path() / "a", "");
  auto b = init_workspace(tmp_.path() / "b", "");
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->state.kdf_salt, b->state.kdf_salt);
  EXPECT_NE(a->state.workspace_id, b->state.workspace_id);
}

TEST_F(InitWorkspaceTest, RefusesWhereSomethingNamedWorkspaceJsonExists) {
  struct Case {
    std::string name;
    // A plain function pointer, which the captureless lambdas below convert to.
    void (*make)(const fs::path& state_path);
  };
  const Case cases[] = {
      {"a workspace", [](const fs::path& p) { write_all(p, "{\"not\": \"even valid\"}"); }},
      {"an empty file", [](const fs::path& p) { write_all(p, ""); }},
      {"a directory", [](const fs::path& p) { fs::create_directory(p); }},
      {"a link to a file",
       [](const fs::path& p) {
         write_all(p.parent_path() / "elsewhere", "x");
         // The relative target resolves against the link's own directory, so the link points at
         // the file just written.
         fs::create_symlink("elsewhere", p);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory per case, so one case's leftovers cannot mask another's.
    TempDir tmp;
    const fs::path dir = tmp.path() / "ws";
    fs::create_directory(dir);
    c.make(dir / "workspace.json");
    // Taken after the conflicting entry is made, so the comparison below proves init added
    // nothing.
    const auto before = entries(dir);
    auto ws = init_workspace(dir, "pw");
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Message>()) << ws.error();
    EXPECT_EQ(ws.error().message(), "a workspace already exists at " +
                                        (dir / "workspace.json").string() +
                                        "; nothing was changed");
    EXPECT_EQ(entries(dir), before);  // not even a lock file
  }
}

TEST_F(InitWorkspaceTest, SecondInitNamesThePathAsWrittenAndChangesNothing) {
  const fs::path dir = tmp_.path() / "ws";
  ASSERT_TRUE(init_workspace(dir, "pw"));
  const std::string first = support::read_file(dir / "workspace.json");
  // Joined as a string to keep the trailing slash, which fs::path operators would otherwise shape.
  const fs::path written = tmp_.path().string() + "/ws/";
  auto again = init_workspace(written, "other");
  ASSERT_FALSE(again);
  // The message joins the path as given with workspace.json, adding no second separator: ".../ws/"
  // becomes ".../ws/workspace.json".
  EXPECT_EQ(again.error().message(), "a workspace already exists at " + tmp_.path().string() +
                                         "/ws/workspace.json; nothing was changed");
  // The refused init, with passphrase "other", left the first workspace's file untouched.
  EXPECT_EQ(support::read_file(dir / "workspace.json"), first);
}

TEST_F(InitWorkspaceTest, DanglingLinkDoesNotCount) {
  const fs::path dir = tmp_.path() / "ws";
  fs::create_directory(dir);
  // The target does not exist, so the status check finds nothing and init goes ahead.
  fs::create_symlink("missing-target", dir / "workspace.json");
  auto ws = init_workspace(dir, "pw");
  ASSERT_TRUE(ws) << ws.error().message();
  // Written through the link, as a write in place would be: the link stays.
  EXPECT_TRUE(fs::is_symlink(dir / "workspace.json"));
  // The link is relative, so the state lands in dir/missing-target.
  EXPECT_EQ(support::read_file(dir / "missing-target"), state_to_json(ws->state));
  // Saved through it, and opened through it.
  ws->state.cases.clear();
  ASSERT_TRUE(save_workspace(*ws));
  ws->lock.reset();
  EXPECT_TRUE(fs::is_symlink(dir / "workspace.json"));
  auto loaded = load_workspace_for_update(dir);
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(state_to_json(loaded->state), state_to_json(ws->state));
}

// A workspace.pending that is not a record of this program's is the user's: init refuses before
// making anything, and leaves it.
TEST_F(InitWorkspaceTest, RefusesADirectoryWithAForeignPendingFile) {
  const fs::path dir = tmp_.path() / "proj";
  fs::create_directory(dir);
  // The content is not a pending-import record, so init must refuse rather than treat it as its
  // own.
  write_all(dir / "workspace.pending", "my own notes");
  auto ws = init_workspace(dir, "pw");
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(), (dir / "workspace.pending").string() +
                                      " is not this program's record of an import in progress; "
                                      "move it elsewhere and try again; nothing was changed");
  // Not even the lock or objects/ were made.
  EXPECT_EQ(entries(dir), std::set<std::string>{"workspace.pending"});
  EXPECT_EQ(support::read_file(dir / "workspace.pending"), "my own notes");
}

// Every directory init makes is flushed into the directory that holds it, before the workspace
// is reported made; one already there is not touched.
TEST_F(InitWorkspaceTest, FlushesEachDirectoryItMakesIntoItsParent) {
  // Records the identity of every directory descriptor flushed, then flushes it for real.
  class RecordingFlushes : public FileSystem {
   public:
    FsStatus sync_directory(int dir) override {
      struct stat st {};
      // A descriptor has no path, so each flushed directory is identified by the device and inode
      // from fstat.
      if (::fstat(dir, &st) == 0) flushed.push_back(st);
      return FileSystem::sync_directory(dir);
    }
    std::vector<struct stat> flushed;
  } recording;
  const fs::path made = tmp_.path() / "a" / "b" / "ws";
  ASSERT_TRUE(init_workspace(made, "pw", recording));
  // Looks a path up by stat and matches it against the recorded flushes on device and inode.
  const auto was_flushed = [&](const fs::path& dir) {
    struct stat st {};
    EXPECT_EQ(::stat(dir.c_str(), &st), 0);
    return std::ranges::any_of(recording.flushed, [&](const struct stat& f) {
      return f.st_dev == st.st_dev && f.st_ino == st.st_ino;
    });
  };
  // tmp_ already existed, but init made a in it, so tmp_ is flushed too.
  EXPECT_TRUE(was_flushed(tmp_.path()));
  EXPECT_TRUE(was_flushed(tmp_.path() / "a"));
  EXPECT_TRUE(was_flushed(tmp_.path() / "a" / "b"));
  // The workspace directory itself is flushed because objects/ and the state file are made in it.
  EXPECT_TRUE(was_flushed(made));

  // Through a dangling link the state is flushed where the link leads; objects/, made in the
  // workspace directory, is flushed there all the same.
  recording.flushed.clear();
  const fs::path linked = tmp_.path() / "linked";
  fs::create_directories(linked);
  fs::create_directories(tmp_.path() / "kept");
  // Resolved from linked, this leads to tmp_/kept/state.json, a file that does not yet exist.
  fs::create_symlink("../kept/state.json", linked / "workspace.json");
  ASSERT_TRUE(init_workspace(linked, "pw", recording));
  // The state file is created in kept, so kept is the directory flushed for it.
  EXPECT_TRUE(was_flushed(tmp_.path() / "kept"));
  EXPECT_TRUE(was_flushed(linked));

  // A flush that fails is the error: the workspace is not reported made.
  class FailingFlush : public FileSystem {
    // Every flush fails with EIO, from the first directory made onward.
    FsStatus sync_directory(int /*dir*/) override {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
  } failing;
  auto ws = init_workspace(tmp_.path() / "c" / "ws", "pw", failing);
  ASSERT_FALSE(ws);
  // An I/O failure reads "io error: " followed by the error code's message.
  EXPECT_EQ(ws.error().message(), "io error: Input/output error");
  // No state file is left, so a retry would not be refused as an existing workspace.
  EXPECT_FALSE(fs::exists(tmp_.path() / "c" / "ws" / "workspace.json"));
}

TEST_F(InitWorkspaceTest, DirectoryThatCannotBeMadeIsIo) {
  const fs::path file = tmp_.path() / "plain-file";
  write_all(file, "x");
  // The first path is a file itself; the second needs a directory inside a file. Both fail with
  // I/O errors.
  for (const fs::path& dir : {file, file / "ws"}) {
    SCOPED_TRACE(dir.string());
    auto ws = init_workspace(dir, "pw");
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Io>()) << ws.error();
    EXPECT_TRUE(ws.error().message().starts_with("io error: ")) << ws.error().message();
  }
}

TEST_F(InitWorkspaceTest, ObjectsDirectoryThatCannotBeMadeIsIo) {
  const fs::path dir = tmp_.path() / "ws";
  fs::create_directory(dir);
  // A regular file where objects/ would go makes creating the directory fail.
  write_all(dir / "objects", "in the way");
  auto ws = init_workspace(dir, "pw");
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is<CliError::Io>()) << ws.error();
  // The state file is absent, so init did not write it before objects/ failed.
  EXPECT_FALSE(fs::exists(dir / "workspace.json"));
}

TEST_F(InitWorkspaceTest, FailedWriteLeavesNoWorkspaceBehind) {
  // Otherwise the next init would refuse with the already-exists message.
  class FailingRename : public FileSystem {
    FsStatus rename(int, const std::string&, const std::string&) override {
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
    FsStatus rename_no_replace(int, const std::string&, const std::string&) override {
      return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
    }
  } failing;
  const fs::path dir = tmp_.path() / "ws";
  auto ws = init_workspace(dir, "pw", failing);
  ASSERT_FALSE(ws);
  EXPECT_EQ(ws.error().message(),
            "io error: " + std::make_error_code(std::errc::no_space_on_device).message());
  // objects/ and the lock remain, but no state file or temporary is left.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"objects", "workspace.lock"}));
  // With the real FileSystem, a retry in the same directory succeeds.
  EXPECT_TRUE(init_workspace(dir, "pw"));
}

TEST_F(InitWorkspaceTest, UnreadableStatusIsIoBeforeAnythingIsMade) {
  // A status that cannot be read may hide a workspace: only a missing file counts as absent.
  const fs::path dir = tmp_.path() / "ws";
  fs::create_directory(dir);
  // The link points at itself, so reading its status fails with ELOOP rather than reporting it
  // missing.
  fs::create_symlink("workspace.json", dir / "workspace.json");  // a loop: ELOOP
  const auto before = entries(dir);
  auto ws = init_workspace(dir, "pw");
  ASSERT_FALSE(ws);
  EXPECT_EQ(
      ws.error().message(),
      "io error: " + std::make_error_code(std::errc::too_many_symbolic_link_levels).message());
  // Even the lock file was not made.
  EXPECT_EQ(entries(dir), before);
}

TEST_F(InitWorkspaceTest, WorkspaceAppearingBeforeTheFinalWriteIsKept) {
  // Another writer, one that takes no lock, puts its workspace in place while this one writes.
  class RacingWriter : public FileSystem {
   public:
    explicit RacingWriter(fs::path state_path) : state_path_(std::move(state_path)) {}
    FsResult<int> create_new(int dir, const std::string& name, mode_t mode) override {
      write_all(state_path_, "theirs");
      return FileSystem::create_new(dir, name, mode);
    }

   private:
    fs::path state_path_;
  };
  const fs::path dir = tmp_.path() / "ws";
  RacingWriter racing(dir / "workspace.json");
  // init must notice the foreign file when placing its own, and keep it rather than replace it.
  auto ws = init_workspace(dir, "pw", racing);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is<CliError::Message>()) << ws.error();
  EXPECT_EQ(ws.error().message(), "a workspace already exists at " +
                                      (dir / "workspace.json").string() + "; nothing was changed");
  EXPECT_EQ(support::read_file(dir / "workspace.json"), "theirs");
  // Only the other writer's file and init's objects/ and lock remain; no temporary is left.
  EXPECT_EQ(entries(dir), (std::set<std::string>{"objects", "workspace.json", "workspace.lock"}));
}

TEST_F(InitWorkspaceTest, ConcurrentInitsLetExactlyOneSucceed) {
  const fs::path dir = tmp_.path() / "ws";
  std::vector<pid_t> children;
  for (int i = 0; i < 3; ++i) {
    // Three processes, not threads, so each child holds its own descriptors and lock.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto ws = init_workspace(dir, "pw-" + std::to_string(i));
      // _exit skips atexit handlers and static destructors, so the child does not run the parent's
      // test teardown.
      if (ws) ::_exit(0);
      // Exit code 1 means the expected refusal, 2 any other error, and 0 success.
      const bool refused = ws.error().message() == "a workspace already exists at " +
                                                       (dir / "workspace.json").string() +
                                                       "; nothing was changed";
      ::_exit(refused ? 1 : 2);
    }
    children.push_back(child);
  }
  int succeeded = 0;
  int refused = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child that crashed or was killed fails the test instead of being counted.
    ASSERT_TRUE(WIFEXITED(status));
    succeeded += WEXITSTATUS(status) == 0 ? 1 : 0;
    refused += WEXITSTATUS(status) == 1 ? 1 : 0;
  }
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(refused, 2);
  auto ws = load_workspace(dir);
  ASSERT_TRUE(ws) << ws.error().message();
  int unlocks = 0;
  // Each child used its own passphrase, so exactly one unlock shows the file on disk is one
  // child's state, not a mix.
  for (int i = 0; i < 3; ++i) {
    unlocks += unlock_signing_key(ws->state, "pw-" + std::to_string(i)) ? 1 : 0;
  }
  EXPECT_EQ(unlocks, 1);  // the file on disk is the winner's, whole
}

}  // namespace
}  // namespace casewardenctl::store
