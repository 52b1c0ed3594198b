#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "casewarden/contracts/ids.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"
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
              first.to_string() + "\n" + second.to_string() + "\n");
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

}  // namespace
}  // namespace casewardenctl::store
