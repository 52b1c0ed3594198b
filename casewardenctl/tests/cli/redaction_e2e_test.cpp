// The redaction commands (preview, apply), run as a user runs the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "casewardenctl/store/workspace.hpp"
#include "e2e_session.hpp"
#include "e2e_support.hpp"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
namespace cc = casewarden::contracts;
using keelstone::redaction::RedactionReason;

// A well-formed id that matches nothing in these workspaces; every call passes it as the case, so
// the passing rows succeed with an unknown case, and the refusal rows also use it as the evidence
// id.
const std::string kUnknown = "99999999-9999-4999-8999-999999999999";

// A workspace holding one imported item; returns its id.
std::string with_one_item(const fs::path& ws, const fs::path& scratch) {
  copy_workspace(ws);
  const RunResult c = run_cli({"--dir", ws.string(), "case", "create", "--title", "c"});
  const fs::path file = scratch / "evidence.txt";
  // The stream is a temporary, so it is closed and flushed at the end of this statement, before
  // the import reads the file.
  std::ofstream(file) << "evidence";
  const RunResult r =
      run_cli({"--dir", ws.string(), "evidence", "import", "--case", id_after(c.out, "created: "),
               "--file", file.string(), "--type", "document", "--title", "t"});
  // Throwing here stops a test whose setup failed and carries the program's stderr, rather than
  // handing `id_after` output that holds no id.
  if (r.status != 0) throw std::runtime_error(r.err);
  return id_after(r.out, "evidence imported: ");
}

RunResult redaction(const fs::path& ws, const std::string& action, const std::string& id,
                    const std::string& field, const std::string& reason) {
  // Neither command reads the passphrase: none is given.
  return run_cli({"--dir", ws.string(), "redaction", action, "--case", kUnknown, "--evidence", id,
                  "--field", field, "--reason", reason},
                 RunEnv{std::nullopt, {}, {}});
}

TEST(RedactionTest, PreviewShowsTheOneNewMarkerAndChangesNothing) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  const std::string id = with_one_item(ws, tmp.path());
  // Markers applied earlier never show in a preview.
  ASSERT_EQ(redaction(ws, "apply", id, "earlier", "secret").status, 0);
  // Byte-for-byte snapshot of the state file; the check after the loop proves that no preview
  // wrote to it.
  const std::string before = read_text(ws / "workspace.json");
  struct Row {
    std::string field;
    std::string reason;
    std::string fields;  // as printed
    // Only the subject-request row expects contains_erasure=true; the other reasons print false.
    bool erasure;
  };
  const std::vector<Row> rows = {
      {"body.name", "personal-data", "[\"body.name\"]", false},
      {"a", "secret", "[\"a\"]", false},
      {"a", "location", "[\"a\"]", false},
      {"a", "user-content", "[\"a\"]", false},
      {"a", "policy-required", "[\"a\"]", false},
      {"a", "subject-request", "[\"a\"]", true},
      {"a", "audience-restricted", "[\"a\"]", false},
      {"a", "oversized", "[\"a\"]", false},
      // Quotes, backslashes and control characters cannot make the list read differently.
      {"say \"hi\"", "secret", "[\"say \\\"hi\\\"\"]", false},
      {"back\\slash", "secret", "[\"back\\\\slash\"]", false},
      {"tab\there\nline", "secret", "[\"tab\\there\\nline\"]", false},
      {"bell\x07", "secret", "[\"bell\\u{7}\"]", false},
      {"", "secret", "[\"\"]", false},
      {"caf\xC3\xA9 e\xCC\x81", "secret", "[\"caf\xC3\xA9 e\\u{301}\"]", false},
      {"a\", \"b", "secret", "[\"a\\\", \\\"b\"]", false},
  };
  for (const Row& row : rows) {
    // Labels each failure with the row's field and reason, since every row runs inside one test.
    SCOPED_TRACE(row.field + " " + row.reason);
    const RunResult r = redaction(ws, "preview", id, row.field, row.reason);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "preview for evidence " + id + " (NOT applied): fields=" + row.fields +
                         " contains_erasure=" + (row.erasure ? "true" : "false") + "\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
}

TEST(RedactionTest, ApplyAppendsMarkersAndLeavesTheItemAlone) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  const std::string id = with_one_item(ws, tmp.path());
  // State before any apply, compared at the end against the evidence and custody logs.
  const store::PersistedState original = state_of(ws);
  struct Row {
    std::string field;
    std::string reason;
    RedactionReason stored;
    std::string name;
  };
  const std::vector<Row> rows = {
      {"body.name", "personal-data", RedactionReason::kPersonalData, "PersonalData"},
      // The same field again is a second marker, not a replacement.
      {"body.name", "personal-data", RedactionReason::kPersonalData, "PersonalData"},
      {"say \"hi\"\t", "subject-request", RedactionReason::kSubjectRequest, "SubjectRequest"},
      {"", "audience-restricted", RedactionReason::kAudienceRestricted, "AudienceRestricted"},
      {"x", "oversized", RedactionReason::kOversized, "Oversized"},
  };
  // An upper-cased copy of the id is typed on every apply; output and storage are still checked
  // against the original form.
  std::string upper = id;
  // Casting to unsigned char keeps `std::toupper` defined for any byte value.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const Row& row : rows) {
    // The id is printed as stored, whatever form it was typed in.
    const RunResult r = redaction(ws, "apply", upper, row.field, row.reason);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "redaction applied to evidence " + id + ": field=" + row.field +
                         " reason=" + row.name + "\n");
    EXPECT_EQ(r.err, "");
  }
  const store::PersistedState state = state_of(ws);
  // `at` throws if no overlay exists for the item, failing the test rather than reading an empty
  // list.
  const auto& overlay = state.redaction_overlays.at(cc::EvidenceId::parse(id).value());
  // One marker per apply, repeats included: five rows give five markers, checked in the order they
  // were applied.
  ASSERT_EQ(overlay.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(overlay[i].field_path, rows[i].field);
    EXPECT_EQ(overlay[i].reason, rows[i].stored);
    EXPECT_FALSE(overlay[i].redaction_policy_id.has_value());
    EXPECT_TRUE(overlay[i].applied_at.has_value());
    // Each marker is attributed to the workspace owner's identity.
    EXPECT_EQ(overlay[i].applied_by, state.owner_identity_id);
  }
  // Neither the item (its redaction state included) nor its custody log changes.
  EXPECT_EQ(keelstone::json::to_json(state.evidence), keelstone::json::to_json(original.evidence));
  EXPECT_EQ(state.custody_logs, original.custody_logs);
}

TEST(RedactionTest, RefusalsLeaveTheWorkspaceAsItWas) {
  TempDir tmp;
  const fs::path ws = tmp / "ws";
  // The item exists but is not used; refusals come from the unknown evidence id or from the
  // missing workspace.
  with_one_item(ws, tmp.path());
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  const std::string before = read_text(ws / "workspace.json");
  struct Row {
    fs::path dir;
    std::string action;
    std::string err;
  };
  // The expected message names the state file path inside the empty directory.
  const std::string no_ws = "error: no workspace at " + (empty / "workspace.json").string() +
                            " — run `workspace init` first\n";
  const std::vector<Row> rows = {
      {ws, "preview", "error: no evidence " + kUnknown + "\n"},
      {ws, "apply", "error: no evidence " + kUnknown + "\n"},
      {empty, "preview", no_ws},
      {empty, "apply", no_ws},
  };
  for (const Row& row : rows) {
    const RunResult r = redaction(row.dir, row.action, kUnknown, "f", "secret");
    // Every refusal exits with status 1, prints nothing to stdout, and puts exactly the expected
    // line on stderr.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
  }
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
  // Refusing in the empty directory creates nothing there, not even a workspace file.
  EXPECT_TRUE(fs::is_empty(empty));
}

}  // namespace
}  // namespace casewardenctl::cli::testing
