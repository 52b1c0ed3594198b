// policy install and policy show, run as a user runs the program.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "casewardenctl/store/workspace.hpp"
#include "e2e_support.hpp"

// Table rows and run environments leave their trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;

// Printed by install when the given passphrase cannot unlock the workspace signing key; the last
// refusal row expects it.
const std::string kUnlockError =
    "error: could not unlock the workspace signing key — wrong passphrase, or a "
    "pre-key-separation workspace this build cannot read\n";
// Printed by show, with nothing on stdout, when the installed ruleset's signature does not verify
// under that run's passphrase.
const std::string kVerifyError =
    "error: installed policy ruleset failed signature verification — refusing to evaluate "
    "against an unverifiable ruleset\n";
// What show prints on stdout both when nothing is installed and when the installed ruleset has
// zero rules.
const std::string kNotice =
    "no policy ruleset installed — every source-identity reveal and export request currently "
    "fails closed (NotApplicable)\n";
const std::string kRulesetId = "5d0c8f2e-3b7a-4c1d-9e6f-0a1b2c3d4e5f";

// Writes the bytes exactly, in binary mode. A failed open records a fatal failure that returns
// from this helper only, and the calling test goes on.
void write_text(const fs::path& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Wraps a list of rule objects, already joined by the caller, in a ruleset document. For example,
// ("a", 2, "") gives {"ruleset_id":"a","version":2,"rules":[]}.
std::string ruleset_json(std::string_view id, int version, std::string_view rules) {
  return "{\"ruleset_id\":\"" + std::string(id) + "\",\"version\":" + std::to_string(version) +
         ",\"rules\":[" + std::string(rules) + "]}";
}

// Always passes --confirm, so a run gets past the confirmation step. A nullopt passphrase runs
// with no passphrase variable at all.
RunResult install(const fs::path& ws, const fs::path& file,
                  std::optional<std::string> passphrase = std::string(kPassphrase)) {
  return run_cli({"--dir", ws.string(), "policy", "install", "--file", file.string(), "--confirm"},
                 RunEnv{std::move(passphrase)});
}

RunResult show(const fs::path& ws,
               std::optional<std::string> passphrase = std::string(kPassphrase)) {
  return run_cli({"--dir", ws.string(), "policy", "show"}, RunEnv{std::move(passphrase)});
}

TEST(PolicyInstallTest, InstallsReplacesWholeAndShowListsTheRules) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");

  // A fresh workspace has no ruleset: the notice, whatever the passphrase.
  for (const std::string& passphrase : {std::string(kPassphrase), std::string("other")}) {
    const RunResult r = show(ws, passphrase);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kNotice);
    EXPECT_EQ(r.err, "");
  }

  const fs::path file = tmp / "rules.json";
  // Three rules that cover both actions, open and closed sensitivity bounds, and an actor type.
  // The file uses lowercase snake_case words; show prints dotted action names and capitalised enum
  // names.
  write_text(
      file,
      ruleset_json(kRulesetId, 5,
                   R"({"rule_id":"allow-low-exports","rule_name":"Low exports",)"
                   R"("action":"create_export","max_sensitivity":"internal","effect":"allow"},)"
                   R"({"rule_id":"r2","action":"create_export","min_sensitivity":"confidential",)"
                   R"("max_sensitivity":"high_risk","actor_type":"user","effect":"allow"},)"
                   R"({"rule_id":"approve-reveal","action":"reveal_source_identity",)"
                   R"("min_sensitivity":"source_sensitive","actor_type":"federation_peer",)"
                   R"("effect":"require_approval"})"));
  RunResult r = install(ws, file);
  ASSERT_EQ(r.status, 0) << r.err;
  // The success line echoes id and version from the file and counts the rules.
  EXPECT_EQ(r.out, "policy ruleset installed: id=" + kRulesetId + " version=5 rules=3\n");
  EXPECT_EQ(r.err, "");

  r = show(ws);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each rule line pads the id to 16 characters and the action name to a fixed width.
  // allow-low-exports has 17 characters, so it gets no padding, only the separating space. A
  // missing bound or actor prints as None, a present one as Some(...).
  EXPECT_EQ(r.out,
            "policy ruleset " + kRulesetId +
                " v5 — 3 rule(s)\n"
                "  allow-low-exports action=export.create            "
                "sensitivity=[None..Some(Internal)] actor=None effect=Allow\n"
                "  r2               action=export.create            "
                "sensitivity=[Some(Confidential)..Some(HighRisk)] actor=Some(User) effect=Allow\n"
                "  approve-reveal   action=source.reveal_identity   "
                "sensitivity=[Some(SourceSensitive)..None] actor=Some(FederationPeer) "
                "effect=RequireApproval\n");

  // Show under another passphrase refuses and prints no rule.
  r = show(ws, "other");
  // The signature made under the install passphrase fails under another one, so show refuses with
  // status 1 rather than list unverified rules.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kVerifyError);

  // A lower version with no rules key replaces the whole ruleset; show then gives the notice.
  const std::string lower_id = "00000000-0000-4000-8000-000000000001";
  // Version 1 after version 5 is accepted, so install does not demand a rising version. The
  // missing rules key counts as zero rules.
  write_text(file, "{\"ruleset_id\":\"" + lower_id + "\",\"version\":1}");
  r = install(ws, file);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "policy ruleset installed: id=" + lower_id + " version=1 rules=0\n");
  r = show(ws);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kNotice);
  // ...but it is installed: another passphrase does not verify it.
  r = show(ws, "other");
  // The empty ruleset is still verified even with nothing to list, so the wrong passphrase is
  // refused instead of getting the notice.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, kVerifyError);

  // The same id again, version 1, one rule: replaced again.
  write_text(file, ruleset_json(lower_id, 1,
                                R"({"rule_id":"x","action":"create_export","effect":"deny"})"));
  // The same id at the same version as the installed ruleset is accepted again and replaces it.
  r = install(ws, file);
  ASSERT_EQ(r.status, 0) << r.err;
  r = show(ws);
  EXPECT_EQ(r.out, "policy ruleset " + lower_id +
                       " v1 — 1 rule(s)\n"
                       "  x                action=export.create            "
                       "sensitivity=[None..None] actor=None effect=Deny\n");
}

// What each refusal prints, in the order the checks are made, and that nothing changes.
TEST(PolicyInstallTest, RefusalsInTheirOrderLeaveTheInstalledRulesetAlone) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const fs::path good = tmp / "good.json";
  write_text(good, ruleset_json(kRulesetId, 2,
                                R"({"rule_id":"keep","action":"create_export","effect":"allow"})"));
  // A good ruleset goes in first, so each refusal can be checked for leaving it in place.
  ASSERT_EQ(install(ws, good).status, 0);
  // Snapshots of the workspace file and of show's output, compared after every refusal.
  const std::string before = read_text(ws / "workspace.json");
  const std::string shown = show(ws).out;

  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  // Writes a named file under tmp and returns its path as the string an argument needs.
  const auto file_with = [&](std::string_view name, std::string_view text) {
    const fs::path p = tmp / name;
    write_text(p, text);
    return p.string();
  };
  // Two rules share the id r-1, which validation reports by name.
  const std::string dup = file_with(
      "dup.json", ruleset_json(kRulesetId, 3,
                               R"({"rule_id":"r-1","action":"create_export","effect":"allow"},)"
                               R"({"rule_id":"r-1","action":"create_export","effect":"deny"})"));
  // The second rule's id holds only a space and a tab. Validation treats it as empty and reports
  // it by its index, 1.
  const std::string blank = file_with(
      "blank.json", ruleset_json(kRulesetId, 3,
                                 R"({"rule_id":"a","action":"create_export","effect":"allow"},)"
                                 R"({"rule_id":" \t","action":"create_export","effect":"deny"})"));
  const std::string inverted = file_with(
      "inverted.json",
      ruleset_json(kRulesetId, 3,
                   R"({"rule_id":"r","action":"create_export","min_sensitivity":"high_risk",)"
                   R"("max_sensitivity":"low","effect":"allow"})"));
  // reveal is not an action word, and Allow below is the display form rather than the file's
  // lowercase word, so both files fail in the parser, not in validation.
  const std::string reveal = file_with(
      "reveal.json",
      ruleset_json(kRulesetId, 3, R"({"rule_id":"r","action":"reveal","effect":"allow"})"));
  const std::string camel = file_with(
      "camel.json",
      ruleset_json(kRulesetId, 3, R"({"rule_id":"r","action":"create_export","effect":"Allow"})"));
  // A valid file, so in the last row only the wrong passphrase can refuse it.
  const std::string other_passphrase =
      file_with("other.json",
                ruleset_json(kRulesetId, 9,
                             R"({"rule_id":"typo","action":"create_export","effect":"allow"})"));
  // The parser's own message follows this prefix and is not pinned.
  const std::string parse = "error: policy ruleset failed to parse: ";

  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> passphrase;
    std::string err;           // the whole error output
    bool prefix_only = false;  // err is only the beginning of the line
  };
  const std::string d = ws.string();
  const std::string e = empty.string();
  // Read down, the rows give the order of the checks: passphrase set, --confirm, workspace
  // present, file readable, file parses, file validates, and only then the key unlocked by the
  // passphrase. Each row meets every check before the one it fails.
  const std::vector<Row> rows = {
      {"no passphrase, no --confirm",
       {"--dir", d, "policy", "install", "--file", dup},
       std::nullopt,
       "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
       "argument, to keep it out of shell history and process listings)\n"},
      {"no --confirm, no workspace",
       {"--dir", e, "policy", "install", "--file", dup},
       std::string(kPassphrase),
       "error: installing a policy ruleset requires --confirm\n"},
      {"no workspace",
       {"--dir", e, "policy", "install", "--file", dup, "--confirm"},
       std::string(kPassphrase),
       "error: no workspace at " + (empty / "workspace.json").string() +
           " — run `workspace init` first\n"},
      {"missing file",
       {"--dir", d, "policy", "install", "--file", (tmp / "nope").string(), "--confirm"},
       std::string(kPassphrase),
       "error: io error: No such file or directory\n"},
      {"directory",
       {"--dir", d, "policy", "install", "--file", e, "--confirm"},
       std::string(kPassphrase),
       "error: io error: Is a directory\n"},
      {"unknown action word",
       {"--dir", d, "policy", "install", "--file", reveal, "--confirm"},
       std::string(kPassphrase),
       parse,
       true},
      {"display name for effect",
       {"--dir", d, "policy", "install", "--file", camel, "--confirm"},
       std::string(kPassphrase),
       parse,
       true},
      {"duplicate id",
       {"--dir", d, "policy", "install", "--file", dup, "--confirm"},
       std::string(kPassphrase),
       "error: policy ruleset failed validation: duplicate rule_id \"r-1\" — rule ids must be "
       "unique within a ruleset\n"},
      {"blank id",
       {"--dir", d, "policy", "install", "--file", blank, "--confirm"},
       std::string(kPassphrase),
       "error: policy ruleset failed validation: rule at index 1 has an empty rule_id\n"},
      {"inverted bounds",
       {"--dir", d, "policy", "install", "--file", inverted, "--confirm"},
       std::string(kPassphrase),
       "error: policy ruleset failed validation: rule \"r\" has min_sensitivity high_risk above "
       "its own max_sensitivity low, so it could never match anything\n"},
      // The file is judged before the passphrase is checked...
      {"invalid file, wrong passphrase",
       {"--dir", d, "policy", "install", "--file", dup, "--confirm"},
       std::string("typo"),
       "error: policy ruleset failed validation: duplicate rule_id \"r-1\" — rule ids must be "
       "unique within a ruleset\n"},
      // ...and a mistyped passphrase installs nothing that the real one could not verify.
      {"wrong passphrase",
       {"--dir", d, "policy", "install", "--file", other_passphrase, "--confirm"},
       std::string("typo"),
       kUnlockError},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult r = run_cli(row.args, RunEnv{row.passphrase});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    if (row.prefix_only) {
      // Only the prefix is pinned, and the whole error must still be a single line.
      EXPECT_EQ(r.err.substr(0, row.err.size()), row.err) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    } else {
      EXPECT_EQ(r.err, row.err);
    }
    // Checked after every row, so SCOPED_TRACE names the row that changed the file.
    EXPECT_EQ(read_text(ws / "workspace.json"), before);
  }
  // The good ruleset still shows as before, and the directory without a workspace holds nothing,
  // not even a lock file.
  EXPECT_EQ(show(ws).out, shown);
  EXPECT_TRUE(fs::is_empty(empty));
}

// Rule ids come from an untrusted file: control characters must not reach the terminal, where
// they could repaint the line under review. Each is written as the debug form writes it; nothing
// else changes, and the escaped text is what is padded.
TEST(PolicyShowTest, ControlCharactersOfRuleIdsAreEscaped) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  struct Row {
    std::string json_id;  // as written in the JSON file
    std::string shown;    // the field as printed, before the padding
  };
  // Control characters print as escapes: ESC, BEL, DEL and C1 characters in a braced hex form, and
  // CR, tab, newline and NUL in their short forms. Quotes and backslashes, escaped only in the
  // JSON, print as themselves. The accented letter, the zero-width space and the combining mark
  // pass unchanged.
  const std::vector<Row> rows = {
      {R"(plain)", "plain"},
      {R"(allow\u001b[2K\rdeny)", R"(allow\u{1b}[2K\rdeny)"},
      {R"(tab\there)", R"(tab\there)"},
      {R"(nl\nnul\u0000)", R"(nl\nnul\0)"},
      {R"(del\u007fc1\u009b)", R"(del\u{7f}c1\u{9b})"},
      {R"(bell\u0007)", R"(bell\u{7})"},
      {R"(q\"b\\s)", R"(q"b\s)"},
      {"caf\u00e9 \u200b\u0301", "caf\u00e9 \u200b\u0301"},  // not Cc: unchanged
      {R"(a-very-long-rule-identifier)", "a-very-long-rule-identifier"},
  };
  std::string rules;
  std::string want =
      "policy ruleset " + kRulesetId + " v4 — " + std::to_string(rows.size()) + " rule(s)\n";
  for (const Row& row : rows) {
    // Rules are joined with commas into the list that ruleset_json wraps.
    if (!rules.empty()) rules += ",";
    rules += R"({"rule_id":")" + row.json_id + R"(","action":"create_export","effect":"deny"})";
    std::string field = row.shown;
    // Padding counts characters, and the escapes are what is shown.
    std::size_t chars = 0;
    for (unsigned char c : field) chars += (c & 0xC0) != 0x80;
    // Fields of 16 characters or more, such as the long identifier and the escaped ESC row, get no
    // padding, only the single space before action=.
    if (chars < 16) field.append(16 - chars, ' ');
    want += "  " + field +
            " action=export.create            sensitivity=[None..None] actor=None effect=Deny\n";
  }
  write_text(tmp / "r.json", ruleset_json(kRulesetId, 4, rules));
  // Installed under the default passphrase, which show then uses too.
  const RunResult installed = install(ws, tmp / "r.json");
  ASSERT_EQ(installed.status, 0) << installed.err;
  const RunResult r = show(ws);
  EXPECT_EQ(r.status, 0) << r.err;
  // Compared whole, so any extra or missing escape or padding space fails the test.
  EXPECT_EQ(r.out, want);
}

}  // namespace
}  // namespace casewardenctl::cli::testing
