// The entry point and the runner frame, run as a user runs the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;

// The exact line every leaf that reads the passphrase prints when CASEWARDEN_PASSPHRASE is unset.
// The colour test below compares against it too, to show that a command's own error carries no
// escape codes even when colour is forced.
const std::string kPassMissing =
    "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
    "argument, to keep it out of shell history and process listings)\n";
// A well-formed id used for every --case, --source and --evidence value. Nothing in the copied
// workspace has it, so rows that get past their frame steps end on "no case" or "no evidence"
// errors that name it.
const std::string kCase = "0123abcd-89ab-4def-8123-456789abcdef";

// Every leaf in the state this build leaves it: the commands not built yet refuse after their
// frame steps, so the order of the steps shows through their errors.
TEST(FrameTest, StepsRunInTheDeclaredOrder) {
  TempDir tmp;
  // ws holds a copied workspace and empty has no workspace.json. Whether a row fails with no_ws or
  // with a later error therefore shows whether its workspace step came before the step that
  // refused it.
  const fs::path ws = copy_workspace(tmp / "ws");
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  const std::string no_ws = "error: no workspace at " + (empty / "workspace.json").string() +
                            " — run `workspace init` first\n";
  const std::string not_built = "error: not built yet\n";
  // One run per row. passphrase false removes the variable, status and err are compared whole, and
  // stdout is expected to be empty for every row.
  struct Row {
    std::vector<std::string> args;
    bool passphrase;
    int status;
    std::string err;
  };
  const std::string d = ws.string();
  const std::string e = empty.string();
  // Pairs of rows pin the order. Without a passphrase, policy install fails on the passphrase;
  // with one, it fails on --confirm although empty has no workspace, so for that leaf the
  // confirmation sits between the two. export create fails on --confirm even without a passphrase.
  // case advance --to deleted fails on no_ws in empty and only fails on --confirm once a real
  // workspace opens.
  const std::vector<Row> rows = {
      // Passphrase first, even before a missing workspace.
      {{"--dir", e, "case", "list"}, false, 1, kPassMissing},
      {{"--dir", e, "workspace-init"}, false, 1, kPassMissing},
      {{"--dir", e, "source", "list", "--case", kCase}, false, 1, kPassMissing},
      {{"--dir", e, "source", "reveal", "--case", kCase, "--source", kCase},
       false,
       1,
       kPassMissing},
      {{"--dir", e, "policy", "install", "--file", "x"}, false, 1, kPassMissing},
      // Confirmations: before everything, after the passphrase, or after the workspace opens.
      {{"--dir", e, "export", "create", "--case", kCase, "--out", "p"},
       false,
       1,
       "error: creating an export requires --confirm\n"},
      {{"--dir", e, "source", "reveal", "--case", kCase, "--source", kCase},
       true,
       1,
       "error: revealing a source identity requires --confirm\n"},
      {{"--dir", e, "policy", "install", "--file", "x"},
       true,
       1,
       "error: installing a policy ruleset requires --confirm\n"},
      {{"--dir", e, "case", "advance", "--case", kCase, "--to", "deleted"}, true, 1, no_ws},
      {{"--dir", d, "case", "advance", "--case", kCase, "--to", "deleted"},
       true,
       1,
       "error: deleting a case requires --confirm\n"},
      // Redaction never reads the passphrase; export verify opens nothing.
      {{"--dir", e, "redaction", "preview", "--case", kCase, "--evidence", kCase, "--field", "f",
        "--reason", "secret"},
       false,
       1,
       no_ws},
      {{"--dir", d, "redaction", "apply", "--case", kCase, "--evidence", kCase, "--field", "f",
        "--reason", "secret"},
       false,
       1,
       "error: no evidence " + kCase + "\n"},
      {{"--dir", e, "export", "verify", "--file", (tmp / "p").string()},
       false,
       1,
       "error: io error: No such file or directory\n"},
      // The other leaves reach their own work.
      {{"--dir", d, "source", "add", "--case", kCase, "--label", "l", "--type", "human"},
       true,
       1,
       "error: no case " + kCase + "\n"},
      {{"--dir", d, "evidence", "list", "--case", kCase}, true, 0, ""},
      {{"--dir", d, "claim", "list", "--case", kCase}, true, 0, ""},
      {{"--dir", d, "policy", "install", "--file", (tmp / "none").string(), "--confirm"},
       true,
       1,
       "error: io error: No such file or directory\n"},
  };
  // Snapshot of the copied workspace file. Rows pointing at ws, including the two that succeed,
  // must leave it byte for byte the same.
  const std::string before = read_text(ws / "workspace.json");
  for (const Row& row : rows) {
    RunEnv env;
    // Clearing the optional runs the program with no passphrase variable; otherwise the run keeps
    // the passphrase RunEnv holds by default.
    if (!row.passphrase) env.passphrase.reset();
    const RunResult r = run_cli(row.args, env);
    EXPECT_EQ(r.status, row.status) << ::testing::PrintToString(row.args);
    // Even the evidence and claim list rows, which succeed for a case that does not exist, print
    // nothing.
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(row.args);
    EXPECT_EQ(r.err, row.err) << ::testing::PrintToString(row.args);
  }
  // Checked once after the whole table, so a change made by any row fails here without naming the
  // row.
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
  // Nothing was made in the directory without a workspace, not even the lock file.
  EXPECT_TRUE(fs::is_empty(empty));
}

TEST(EntryTest, StatusesAndStreams) {
  // err_prefix is only matched with starts_with, so an empty prefix accepts any stderr. out_empty
  // checks only whether stdout had anything at all.
  struct Row {
    std::vector<std::string> args;
    int status;
    bool out_empty;
    std::string err_prefix;
  };
  // A missing subcommand prints usage to stderr with status 2. Help asked for goes to stdout with
  // status 0. A value the parser refuses is status 2, with the list of accepted sensitivity words.
  const std::vector<Row> rows = {
      {{}, 2, true, "CaseWarden local intelligence workspace CLI\n\nUsage: casewardenctl "},
      {{"case"}, 2, true, "Case lifecycle\n\nUsage: casewardenctl case [OPTIONS] <COMMAND>\n"},
      {{"--help"}, 0, false, ""},
      {{"evidence", "import", "--help"}, 0, false, ""},
      {{"case", "create", "--title", "T", "--sensitivity", "top"},
       2,
       true,
       "error: invalid value 'top' for '--sensitivity <SENSITIVITY>': unknown sensitivity "
       "\"top\"; expected one of: low, internal, confidential, source-sensitive, high-risk, "
       "legal-hold\n"},
  };
  for (const Row& row : rows) {
    const RunResult r = run_cli(row.args);
    EXPECT_EQ(r.status, row.status) << ::testing::PrintToString(row.args);
    EXPECT_EQ(r.out.empty(), row.out_empty) << ::testing::PrintToString(row.args);
    EXPECT_TRUE(r.err.starts_with(row.err_prefix)) << r.err;
    // Help that was asked for must leave stderr wholly empty, which the prefix check alone cannot
    // show.
    if (row.status == 0) {
      EXPECT_EQ(r.err, "");
    }
  }
  // --version writes its one line to stdout, not stderr, and exits 0.
  const RunResult version = run_cli({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "casewardenctl 0.1.0\n");
  EXPECT_EQ(version.err, "");
}

// A library that cannot start, made so here through the environment it reads, is the error line
// and status 1 before the command line is read (a refused one would be status 2) and before the
// workspace directory is made.
TEST(EntryTest, ALibraryThatCannotStartIsTheErrorLineAndNothingIsDone) {
  TempDir tmp;
  // OpenSSL with its base provider alone, which has no HMAC.
  const fs::path conf = tmp / "base-provider-only.cnf";
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before any run reads it.
  std::ofstream(conf) << "openssl_conf = init\n[init]\nproviders = providers\n"
                         "[providers]\nbase = base\n[base]\nactivate = 1\n";
  struct Row {
    std::string variable;
    std::string value;
    std::string err;
  };
  // Each row breaks one library through the variable it reads at startup; err is the whole line
  // printed for that library.
  const Row rows[] = {
      {"SIMDJSON_FORCE_IMPLEMENTATION", "no-such-implementation",
       "error: could not start simdjson: the implementation it chose, \"unsupported\", cannot "
       "run on this processor\n"},
      {"OPENSSL_CONF", conf.string(),
       "error: could not start OpenSSL: the HMAC algorithm could not be fetched\n"},
  };
  // Never created by the test. workspace-init would make it, so its absence after both runs shows
  // the library check stops the program first.
  const fs::path ws = tmp / "ws";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable);
    RunEnv env;
    env.extra[row.variable] = row.value;
    // A valid workspace-init and an unknown option both end with status 1 and the library's line.
    // The unknown option would otherwise be a parser refusal with status 2, so the libraries start
    // before the command line is parsed.
    for (const auto& args : {std::vector<std::string>{"--dir", ws.string(), "workspace-init"},
                             std::vector<std::string>{"--no-such-option"}}) {
      const RunResult r = run_cli(args, env);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, row.err);
    }
    EXPECT_FALSE(fs::exists(ws));
  }
}

TEST(EntryTest, ColourFollowsTheEnvironmentOffATerminal) {
  // Not a terminal: plain, unless forced.
  const RunResult plain = run_cli({"casee"}, RunEnv{{}, {{"TERM", "xterm"}}, {}});
  EXPECT_TRUE(plain.err.starts_with("error: unrecognized subcommand 'casee'\n")) << plain.err;
  const RunResult forced = run_cli({"casee"}, RunEnv{{}, {{"CLICOLOR_FORCE", "1"}}, {}});
  // Forcing colour wraps only the error: label in bold red escapes; the rest of the message stays
  // plain.
  EXPECT_TRUE(forced.err.starts_with("\x1b[1;31merror:\x1b[0m unrecognized subcommand"))
      << forced.err;
  const RunResult no_color =
      run_cli({"casee"}, RunEnv{{}, {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, {}});
  // NO_COLOR wins over CLICOLOR_FORCE, so the output matches the uncoloured run byte for byte.
  EXPECT_EQ(no_color.err, plain.err);
  // The error line of a failed command is never coloured.
  const RunResult failed =
      run_cli({"case", "list"}, RunEnv{std::nullopt, {{"CLICOLOR_FORCE", "1"}}, {}});
  EXPECT_EQ(failed.err, kPassMissing);
}

TEST(EntryTest, ClosedOutputPipeIsTheCommandsIoErrorAndNothingIsSaved) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string before = read_text(ws / "workspace.json");
  RunEnv env;
  env.reader_gone = true;
  // The output pipe is closed, so case create cannot write its confirmation line. The run fails
  // with the write's error, and workspace.json is unchanged afterwards, so the new case is not
  // saved.
  const RunResult r = run_cli({"--dir", ws.string(), "case", "create", "--title", "T"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: io error: Broken pipe\n");
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
}

// A line that cannot be written after the command has saved (the verdict of evidence verify,
// the lines of a new workspace) fails the command, and the error says what is saved all the
// same.
TEST(EntryTest, ALineThatCannotBeWrittenAfterTheSaveSaysWhatIsSaved) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const fs::path evidence = tmp / "evidence.txt";
  { std::ofstream(evidence) << "bytes"; }
  // Setup runs with a normal output pipe. id_after takes the id that follows the given prefix in a
  // command's output.
  const std::string case_id = id_after(
      run_cli({"--dir", ws.string(), "case", "create", "--title", "T"}).out, "case created: ");
  const std::string item =
      id_after(run_cli({"--dir", ws.string(), "evidence", "import", "--case", case_id, "--file",
                        evidence.string(), "--type", "document", "--title", "E"})
                   .out,
               "evidence imported: ");
  RunEnv gone;
  gone.reader_gone = true;
  // evidence verify saves before it writes its verdict. With the reader gone it fails with status
  // 1, and its error notes that the change is saved.
  const RunResult verified = run_cli(
      {"--dir", ws.string(), "evidence", "verify", "--case", case_id, "--evidence", item}, gone);
  EXPECT_EQ(verified.status, 1);
  EXPECT_EQ(verified.err, "error: io error: Broken pipe (the change is saved)\n");
  const RunResult custody =
      run_cli({"--dir", ws.string(), "evidence", "custody", "--case", case_id, "--evidence", item});
  // Two events after the import and the verify show that the verify's event reached the chain
  // despite the failed write.
  EXPECT_NE(custody.out.find("chain verify: PASS (2 events)"), std::string::npos) << custody.out;

  // workspace-init under the same closed pipe also fails after its work. The plain case list that
  // follows succeeds, so the workspace it reported was made.
  const RunResult created = run_cli({"--dir", (tmp / "new").string(), "workspace-init"}, gone);
  EXPECT_EQ(created.status, 1);
  EXPECT_EQ(created.err, "error: io error: Broken pipe (the workspace is created)\n");
  EXPECT_EQ(run_cli({"--dir", (tmp / "new").string(), "case", "list"}).status, 0);
}

TEST(EntryTest, NonBlockingOutputWithASlowReaderStillGoesOutAndSaves) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  RunEnv env;
  // The reader leaves stdout non-blocking and drains it slowly. The command must still write its
  // whole line, exit 0 and save, as the list run then shows.
  env.slow_nonblocking_reader = true;
  const RunResult created = run_cli({"--dir", ws.string(), "case", "create", "--title", "T"}, env);
  EXPECT_EQ(created.status, 0);
  EXPECT_EQ(created.err, "");
  const std::string id = id_after(created.out, "case created: ");
  EXPECT_EQ(created.out, "case created: " + id + " [draft]\n");
  const RunResult list = run_cli({"--dir", ws.string(), "case", "list"}, env);
  EXPECT_EQ(list.status, 0);
  // One line per case: the id, two spaces, then the state and the sensitivity, each padded, then
  // the title. A case created without --sensitivity lists as low.
  EXPECT_EQ(list.out, id + "  draft      low              T\n");
}

TEST(ConcurrencyTest, ConcurrentCreatesAllLand) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  std::vector<std::future<RunResult>> runs;
  for (int i = 0; i < 8; ++i) {
    // Appended rather than `"t" + std::to_string(i)`, which g++ 12 misreads as an overlapping
    // copy (-Wrestrict) when optimising.
    runs.push_back(std::async(std::launch::async, [&, i] {
      return run_cli({"--dir", ws.string(), "case", "create", "--title",
                      std::string("t").append(std::to_string(i))});
    }));
  }
  std::set<std::string> created;
  for (auto& run : runs) {
    const RunResult r = run.get();
    EXPECT_EQ(r.status, 0) << r.err;
    // A duplicate id would shrink this set, which the size check below catches.
    created.insert(id_after(r.out, "case created: "));
  }
  const RunResult list = run_cli({"--dir", ws.string(), "case", "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  std::set<std::string> listed;
  // Each listed line starts with a 36-character id, and at moves past each newline. Because the
  // output ends with one, the last step sets at to the output's size and ends the loop; an empty
  // list runs no iteration.
  for (std::size_t at = 0; at < list.out.size(); at = list.out.find('\n', at) + 1) {
    listed.insert(list.out.substr(at, 36));
  }
  EXPECT_EQ(created.size(), 8u);
  // Equal sets mean no case made by a concurrent run was lost from the saved workspace, and none
  // appeared that no run reported.
  EXPECT_EQ(listed, created);
}

}  // namespace
}  // namespace casewardenctl::cli::testing
