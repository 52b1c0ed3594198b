// The source commands, run as a user runs the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "casewardenctl/store/fields.hpp"
#include "e2e_session.hpp"
#include "e2e_support.hpp"

// Table rows leave their trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
namespace cc = casewarden::contracts;

const cc::Source& source_in(const store::PersistedState& state, const std::string& id) {
  for (const cc::Source& s : state.sources) {
    if (s.id.to_string() == id) return s;
  }
  throw std::runtime_error("no source " + id);
}

// The stored identity of the source, opened under the test passphrase.
std::string identity_of(const store::PersistedState& state, const std::string& id) {
  const cc::Source& s = source_in(state, id);
  if (!s.identity_sealed) return "<none>";
  auto opened =
      store::open_field(state, kPassphrase, store::kPurposeSourceIdentity, *s.identity_sealed);
  if (!opened) return "<" + opened.error().message() + ">";
  const auto bytes = opened->span();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

const std::string kUnknown = "99999999-9999-4999-8999-999999999999";
const std::string kUnlockMessage =
    "error: could not unlock the workspace signing key — wrong passphrase, or a "
    "pre-key-separation workspace this build cannot read\n";

TEST(SourceCommandsTest, AddAndListThroughASession) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  Ids ids;
  keep_id(ids, "a", create_case(ws, "A"));
  keep_id(ids, "b", create_case(ws, "B"));
  const std::string label128(128, 'x');
  const std::string label129(129, 'y');
  ids["l128"] = label128;

  const std::vector<Step> steps = {
      {{"source", "list", "--case", "{a}"}},
      {{"source", "add", "--case", "{a}", "--label", "Alice", "--type", "human", "--identity",
        "Alice Smith, 12 Elm St"},
       std::string(kPassphrase),
       0,
       "source registered: {s1} label=Alice identity_sealed=true\n",
       "",
       "s1",
       [](const fs::path& w, Ids& ids) {
         const store::PersistedState s = state_of(w);
         const cc::Source& src = source_in(s, ids["s1"]);
         EXPECT_EQ(src.case_id.to_string(), ids["a"]);
         EXPECT_EQ(src.source_type, cc::SourceType::kHuman);
         EXPECT_EQ(src.reliability_rating, cc::ReliabilityRating::kUnknown);
         EXPECT_EQ(src.risk_level, cc::RiskLevel::kLow);
         EXPECT_EQ(src.verification_state, cc::VerificationState::kUnverified);
         EXPECT_EQ(src.created_at, src.updated_at);
         EXPECT_FALSE(src.revoked_at.has_value());
         EXPECT_FALSE(src.notes_encrypted.has_value());
         EXPECT_EQ(identity_of(s, ids["s1"]), "Alice Smith, 12 Elm St");
         // The identity is never stored in clear.
         EXPECT_EQ(read_text(w / "workspace.json").find("Alice Smith"), std::string::npos);
       }},
      // The label is printed and stored as given, surrounding spaces included; no identity.
      {{"source", "add", "--case", "{A}", "--label", "  doc  ", "--type", "public-document",
        "--reliability", "official-but-unverified", "--risk", "critical"},
       std::string(kPassphrase),
       0,
       "source registered: {s2} label=  doc   identity_sealed=false\n",
       "",
       "s2",
       [](const fs::path& w, Ids& ids) {
         const store::PersistedState s = state_of(w);
         const cc::Source& src = source_in(s, ids["s2"]);
         EXPECT_EQ(src.source_label.as_str(), "  doc  ");
         EXPECT_FALSE(src.identity_sealed.has_value());
         EXPECT_EQ(src.reliability_rating, cc::ReliabilityRating::kOfficialButUnverified);
         EXPECT_EQ(src.risk_level, cc::RiskLevel::kCritical);
       }},
      // 128 bytes is the longest label; an empty identity is still an identity.
      {{"source", "add", "--case", "{a}", "--label", label128, "--type", "dataset", "--identity",
        ""},
       std::string(kPassphrase),
       0,
       "source registered: {s3} label={l128} identity_sealed=true\n",
       "",
       "s3",
       [](const fs::path& w, Ids& ids) { EXPECT_EQ(identity_of(state_of(w), ids["s3"]), ""); }},
      {{"source", "add", "--case", "{a}", "--label", "Zoë", "--type", "anonymous-submission"},
       std::string(kPassphrase),
       0,
       "source registered: {s4} label=Zoë identity_sealed=false\n",
       "",
       "s4"},
      {{"source", "add", "--case", "{b}", "--label", "other", "--type", "website", "--identity",
        "Bob"},
       std::string(kPassphrase),
       0,
       "source registered: {s5} label=other identity_sealed=true\n",
       "",
       "s5"},
      // Refusals, in the order the command checks: case, passphrase (only when an identity is
      // to be sealed), label.
      {{"source", "add", "--case", kUnknown, "--label", "   ", "--type", "human", "--identity",
        "x"},
       "typo",
       1,
       "",
       "error: no case " + kUnknown + "\n"},
      {{"source", "add", "--case", "{a}", "--label", "   ", "--type", "human", "--identity", "x"},
       "typo",
       1,
       "",
       kUnlockMessage},
      {{"source", "add", "--case", "{a}", "--label", "   ", "--type", "human", "--identity", "x"},
       std::string(kPassphrase),
       1,
       "",
       "error: source label must not be empty\n"},
      {{"source", "add", "--case", "{a}", "--label", "", "--type", "human"},
       std::string(kPassphrase),
       1,
       "",
       "error: source label must not be empty\n"},
      {{"source", "add", "--case", "{a}", "--label", label129, "--type", "human", "--identity",
        "x"},
       std::string(kPassphrase),
       1,
       "",
       "error: source label too long: 129 bytes (max 128)\n"},
      {{"source", "add", "--case", "{a}", "--label", "x", "--type", "human"},
       std::nullopt,
       1,
       "",
       "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
       "argument, to keep it out of shell history and process listings)\n"},
      // Without an identity nothing is sealed, so the passphrase is not checked.
      {{"source", "add", "--case", "{b}", "--label", "tip line", "--type", "unknown"},
       "typo",
       0,
       "source registered: {s6} label=tip line identity_sealed=false\n",
       "",
       "s6"},
      // Nothing was written by the refusals.
      {{},
       std::string(kPassphrase),
       0,
       "",
       "",
       "",
       [](const fs::path& w, Ids&) { EXPECT_EQ(state_of(w).sources.size(), 6u); }},
      // Listing: the sources of one case in stored order; type in a field of 12 (PublicDocument
      // and AnonymousSubmission overflow it), label in a field of 24 counted in characters.
      {{"source", "list", "--case", "{a}"},
       std::string(kPassphrase),
       0,
       "{s1}  Human        Alice                    identity_sealed=true revoked=false\n"
       "{s2}  PublicDocument   doc                    identity_sealed=false revoked=false\n"
       "{s3}  Dataset      {l128} identity_sealed=true revoked=false\n"
       "{s4}  AnonymousSubmission Zoë                      identity_sealed=false revoked=false\n"},
      // A revoked source (nothing in the program revokes; the file may say so).
      {{},
       std::string(kPassphrase),
       0,
       "",
       "",
       "",
       [](const fs::path& w, Ids& ids) {
         edit_state(w, [&](store::PersistedState& s) {
           for (cc::Source& src : s.sources) {
             if (src.id.to_string() == ids["s5"]) src.revoked_at = src.created_at;
           }
         });
       }},
      // The passphrase is read but nothing is opened: a wrong one lists the same.
      {{"source", "list", "--case", "{B}"},
       "typo",
       0,
       "{s5}  Website      other                    identity_sealed=true revoked=true\n"
       "{s6}  Unknown      tip line                 identity_sealed=false revoked=false\n"},
      {{"source", "list", "--case", kUnknown}},
      {{"source", "list", "--case", "{a}"},
       std::nullopt,
       1,
       "",
       "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
       "argument, to keep it out of shell history and process listings)\n"},
  };
  run_session(ws, steps, ids);
}

TEST(SourceCommandsTest, MissingWorkspaceIsReportedAndNothingIsMade) {
  TempDir tmp;
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"source", "add", "--case", kUnknown, "--label", "l", "--type",
                                    "human", "--identity", "i"},
           std::vector<std::string>{"source", "list", "--case", kUnknown},
       }) {
    std::vector<std::string> full{"--dir", empty.string()};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = run_cli(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no workspace at " + (empty / "workspace.json").string() +
                         " — run `workspace init` first\n");
  }
  EXPECT_TRUE(fs::is_empty(empty));
}

TEST(SourceCommandsTest, FailedSaveComesAfterTheResultLine) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws, "A");
  const std::string before = read_text(ws / "workspace.json");
  // With no room for any file, the save fails; the result line went to a pipe first.
  const std::string script =
      "ulimit -f 0; exec \"$0\" --dir \"$1\" source add --case \"$2\" --label L --type human "
      "--identity I";
  TempDir out_dir;
  const std::string cmd = "CASEWARDEN_PASSPHRASE='" + std::string(kPassphrase) + "' sh -c '" +
                          script + "' '" + binary_path().string() + "' '" + ws.string() + "' '" +
                          case_id + "' 2>&1 | cat > '" + (out_dir / "out").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string out = read_text(out_dir / "out");
  const std::string id = id_after(out, "source registered: ");
  EXPECT_EQ(out, "source registered: " + id +
                     " label=L identity_sealed=true\nerror: io error: File too large\n");
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
}

}  // namespace
}  // namespace casewardenctl::cli::testing
