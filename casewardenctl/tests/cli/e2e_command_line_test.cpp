// The command line as the program reads it, run as a user runs it: faults refused before anything
// runs.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace casewardenctl::cli::testing
