// workspace-init and the case commands, run as a user runs the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "casewardenctl/store/signing_key.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "e2e_session.hpp"
#include "e2e_support.hpp"

// Table rows leave their trailing members (capture, check) at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
namespace cc = casewarden::contracts;

// Scans the cases in stored order and matches on the id's printed string, so the id must be given
// exactly as the program prints it; an id that is not there throws, which fails the calling test
// instead of letting it read a missing case.
const cc::Case& case_in(const store::PersistedState& state, const std::string& id) {
  for (const cc::Case& c : state.cases) {
    if (c.id.to_string() == id) return c;
  }
  throw std::runtime_error("no case " + id);
}

// One init is checked against the state it persisted; then each refusal row must exit with status
// 1, print nothing on standard output, and leave workspace.json byte for byte as the first run
// wrote it.
TEST(WorkspaceInitTest, CreatesPrintsAsTypedAndNeverReplaces) {
  TempDir tmp;
  // The relative "--dir ws" resolves against tmp, the directory this environment runs the program
  // in, so the workspace lands at tmp/ws.
  const RunEnv in_tmp{std::string(kPassphrase), {}, tmp.path()};
  const RunResult r = run_cli({"workspace-init", "--dir", "ws"}, in_tmp);
  ASSERT_EQ(r.status, 0) << r.err;
  const store::PersistedState state = state_of(tmp / "ws");
  // The tenant and workspace ids in the expected text come from the saved state, so what init
  // prints must be what it stored.
  EXPECT_EQ(r.out,
            fill("workspace initialised at ws\n  tenant:    {t}\n  workspace: {w}\n",
                 {{"t", state.tenant_id.to_string()}, {"w", state.workspace_id.to_string()}}));
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(tmp / "ws" / "objects"));
  EXPECT_TRUE(state.cases.empty());
  // The signing key opens under the passphrase it was made with.
  EXPECT_TRUE(store::unlock_signing_key(state, kPassphrase));

  // Taken before the refusal rows, so the check after the loop proves that none of them rewrote
  // the file.
  const std::string before = read_text(tmp / "ws" / "workspace.json");
  struct Row {
    std::optional<std::string> passphrase;
    std::vector<std::string> args;
    std::string err;
  };
  // The second row puts --dir before the command and adds a trailing slash, yet must name the same
  // ws/workspace.json; the third has no passphrase at all and must be refused before "fresh" is
  // made.
  const std::vector<Row> rows = {
      {std::string("another"),
       {"workspace-init", "--dir", "ws"},
       "error: a workspace already exists at ws/workspace.json; nothing was changed\n"},
      {std::string("another"),
       {"--dir", "ws/", "workspace-init"},
       "error: a workspace already exists at ws/workspace.json; nothing was changed\n"},
      {std::nullopt,
       {"workspace-init", "--dir", "fresh"},
       "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
       "argument, to keep it out of shell history and process listings)\n"},
  };
  for (const Row& row : rows) {
    const RunResult again = run_cli(row.args, RunEnv{row.passphrase, {}, tmp.path()});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, row.err);
  }
  EXPECT_EQ(read_text(tmp / "ws" / "workspace.json"), before);
  // The refusal without a passphrase must come before any directory is created.
  EXPECT_FALSE(fs::exists(tmp / "fresh"));
}

// A dangling link named workspace.json is no workspace: init writes the state where it leads,
// and the workspace then opens and saves through the link, which stays.
TEST(WorkspaceInitTest, ADanglingWorkspaceJsonLinkIsWrittenThrough) {
  TempDir tmp;
  const RunEnv in_tmp{std::string(kPassphrase), {}, tmp.path()};
  fs::create_directories(tmp / "ws");
  fs::create_directories(tmp / "kept");
  // The link target is relative to ws, so it leads to tmp/kept/state.json, which does not exist
  // yet.
  fs::create_symlink("../kept/state.json", tmp / "ws" / "workspace.json");
  const RunResult r = run_cli({"workspace-init", "--dir", "ws"}, in_tmp);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("workspace initialised at ws\n")) << r.out;
  const RunResult created = run_cli({"--dir", "ws", "case", "create", "--title", "t"}, in_tmp);
  ASSERT_EQ(created.status, 0) << created.err;
  EXPECT_TRUE(fs::is_symlink(tmp / "ws" / "workspace.json"));
  EXPECT_EQ(state_of(tmp / "ws").cases.size(), 1U);
  // Equal contents show that the later save also went through the link and did not replace it with
  // a regular file.
  EXPECT_EQ(read_text(tmp / "kept" / "state.json"), read_text(tmp / "ws" / "workspace.json"));
  // Nothing is left beside the state where the link leads.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp / "kept"), fs::directory_iterator()), 1);
}

// Init passes through the directories above the workspace as every other command does, needing
// only the permission to search them: a shared tree whose members may not list it (mode 311 or
// 711) is no obstacle. A parent that may be written but not read cannot be flushed; the
// directory made in it is kept all the same. Run as an unprivileged user, for whom the modes
// bind even when the tests run as root.
TEST(WorkspaceInitTest, WorksUnderADirectoryThatMayBePassedButNotListed) {
  TempDir tmp;
  const fs::path shared = tmp / "shared";
  const fs::path alice = shared / "alice";
  fs::create_directories(alice / "made");
  fs::create_directories(alice / "dropbox");
  // Only alice's subtree goes to the unprivileged user; shared and tmp stay with the test's own
  // user.
  hand_to_unprivileged(alice);
  // Without search permission on tmp for others, the unprivileged runs could not reach anything
  // below it.
  fs::permissions(tmp.path(), fs::perms::others_exec, fs::perm_options::add);
  // Mode 311: no one may read shared, so it can be passed through but not listed.
  fs::permissions(shared, fs::perms::owner_write | fs::perms::owner_exec | fs::perms::group_exec |
                              fs::perms::others_exec);
  // Mode 300 on dropbox: it may be written and searched but not read, the case where the parent
  // cannot be flushed.
  fs::permissions(alice / "dropbox", fs::perms::owner_write | fs::perms::owner_exec);
  RunEnv unprivileged;
  unprivileged.unprivileged = true;
  struct Row {
    std::string name;
    fs::path dir;
  };
  const std::vector<Row> rows = {
      {"a workspace directory that init makes", alice / "cases"},
      {"a workspace directory already there", alice / "made"},
      {"a parent that may be written but not read", alice / "dropbox" / "cases"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row must both init and then save a case through the same path, so the later save is
    // also covered by the modes.
    const RunResult r = run_cli({"workspace-init", "--dir", row.dir.string()}, unprivileged);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("workspace initialised at " + row.dir.string() + "\n")) << r.out;
    const RunResult created =
        run_cli({"--dir", row.dir.string(), "case", "create", "--title", "t"}, unprivileged);
    EXPECT_EQ(created.status, 0) << created.err;
  }
  // The modes are widened again so that the reads that follow can open the workspaces.
  fs::permissions(shared, fs::perms::owner_all);
  fs::permissions(alice / "dropbox", fs::perms::owner_all);
  for (const Row& row : rows) EXPECT_EQ(state_of(row.dir).cases.size(), 1U);
}

// The byte 0xFF is not valid UTF-8; it must reach the file system unchanged, while the printed
// name shows it as U+FFFD (bytes EF BF BD).
TEST(WorkspaceInitTest, DirectoryNameThatIsNotUtf8IsUsedAndShownWithReplacement) {
  TempDir tmp;
  const RunResult r = run_cli({"workspace-init", "--dir", "w\xff"},
                              RunEnv{std::string(kPassphrase), {}, tmp.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("workspace initialised at w\xEF\xBF\xBD\n  tenant:    ")) << r.out;
  EXPECT_TRUE(fs::exists(tmp / "w\xff" / "workspace.json"));
}

// One workspace through a sequence of commands; each row's expected output names the ids that
// earlier rows printed.
TEST(CaseCommandsTest, ASessionOfCaseCommands) {
  // The copied workspace starts with no cases, which is why the first two listing rows expect
  // empty output.
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  // A well-formed id that no row creates, used to reach the "no case" errors.
  const std::string unknown = "99999999-9999-4999-8999-999999999999";
  struct Row {
    std::vector<std::string> args;
    std::string passphrase = std::string(kPassphrase);
    int status = 0;
    std::string out;
    std::string err;
    std::string capture;  // name under which the printed case id is kept
    std::function<void(const store::PersistedState&, std::map<std::string, std::string>&)> check;
  };
  // Rows run in order against one workspace, so later rows depend on earlier ones: "{a}" is only
  // known after the third row runs, and statuses carry from row to row (a goes active, then
  // review, so review to draft is refused).
  const std::vector<Row> rows = {
      {{"case", "list"}, std::string(kPassphrase), 0, "", ""},
      {{"case", "list", "--json"}, std::string(kPassphrase), 0, "", ""},
      {{"case", "create", "--title", "Q \"x\"\tü"},
       std::string(kPassphrase),
       0,
       "case created: {a} [draft]\n",
       "",
       "a",
       [](const store::PersistedState& s, auto& ids) {
         // No --summary was given, so no encrypted summary is stored at all.
         const cc::Case& c = case_in(s, ids["a"]);
         EXPECT_FALSE(c.summary_encrypted.has_value());
         EXPECT_EQ(c.sensitivity, cc::Sensitivity::kLow);
         EXPECT_EQ(c.status, cc::CaseStatus::kDraft);
         EXPECT_EQ(c.created_at, c.updated_at);
         EXPECT_EQ(c.owner_user_id, s.owner_identity_id);
         EXPECT_EQ(c.retention_class, keelstone::retention::RetentionClass::kOperational);
       }},
      {{"case", "create", "--title", "T2", "--summary", "", "--sensitivity", "source-sensitive"},
       std::string(kPassphrase),
       0,
       "case created: {b} [draft]\n",
       "",
       "b",
       [](const store::PersistedState& s, auto& ids) {
         // An empty --summary still stores an encrypted summary, so an empty summary and an absent
         // one stay distinct.
         EXPECT_TRUE(case_in(s, ids["b"]).summary_encrypted.has_value());
       }},
      {{"case", "create", "--title="},
       std::string(kPassphrase),
       0,
       "case created: {c} [draft]\n",
       "",
       "c"},
      {{"case", "list"},
       std::string(kPassphrase),
       0,
       "{a}  draft      low              Q \"x\"\tü\n"
       "{b}  draft      source_sensitive T2\n"
       "{c}  draft      low              \n"},
      {{"--json", "case", "list"},
       std::string(kPassphrase),
       0,
       "{\"id\":\"{a}\",\"sensitivity\":\"low\",\"status\":\"draft\",\"title\":\"Q "
       "\\\"x\\\"\\tü\"}\n"
       "{\"id\":\"{b}\",\"sensitivity\":\"source_sensitive\",\"status\":\"draft\",\"title\":\"T2\"}"
       "\n"
       "{\"id\":\"{c}\",\"sensitivity\":\"low\",\"status\":\"draft\",\"title\":\"\"}\n"},
      // A mistyped passphrase: listing shows what it cannot open; creating refuses.
      {{"case", "list", "--json"},
       "typo",
       0,
       "{\"id\":\"{a}\",\"sensitivity\":\"low\",\"status\":\"draft\",\"title\":\"<cannot "
       "decrypt>\"}\n"
       "{\"id\":\"{b}\",\"sensitivity\":\"source_sensitive\",\"status\":\"draft\",\"title\":\"<"
       "cannot decrypt>\"}\n"
       "{\"id\":\"{c}\",\"sensitivity\":\"low\",\"status\":\"draft\",\"title\":\"<cannot "
       "decrypt>\"}\n"},
      {{"case", "create", "--title", "lost"},
       "typo",
       1,
       "",
       "error: could not unlock the workspace signing key — wrong passphrase, or a "
       "pre-key-separation workspace this build cannot read\n",
       "",
       [](const store::PersistedState& s, auto&) { EXPECT_EQ(s.cases.size(), 3u); }},
      // Advancing.
      {{"case", "advance", "--case", unknown, "--to", "deleted"},
       std::string(kPassphrase),
       1,
       "",
       "error: deleting a case requires --confirm\n"},
      {{"case", "advance", "--case", unknown, "--to", "active"},
       std::string(kPassphrase),
       1,
       "",
       "error: no case " + unknown + "\n"},
      {{"case", "advance", "--case", "{a}", "--to", "active", "--confirm"},
       std::string(kPassphrase),
       0,
       "case {a} -> active\n",
       ""},
      {{"case", "advance", "--case", "{A}", "--to", "review"},
       std::string(kPassphrase),
       0,
       "case {a} -> review\n",
       "",
       "",
       [](const store::PersistedState& s, auto& ids) {
         // This row named the case through "{A}", the braced upper-case form, and the status still
         // changed on the same case a.
         EXPECT_EQ(case_in(s, ids["a"]).status, cc::CaseStatus::kReview);
       }},
      {{"case", "advance", "--case", "{a}", "--to", "draft"},
       std::string(kPassphrase),
       1,
       "",
       "error: case CaseId({a8}…) cannot transition review -> draft\n"},
      {{"case", "advance", "--case", "{c}", "--to", "deleted", "--confirm"},
       std::string(kPassphrase),
       0,
       "case {c} -> deleted\n",
       ""},
      // Reclassifying.
      {{"case", "reclassify", "--case", "{a}", "--to", "low"},
       std::string(kPassphrase),
       0,
       "case {a} sensitivity low -> low\n",
       ""},
      {{"case", "reclassify", "--case", "{a}", "--to", "confidential"},
       std::string(kPassphrase),
       0,
       "case {a} sensitivity low -> confidential\n",
       "",
       "",
       [](const store::PersistedState& s, auto& ids) {
         // Raising sensitivity leaves the workflow status where the advance rows put it.
         const cc::Case& c = case_in(s, ids["a"]);
         EXPECT_EQ(c.sensitivity, cc::Sensitivity::kConfidential);
         EXPECT_EQ(c.status, cc::CaseStatus::kReview);
       }},
      {{"case", "reclassify", "--case", "{a}", "--to", "internal"},
       std::string(kPassphrase),
       1,
       "",
       "error: refused to downgrade sensitivity for case CaseId({a8}…): confidential -> internal "
       "is not an escalation\n"},
      {{"case", "reclassify", "--case", unknown, "--to", "legal-hold"},
       std::string(kPassphrase),
       1,
       "",
       "error: no case " + unknown + "\n"},
      {{"case", "list"},
       "typo",
       0,
       "{a}  review     confidential     <cannot decrypt>\n"
       "{b}  draft      source_sensitive <cannot decrypt>\n"
       "{c}  deleted    low              <cannot decrypt>\n"},
  };
  // Holds the ids that rows print, under the names the rows' placeholders use.
  std::map<std::string, std::string> ids;
  for (const Row& row : rows) {
    std::vector<std::string> args{"--dir", ws.string()};
    // Placeholders are filled per argument, so "{a}" becomes the id printed by the row that
    // captured "a".
    for (const std::string& a : row.args) args.push_back(fill(a, ids));
    // Taken before each run so that a failing row can be shown to have left the state untouched.
    const std::string before = read_text(ws / "workspace.json");
    const RunResult r = run_cli(args, RunEnv{row.passphrase, {}, {}});
    // Three keys are kept per capture: for a printed id "0123abcd-…" under "a", "a" holds it as
    // printed, "A" holds "{0123ABCD-…}" with the braces, and "a8" holds "0123abcd", the prefix the
    // error messages show.
    if (!row.capture.empty()) {
      const std::string id = id_after(r.out, "case created: ");
      ids[row.capture] = id;
      std::string upper = "{";
      for (char ch : id) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      ids[std::string(1, static_cast<char>(std::toupper(row.capture[0])))] = upper + "}";
      ids[row.capture + "8"] = id.substr(0, 8);
    }
    // Set after the run, so it labels every expectation that follows for this row with the full
    // argument list.
    SCOPED_TRACE(::testing::PrintToString(args));
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, fill(row.out, ids));
    EXPECT_EQ(r.err, fill(row.err, ids));
    // A failing row must not save anything, whatever it printed.
    if (row.status != 0) {
      EXPECT_EQ(read_text(ws / "workspace.json"), before);
    }
    // The state is read back fresh from disk, so a check sees only what the row actually saved.
    if (row.check) {
      const store::PersistedState state = state_of(ws);
      row.check(state, ids);
    }
  }
}

TEST(CaseCommandsTest, ReclassifyToTheSameLevelSavesWithoutTouchingUpdatedAt) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  // The case is created first so the reclassify below has an id to act on.
  const RunResult created = run_cli({"--dir", ws.string(), "case", "create", "--title", "t"});
  const std::string id = id_after(created.out, "case created: ");
  const cc::Case before = case_in(state_of(ws), id);
  const RunResult r =
      run_cli({"--dir", ws.string(), "case", "reclassify", "--case", id, "--to", "low"});
  EXPECT_EQ(r.out, "case " + id + " sensitivity low -> low\n");
  const cc::Case after = case_in(state_of(ws), id);
  // A reclassify that keeps the same level still reports "low -> low" but must leave updated_at as
  // it was.
  EXPECT_EQ(after.updated_at, before.updated_at);
  EXPECT_EQ(after.sensitivity, before.sensitivity);
}

TEST(CaseCommandsTest, FailedSaveComesAfterTheResultLine) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string before = read_text(ws / "workspace.json");
  // With no room for any file, the save fails; the result line went to a pipe first.
  const std::string script = "ulimit -f 0; exec \"$0\" --dir \"$1\" case create --title T";
  TempDir out_dir;
  // Standard output and error are merged into one pipe and written out by cat, which runs outside
  // the limit, so the out file keeps their order.
  const std::string cmd = "CASEWARDEN_PASSPHRASE='" + std::string(kPassphrase) + "' sh -c '" +
                          script + "' '" + binary_path().string() + "' '" + ws.string() +
                          "' 2>&1 | cat > '" + (out_dir / "out").string() + "'";
  // The status is the pipeline's, which is cat's, so the program's own failure shows only in the
  // captured text.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string out = read_text(out_dir / "out");
  const std::string id = id_after(out, "case created: ");
  // The result line comes first, then the save error: the result is printed before the save is
  // tried.
  EXPECT_EQ(out, "case created: " + id + " [draft]\nerror: io error: File too large\n");
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
}

// The first part runs every command against a directory with no workspace; the second lists a
// workspace whose lock file was removed.
TEST(CaseCommandsTest, ReadingCommandsTakeNoLockAndMissingWorkspacesGetNothing) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  // A syntactically valid id, so the commands fail on the missing workspace rather than on the
  // argument.
  const std::string id = "0123abcd-89ab-4def-8123-456789abcdef";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"case", "list"},
        std::vector<std::string>{"case", "create", "--title", "t"},
        std::vector<std::string>{"case", "advance", "--case", id, "--to", "active"},
        std::vector<std::string>{"case", "reclassify", "--case", id, "--to", "low"}}) {
    // Every command, reading or writing, must give the same "no workspace" error.
    std::vector<std::string> full{"--dir", empty.string()};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = run_cli(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: no workspace at " + (empty / "workspace.json").string() +
                         " — run `workspace init` first\n");
  }
  // None of the commands created anything in the directory, not even a lock file.
  EXPECT_TRUE(fs::is_empty(empty));
  EXPECT_FALSE(fs::exists(ws));

  // A listing of a workspace whose lock file is gone leaves none behind.
  copy_workspace(ws);
  fs::remove(ws / "workspace.lock");
  EXPECT_EQ(run_cli({"--dir", ws.string(), "case", "list"}).status, 0);
  // The listing must not recreate the lock file, because reading commands take no lock.
  EXPECT_FALSE(fs::exists(ws / "workspace.lock"));
}

}  // namespace
}  // namespace casewardenctl::cli::testing
