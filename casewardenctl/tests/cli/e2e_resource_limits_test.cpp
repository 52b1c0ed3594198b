// No exception ends the program: a command that runs out of memory ends with its error line and
// status 1, like any other failure, and saves nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;

// Far more than any of these commands needs (an Argon2id run takes 19 MiB), far less than an
// endless input asks for.
const std::vector<std::string> kMemoryLimit = {"-v 262144"};
const std::string kOutOfMemory = "error: io error: Cannot allocate memory\n";

TEST(ResourceLimitsTest, EndlessInputUnderAMemoryLimitIsTheCommandsError) {
  if (kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer cannot run under a memory limit";
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const RunResult created = run_cli({"--dir", ws.string(), "case", "create", "--title", "T"});
  ASSERT_EQ(created.status, 0) << created.err;
  const std::string case_id = id_after(created.out, "case created: ");
  const fs::path cwd = tmp / "cwd";
  fs::create_directories(cwd);

  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> ulimits;
    // The whole error line, or only its start where the limit that stops the command depends
    // on how the file is read.
    std::string err;
    bool err_is_prefix = false;
  };
  std::vector<std::string> import_limits = kMemoryLimit;
  // Should the import stream its input instead of holding it, the file-size limit (in blocks of
  // 512 bytes) is what stops it.
  import_limits.push_back("-f 65536");
  const std::vector<Row> rows = {
      {{"export", "verify", "--file", "/dev/zero"}, kMemoryLimit, kOutOfMemory},
      {{"--dir", ws.string(), "policy", "install", "--file", "/dev/urandom", "--confirm"},
       kMemoryLimit,
       kOutOfMemory},
      {{"--dir", ws.string(), "evidence", "import", "--case", case_id, "--file", "/dev/zero",
        "--type", "document", "--title", "endless"},
       import_limits,
       "error: io error: ",
       true},
  };
  const std::string before = read_text(ws / "workspace.json");
  const std::set<std::string> objects = names_in(ws / "objects");
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    RunEnv env;
    env.cwd = cwd;
    env.ulimits = row.ulimits;
    const RunResult r = run_cli(row.args, env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (row.err_is_prefix) {
      EXPECT_TRUE(r.err.starts_with(row.err)) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
    } else {
      EXPECT_EQ(r.err, row.err);
    }
    EXPECT_TRUE(read_text(ws / "workspace.json") == before) << "workspace.json changed";
    EXPECT_EQ(names_in(ws / "objects"), objects);
    EXPECT_TRUE(fs::is_empty(cwd));
  }
  // Under the same limit the workspace still serves ordinary commands.
  RunEnv env;
  env.ulimits = kMemoryLimit;
  const RunResult list = run_cli({"--dir", ws.string(), "case", "list"}, env);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out, case_id + "  draft      low              T\n");
}

}  // namespace
}  // namespace casewardenctl::cli::testing
