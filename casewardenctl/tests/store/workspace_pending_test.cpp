#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "casewarden/contracts/ids.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "keelstone/contracts/ids.hpp"
#include "workspace_fixture.hpp"

namespace casewardenctl::store {
namespace {

namespace fs = std::filesystem;
using casewarden::contracts::EvidenceId;
using testing::entries;
using testing::WorkspaceDirTest;
using testing::write_all;

// An import records its evidence file before placing it. Killed before its save, it leaves the
// file for the next update to remove; saved and cleared, the file is the state's and stays.
TEST_F(WorkspaceDirTest, RecordedEvidenceFilesGoUnlessTheSaveNamesThem) {
  const fs::path objects = dir_ / "objects";
  const fs::path record = dir_ / "workspace.pending";
  const EvidenceId first = EvidenceId::new_id();
  const EvidenceId second = EvidenceId::new_id();
  {
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    ASSERT_TRUE(record_pending(*ws, first));
    ASSERT_TRUE(record_pending(*ws, second));
    EXPECT_EQ(casewarden::test_support::read_file(record),
              "workspace " + ws->state.workspace_id.to_string() + "\n" + first.to_string() + "\n" +
                  second.to_string() + "\n");
    write_all(objects / object_name(first), "bytes");
    write_all(objects / object_name(second), "bytes");
    // Killed here: neither saved nor cleared.
  }
  {
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_EQ(entries(objects), std::set<std::string>{});
    EXPECT_FALSE(fs::exists(record));

    ASSERT_TRUE(record_pending(*ws, first));
    write_all(objects / object_name(first), "bytes");
    auto item = ws->state.evidence.front();
    item.id = first;
    ws->state.evidence.push_back(item);
    ASSERT_TRUE(save_workspace(*ws));
    clear_pending(*ws);
    EXPECT_FALSE(fs::exists(record));
  }
  ASSERT_TRUE(load_workspace_for_update(dir_));
  EXPECT_EQ(entries(objects), std::set<std::string>{object_name(first)});
}

// Only a record naming the workspace that is open is acted on. A record of another workspace,
// one of an earlier build (no workspace named) and a file of the same name that is not a record
// at all are left as they are, with the evidence file they name; the last is never replaced by
// an import's record either.
TEST_F(WorkspaceDirTest, OnlyThisWorkspacesRecordIsActedOn) {
  const fs::path objects = dir_ / "objects";
  const fs::path record = dir_ / "workspace.pending";
  const EvidenceId stray = EvidenceId::new_id();
  const std::string other_workspace = keelstone::contracts::WorkspaceId::new_id().to_string();
  struct Row {
    std::string name;
    std::function<void()> make;
    bool replaceable;  // by this workspace's next record
  };
  const auto text = [&](const std::string& content) {
    return [&record, content] { write_all(record, content); };
  };
  const std::vector<Row> rows = {
      {"another workspace's record",
       text("workspace " + other_workspace + "\n" + stray.to_string() + "\n"), true},
      {"an earlier build's record", text(stray.to_string() + "\n"), true},
      {"a user's notes", text("my own notes\n" + stray.to_string() + "\n"), false},
      {"an empty file", text(""), false},
      {"a record without its last line break",
       text("workspace " + other_workspace + "\n" + stray.to_string()), false},
      {"a record whose id is spelt otherwise",
       text("workspace " + other_workspace + "\n{" + stray.to_string() + "}\n"), false},
      {"a link to a record",
       [&] {
         write_all(tmp_.path() / "elsewhere", stray.to_string() + "\n");
         fs::create_symlink(tmp_.path() / "elsewhere", record);
       },
       false},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(record.c_str(), 0600), 0); }, false},
      {"a directory", [&] { fs::create_directory(record); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(record);
    row.make();
    write_all(objects / object_name(stray), "bytes");
    const auto status = [&] { return fs::symlink_status(record).type(); };
    const auto type = status();
    const std::string content = fs::is_regular_file(fs::symlink_status(record))
                                    ? casewarden::test_support::read_file(record)
                                    : std::string();
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    EXPECT_TRUE(fs::exists(objects / object_name(stray)));
    EXPECT_EQ(status(), type);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(casewarden::test_support::read_file(record), content);
    }
    const auto replaced = record_pending(*ws, EvidenceId::new_id());
    if (row.replaceable) {
      EXPECT_TRUE(replaced) << replaced.error().message();
      clear_pending(*ws);
      EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    } else {
      ASSERT_FALSE(replaced);
      EXPECT_EQ(replaced.error().message(),
                record.string() +
                    " is not this program's record of an import in progress; move it elsewhere "
                    "and try again; nothing was changed");
      EXPECT_EQ(status(), type);
      EXPECT_TRUE(ws->pending.empty());
    }
  }
}

// The record this command wrote is removed, and nothing that has taken its name since.
TEST_F(WorkspaceDirTest, ClearingRemovesOnlyTheRecordWritten) {
  const fs::path record = dir_ / "workspace.pending";
  auto ws = load_workspace_for_update(dir_);
  ASSERT_TRUE(ws) << ws.error().message();
  ASSERT_TRUE(record_pending(*ws, EvidenceId::new_id()));
  fs::remove(record);
  write_all(record, "my own notes\n");
  clear_pending(*ws);
  EXPECT_EQ(casewarden::test_support::read_file(record), "my own notes\n");
}

// The record is the program's own file in the workspace directory: a link planted at its name
// while the record is written is replaced itself, and the file it leads to is never written.
TEST_F(WorkspaceDirTest, TheRecordIsNeverWrittenThroughALink) {
  const fs::path record = dir_ / "workspace.pending";
  const fs::path notes = tmp_.path() / "notes.txt";
  // Plants the link at one call of the write, after the record's name was looked up.
  class PlantingLink : public FileSystem {
   public:
    PlantingLink(fs::path record, fs::path notes, bool at_rename)
        : record_(std::move(record)), notes_(std::move(notes)), at_rename_(at_rename) {}
    FsResult<int> create_new(int dir, const std::string& name, mode_t mode) override {
      if (!at_rename_) plant();
      return FileSystem::create_new(dir, name, mode);
    }
    FsStatus rename(int dir, const std::string& from, const std::string& to) override {
      if (at_rename_) plant();
      return FileSystem::rename(dir, from, to);
    }

   private:
    void plant() {
      fs::remove(record_);
      fs::create_symlink(notes_, record_);
    }
    fs::path record_;
    fs::path notes_;
    bool at_rename_;
  };
  for (const bool at_rename : {false, true}) {
    SCOPED_TRACE(at_rename ? "planted before the rename" : "planted while the record is staged");
    write_all(notes, "my own notes\n");
    auto ws = load_workspace_for_update(dir_);
    ASSERT_TRUE(ws) << ws.error().message();
    PlantingLink planting(record, notes, at_rename);
    const EvidenceId id = EvidenceId::new_id();
    ASSERT_TRUE(record_pending(*ws, id, planting));
    EXPECT_EQ(casewarden::test_support::read_file(notes), "my own notes\n");
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(record)));
    EXPECT_EQ(casewarden::test_support::read_file(record),
              "workspace " + ws->state.workspace_id.to_string() + "\n" + id.to_string() + "\n");
    clear_pending(*ws);
    EXPECT_FALSE(fs::exists(fs::symlink_status(record)));
    EXPECT_EQ(casewarden::test_support::read_file(notes), "my own notes\n");
    EXPECT_EQ(entries(tmp_.path()), (std::set<std::string>{"notes.txt", "ws"}));
  }
}

}  // namespace
}  // namespace casewardenctl::store
