// The command line as the program reads it, run as a user runs it: faults refused before anything
// runs, paths in error lines, and help or the version that cannot be written.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e_session.hpp"
#include "e2e_support.hpp"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;

const std::string kCase = "0123abcd-89ab-4def-8123-456789abcdef";
const std::string kAdvanceUsage =
    "\nUsage: casewardenctl case advance [OPTIONS] --case <CASE> --to <TO>\n\n"
    "For more information, try '--help'.\n";
const std::string kCreateUsage =
    "\nUsage: casewardenctl case create [OPTIONS] --title <TITLE>\n\n"
    "For more information, try '--help'.\n";

// Refused lines end with status 2 and the refusal on standard error before the passphrase is
// read or the workspace opened: a flag given a value does not delete the case.
TEST(CommandLineTest, FaultsAreRefusedBeforeAnythingRuns) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string id = create_case(ws, "kept");
  const std::string before = read_text(ws / "workspace.json");
  const std::string d = ws.string();
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"--dir", d, "case", "advance", "--case", id, "--to", "deleted", "--confirm="},
       "error: unexpected value '' for '--confirm' found; no more were expected\n" + kAdvanceUsage},
      {{"--dir", d, "case", "advance", "--case", id, "--to", "deleted", "--confirm=true"},
       "error: unexpected value 'true' for '--confirm' found; no more were expected\n" +
           kAdvanceUsage},
      {{"--dir", d, "--json=", "case", "list"},
       "error: unexpected value '' for '--json' found; no more were expected\n\n"
       "Usage: casewardenctl [OPTIONS] <COMMAND>\n\nFor more information, try '--help'.\n"},
      {{"--dir", d, "case", "create", "--sensitivity", "top"},
       "error: invalid value 'top' for '--sensitivity <SENSITIVITY>': unknown sensitivity "
       "\"top\"; expected one of: low, internal, confidential, source-sensitive, high-risk, "
       "legal-hold\n" +
           kCreateUsage},
      {{"--dir", d, "case", "advance", "--to", "bogus", "--case", "xyz"},
       "error: invalid value 'bogus' for '--to <TO>': unknown case status \"bogus\"; expected one "
       "of: draft, active, review, reporting, closed, archived, deleted\n" +
           kAdvanceUsage},
      {{"--dir", d, "case", "create", "--title"},
       "error: a value is required for '--title <TITLE>' but none was supplied\n" + kCreateUsage},
      {{"--dir", d, "case", "list", "a\xff"},
       "error: unexpected argument 'a\xEF\xBF\xBD' found\n\nUsage: casewardenctl case list "
       "[OPTIONS]\n\nFor more information, try '--help'.\n"},
  };
  for (const Row& row : rows) {
    // Without a passphrase: a line that got past the parser would fail on it instead.
    const RunResult r = run_cli(row.args, RunEnv{std::nullopt, {}, {}});
    EXPECT_EQ(r.status, 2) << ::testing::PrintToString(row.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(row.args);
    EXPECT_EQ(r.err, row.err) << ::testing::PrintToString(row.args);
  }
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
  EXPECT_EQ(state_of(ws).cases.size(), 1u);
}

// A path in an error line shows the bytes that are not UTF-8 as U+FFFD, as result lines do.
TEST(CommandLineTest, PathsInErrorLinesAreShownWithReplacement) {
  TempDir tmp;
  ASSERT_EQ(run_cli({"workspace-init", "--dir", "w\xff"},
                    RunEnv{std::string(kPassphrase), {}, tmp.path()})
                .status,
            0);
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> rows = {
      {{"workspace-init", "--dir", "w\xff"},
       "error: a workspace already exists at w\xEF\xBF\xBD/workspace.json; nothing was changed\n"},
      {{"case", "list", "--dir", "n\xfe\xff"},
       "error: no workspace at n\xEF\xBF\xBD\xEF\xBF\xBD/workspace.json — run `workspace init` "
       "first\n"},
  };
  for (const Row& row : rows) {
    const RunResult r = run_cli(row.args, RunEnv{std::string(kPassphrase), {}, tmp.path()});
    EXPECT_EQ(r.status, 1) << ::testing::PrintToString(row.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(row.args);
    EXPECT_EQ(r.err, row.err) << ::testing::PrintToString(row.args);
  }
}

// Help and the version are the command's output: when standard output refuses them, the run
// fails as a listing that cannot be written does. A refusal that goes to standard error keeps
// its status.
TEST(CommandLineTest, HelpOrVersionThatCannotBeWrittenFails) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  create_case(ws, "listed");
  struct Row {
    std::string args;  // as the shell reads them
    int status;
    std::string err;
  };
  const std::string full = "error: io error: No space left on device\n";
  const std::vector<Row> rows = {
      {"--version", 1, full},
      {"-V", 1, full},
      {"--help", 1, full},
      {"help case", 1, full},
      {"case create -h", 1, full},
      {"--dir '" + ws.string() + "' case list", 1, full},
      // Help shown for a bare group goes to standard error, and only the status says so.
      {"case", 2, "Case lifecycle\n\nUsage: casewardenctl case [OPTIONS] <COMMAND>\n"},
  };
  for (const Row& row : rows) {
    const std::string cmd = "CASEWARDEN_PASSPHRASE='" + std::string(kPassphrase) + "' '" +
                            binary_path().string() + "' " + row.args + " >/dev/full 2>'" +
                            (tmp / "err").string() + "'; echo $? >'" + (tmp / "status").string() +
                            "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(read_text(tmp / "status"), std::to_string(row.status) + "\n") << row.args;
    const std::string err = read_text(tmp / "err");
    if (row.status == 1) {
      EXPECT_EQ(err, row.err) << row.args;
    } else {
      EXPECT_TRUE(err.starts_with(row.err)) << err;
    }
  }
}

}  // namespace
}  // namespace casewardenctl::cli::testing
