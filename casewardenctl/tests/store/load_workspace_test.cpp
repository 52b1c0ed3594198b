/*
 * Covers load_workspace and load_workspace_for_update on the WorkspaceDirTest fixture. The fixture
 * provides a saved workspace in dir_, its file text in original_ and state_path() for
 * workspace.json. The tests check a byte-for-byte round trip through save_workspace, the message
 * for a missing workspace, and how I/O and JSON failures are classed. They also check that the
 * objects directory is not needed just to open a workspace.
 */
#include "casewardenctl/store/error.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
namespace support = casewarden::test_support;
using testing::entries;
using testing::WorkspaceDirTest;
using testing::write_all;

TEST_F(WorkspaceDirTest, LoadsWhatWasSavedAndSavesItUnchanged) {
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  EXPECT_EQ(ws->state_path, dir_ / "workspace.json");
  EXPECT_EQ(ws->objects_dir, dir_ / "objects");
  ASSERT_TRUE(save_workspace(*ws));
  // Saving unchanged state reproduces the loaded file exactly.
  EXPECT_EQ(support::read_file(state_path()), original_);
}

TEST_F(WorkspaceDirTest, MissingWorkspaceNamesThePath) {
  // The second path exists and ends in a slash but holds only ws, so it has no workspace.json
  // either.
  for (const std::string& dir : {(tmp_.path() / "nowhere").string(), tmp_.path().string() + "/"}) {
    SCOPED_TRACE(dir);
    for (bool for_update : {false, true}) {
      auto ws = for_update ? load_workspace_for_update(dir) : load_workspace(dir);
      ASSERT_FALSE(ws);
      EXPECT_TRUE(ws.error().is<CliError::Message>()) << ws.error();
      // fs::path joins the slash-ended path without doubling the separator.
      EXPECT_EQ(ws.error().message(), "no workspace at " +
                                          (fs::path(dir) / "workspace.json").string() +
                                          " — run `workspace init` first");
    }
  }
  // Refusing left nothing behind, not even a lock file.
  EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"ws"}));
}

TEST_F(WorkspaceDirTest, UnreadableStateIsIo) {
  struct Case {
    std::string name;
    fs::path dir;
    std::errc expected;
  };
  const fs::path file_dir = tmp_.path() / "file";
  // Used as the workspace directory, this makes opening file/workspace.json fail with ENOTDIR.
  write_all(file_dir, "not a directory");
  const fs::path dir_state = tmp_.path() / "dirstate";
  // create_directories makes workspace.json itself a directory, so reading it fails with EISDIR.
  fs::create_directories(dir_state / "workspace.json");
  const Case cases[] = {
      {"a directory in its place", dir_state, std::errc::is_a_directory},
      {"the workspace path is a file", file_dir, std::errc::not_a_directory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ws = load_workspace(c.dir);
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Io>()) << ws.error();
    EXPECT_EQ(ws.error().message(), "io error: " + std::make_error_code(c.expected).message());
  }
}

TEST_F(WorkspaceDirTest, MalformedStateIsJson) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"[]",
       "could not read or write workspace state: invalid length 0, expected struct "
       "PersistedState with 13 elements at line 1 column 1"},
      {"{\n  \"tenant_id\": 5\n}",
       "could not read or write workspace state: invalid type: integer `5`, expected a string at "
       "line 2 column 16"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_all(state_path(), c.text);
    auto ws = load_workspace(dir_);
    ASSERT_FALSE(ws);
    EXPECT_TRUE(ws.error().is<CliError::Json>()) << ws.error();
    EXPECT_EQ(ws.error().message(), c.message);
  }
  // A truncated document is still a JSON error; only the message prefix is checked.
  write_all(state_path(), "{\"tenant_id\": ");
  auto ws = load_workspace(dir_);
  ASSERT_FALSE(ws);
  EXPECT_TRUE(ws.error().is<CliError::Json>()) << ws.error();
  EXPECT_TRUE(ws.error().message().starts_with("could not read or write workspace state: "));
}

TEST_F(WorkspaceDirTest, OpensWithoutObjectsDirectory) {
  // The fixture's saved workspace is then opened with no objects directory.
  fs::remove_all(dir_ / "objects");
  auto ws = load_workspace(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  const auto id = ws->state.evidence.at(0).id;
  // object_path only builds objects/<id>.bin and creates nothing, as the next check shows.
  EXPECT_EQ(object_path(*ws, id), dir_ / "objects" / (id.to_string() + ".bin"));
  EXPECT_FALSE(fs::exists(dir_ / "objects"));
}

}  // namespace
}  // namespace casewardenctl::store
