// The source commands, run as a user runs the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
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

// Finds the source whose printed id equals `id` by a linear scan of state.sources in stored order.
// A missing id throws, so a check aimed at the wrong id fails the test instead of reading some
// other record.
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
  // Opening uses the test passphrase and the source-identity purpose against the sealed field as
  // stored. An edited ciphertext or associated-data entry therefore surfaces here as an error
  // string.
  auto opened =
      store::open_field(state, kPassphrase, store::kPurposeSourceIdentity, *s.identity_sealed);
  // Appended rather than `"<" + message()`, which g++ 12 misreads as an overlapping copy
  // (-Wrestrict) when optimising.
  if (!opened) return std::string("<").append(opened.error().message()).append(">");
  // The opened bytes are returned as text byte for byte. An identity sealed from "" comes back as
  // "", and "Ü" stays as its UTF-8 bytes.
  const auto bytes = opened->span();
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Used where no case or source is expected to match, so the lookups by it must fail.
const std::string kUnknown = "99999999-9999-4999-8999-999999999999";
// Expected standard error when the passphrase does not unlock the signing key. The refusal steps
// compare against it whole.
const std::string kUnlockMessage =
    "error: could not unlock the workspace signing key — wrong passphrase, or a "
    "pre-key-separation workspace this build cannot read\n";

// Creates two cases, adds sources to them through the built program, and checks the stored records
// after each add before listing. Each id a step prints is kept in `ids` and filled into the
// expected output of later steps.
TEST(SourceCommandsTest, AddAndListThroughASession) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  Ids ids;
  // keep_id also stores the upper-case id under "A", so later steps can pass "{A}" and show that
  // the command accepts a case id in upper case.
  keep_id(ids, "a", create_case(ws, "A"));
  keep_id(ids, "b", create_case(ws, "B"));
  // label128 is the longest accepted label and label129 is one byte past it. label128 is kept
  // under "l128" so the expected add and list lines can embed it through fill.
  const std::string label128(128, 'x');
  const std::string label129(129, 'y');
  ids["l128"] = label128;

  // Step members are args, passphrase, status, out, err, capture, then, in that order, and
  // trailing ones take their defaults. This first step therefore expects status 0 and empty output
  // for a case with no sources yet.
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
         // state_of loads workspace.json through the store, so these checks see the record as the
         // next run would read it, not the printed line.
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
         // Decrypting with the test passphrase and getting the original text back shows that
         // sealing round-trips. The next check shows the plain text is absent from the file.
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
         // These checks show that the reliability and risk flags reach the stored record, not only
         // the printed line.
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
         // edit_state loads for update, applies the change and saves through the store. The
         // revocation therefore lands in workspace.json in a form the next load accepts.
         edit_state(w, [&](store::PersistedState& s) {
           for (cc::Source& src : s.sources) {
             // Setting revoked_at to any time makes the listing print revoked=true. Only s5's
             // record is changed.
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
  // run_session runs the steps in order, filling each template from `ids`. For every step whose
  // expected status is not 0, it also checks that workspace.json is unchanged byte for byte.
  run_session(ws, steps, ids);
}

// Runs one saving and one reading source command against a directory that exists but has no
// workspace.json. Both must name the missing file and exit 1.
TEST(SourceCommandsTest, MissingWorkspaceIsReportedAndNothingIsMade) {
  TempDir tmp;
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"source", "add", "--case", kUnknown, "--label", "l", "--type",
                                    "human", "--identity", "i"},
           std::vector<std::string>{"source", "list", "--case", kUnknown},
       }) {
    // The default RunEnv supplies the test passphrase, so the refusal comes from the missing
    // workspace and not from the environment.
    std::vector<std::string> full{"--dir", empty.string()};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = run_cli(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: no workspace at " + (empty / "workspace.json").string() +
                         " — run `workspace init` first\n");
  }
  // An empty directory afterwards shows that neither command created a workspace, a lock or any
  // other file.
  EXPECT_TRUE(fs::is_empty(empty));
}

// run_without_room caps file size at zero bytes, so the save fails only after the command has
// printed its result. The captured text interleaves standard output and standard error, which
// makes their order checkable.
TEST(SourceCommandsTest, FailedSaveComesAfterTheResultLine) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws, "A");
  const std::string before = read_text(ws / "workspace.json");
  // The result line went to a pipe before the save failed.
  const std::string out = run_without_room(ws, {"source", "add", "--case", case_id, "--label", "L",
                                                "--type", "human", "--identity", "I"});
  // The new id is random, so it is read from the output first and then used to build the whole
  // expected text.
  const std::string id = id_after(out, "source registered: ");
  // The io error carries the system's message for a write that passes the shell's file-size limit.
  EXPECT_EQ(out, "source registered: " + id +
                     " label=L identity_sealed=true\nerror: io error: File too large\n");
  // An unchanged workspace.json shows the failed save replaced nothing, even though the result
  // line was already out.
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
}

// Writes a ruleset file of `rules` (JSON objects) under `id` and version 3 and installs it.
void install_rules(const fs::path& ws, const std::string& id, const std::string& rules) {
  // The rules file sits beside the workspace directory, not inside it, and is overwritten on each
  // call.
  const fs::path file = ws.parent_path() / "rules.json";
  // The JSON is built by plain concatenation. `rules` must already be comma-separated objects, and
  // `id` must need no escaping.
  std::ofstream(file) << R"({"ruleset_id":")" << id << R"(","version":3,"rules":[)" << rules
                      << "]}";
  // Installing needs --confirm. Any failure throws with the program's own error text, which stops
  // the test at setup.
  const RunResult r =
      run_cli({"--dir", ws.string(), "policy", "install", "--file", file.string(), "--confirm"});
  if (r.status != 0) throw std::runtime_error("policy install failed: " + r.err);
}

// Applies `edit` to each source whose id matches `id`, then saves through edit_state, so the
// change is written as the store would write it.
void edit_source(const fs::path& ws, const std::string& id,
                 const std::function<void(cc::Source&)>& edit) {
  edit_state(ws, [&](store::PersistedState& s) {
    for (cc::Source& src : s.sources) {
      if (src.id.to_string() == id) edit(src);
    }
  });
}

// Adds a source labelled "s" of type human to `case_id` and returns the printed id. It passes
// --identity only when `identity` holds a value, so std::nullopt gives a source with nothing
// sealed.
std::string add_source(const fs::path& ws, const std::string& case_id,
                       const std::optional<std::string>& identity) {
  std::vector<std::string> args{"--dir", ws.string(), "source", "add",    "--case",
                                case_id, "--label",   "s",      "--type", "human"};
  if (identity) {
    args.push_back("--identity");
    args.push_back(*identity);
  }
  const RunResult r = run_cli(args);
  if (r.status != 0) throw std::runtime_error("source add failed: " + r.err);
  return id_after(r.out, "source registered: ");
}

// Sets up sources in a low and a high-risk case, revokes or damages some of them, and installs a
// ruleset partway through. It then checks which refusals print a policy decision line before the
// error, and that only an Allow for the source's own case prints the identity.
TEST(SourceRevealTest, OnlyAnAllowForTheSourcesOwnCaseOpensTheIdentity) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  Ids ids;
  keep_id(ids, "a", create_case(ws, "A"));
  keep_id(ids, "h", create_case(ws, "H", "high-risk"));
  keep_id(ids, "sa", add_source(ws, ids["a"], "Alice Ü, 12 Elm St"));
  keep_id(ids, "sn", add_source(ws, ids["a"], std::nullopt));
  keep_id(ids, "sr", add_source(ws, ids["a"], "Rita"));
  keep_id(ids, "sd", add_source(ws, ids["a"], "Dora"));
  keep_id(ids, "sp", add_source(ws, ids["a"], "Pia"));
  keep_id(ids, "sh", add_source(ws, ids["h"], "Hidden Harry"));
  edit_source(ws, ids["sr"], [](cc::Source& s) { s.revoked_at = s.created_at; });
  // Flipping one bit of the first ciphertext byte makes opening fail, which the sd step expects as
  // "decryption failed".
  edit_source(ws, ids["sd"], [](cc::Source& s) { s.identity_sealed->ciphertext[0] ^= 0x01; });
  // Dropping every associated-data entry that starts with "salt:" gives the record the program
  // reports as sealed under the pre-key-separation format.
  edit_source(ws, ids["sp"], [](cc::Source& s) {
    std::erase_if(s.identity_sealed->associated_data,
                  [](const std::string& entry) { return entry.starts_with("salt:"); });
  });
  // Kept under "r" so that {r} in the expected decision lines resolves to the installed ruleset's
  // id.
  const std::string rid = "5e1ec7ed-0000-4000-8000-00000000000a";
  ids["r"] = rid;
  // The Allow line names rule "reveal-low" with its rule_name "Low only". The Deny line names
  // "deny-rest", which has no rule_name and so prints "(unnamed)".
  const std::string allow =
      "policy decision: Allow (ruleset {r} v3) — matched rule \"reveal-low\" (Low only) in "
      "ruleset {r} v3\n";
  const std::string deny =
      "policy decision: Deny (ruleset {r} v3) — matched rule \"deny-rest\" (unnamed) in ruleset "
      "{r} v3\n";
  // {sa8} is the first eight characters of sa's id, matching the shortened form the program prints
  // inside SourceId(…).
  const std::string not_allowed =
      "error: identity reveal for source SourceId({sa8}…) requires an explicit Allow policy "
      "decision\n";
  // Builds a reveal with --confirm. The step that checks the confirmation refusal writes its
  // arguments out without it.
  auto reveal = [](const std::string& c, const std::string& s) {
    return std::vector<std::string>{"source", "reveal", "--case", c, "--source", s, "--confirm"};
  };

  // The first step captures under "r0" the 36 characters after "(ruleset ", the id the program
  // prints when no ruleset is installed. run_session captures before comparing, so {r0} is already
  // filled when this step's own expected output is checked.
  const std::vector<Step> steps = {
      // No ruleset: not applicable, under a ruleset id of the moment; the passphrase is not used.
      {reveal("{a}", "{sa}"),
       "typo",
       1,
       "policy decision: NotApplicable (ruleset {r0} v0) — no rule in ruleset {r0} v0 matched "
       "action source.reveal_identity at sensitivity low\n",
       not_allowed,
       "r0",
       {},
       "(ruleset "},
      // Checks before the gate print nothing: confirmation, case, source, the source's case.
      {{"source", "reveal", "--case", "{a}", "--source", "{sa}"},
       std::string(kPassphrase),
       1,
       "",
       "error: revealing a source identity requires --confirm\n"},
      {reveal(kUnknown, kUnknown), std::string(kPassphrase), 1, "",
       "error: no case " + kUnknown + "\n"},
      {reveal("{a}", kUnknown), std::string(kPassphrase), 1, "",
       "error: no source " + kUnknown + "\n"},
      {reveal("{A}", "{SH}"), std::string(kPassphrase), 1, "",
       "error: source {sh} is not part of case {a}\n"},
      {{},
       std::string(kPassphrase),
       0,
       "",
       "",
       "",
       [&](const fs::path& w, Ids&) {
         // Three rules in order: an allow for administrator actors, an allow up to low
         // sensitivity, and a deny from internal upward. The expected lines show the first rule
         // not matching these runs, the low case matching reveal-low, and the high-risk case
         // matching deny-rest.
         install_rules(w, rid,
                       R"({"rule_id":"admins","action":"reveal_source_identity",)"
                       R"("actor_type":"administrator","effect":"allow"},)"
                       R"({"rule_id":"reveal-low","rule_name":"Low only",)"
                       R"("action":"reveal_source_identity","max_sensitivity":"low",)"
                       R"("effect":"allow"},)"
                       R"({"rule_id":"deny-rest","action":"reveal_source_identity",)"
                       R"("min_sensitivity":"internal","effect":"deny"})");
       }},
      // A source of a high-risk case is not revealed under the low case's Allow.
      {reveal("{a}", "{sh}"), std::string(kPassphrase), 1, "",
       "error: source {sh} is not part of case {a}\n"},
      {reveal("{h}", "{sh}"), std::string(kPassphrase), 1, deny,
       "error: identity reveal for source SourceId({sh8}…) requires an explicit Allow policy "
       "decision\n"},
      {reveal("{A}", "{SA}"), std::string(kPassphrase), 0,
       allow + "identity: Alice Ü, 12 Elm St\n"},
      // After the decision line: no identity, an unusable salt entry, revoked, damaged.
      {reveal("{a}", "{sn}"), std::string(kPassphrase), 1, allow,
       "error: source {sn} has no sealed identity\n"},
      {reveal("{a}", "{sp}"), std::string(kPassphrase), 1, allow,
       "error: source identity was sealed under the pre-key-separation workspace format and "
       "cannot be opened by this build (see STATUS.md — GAP 2)\n"},
      {reveal("{a}", "{sr}"), std::string(kPassphrase), 1, allow,
       "error: source SourceId({sr8}…) is revoked and its identity may not be revealed\n"},
      {reveal("{a}", "{sd}"), std::string(kPassphrase), 1, allow, "error: decryption failed\n"},
      // An installed ruleset does not verify under another passphrase: nothing is printed.
      {reveal("{a}", "{sa}"), "typo", 1, "",
       "error: installed policy ruleset failed signature verification — refusing to evaluate "
       "against an unverifiable ruleset\n"},
      {reveal("{a}", "{sa}"), std::nullopt, 1, "",
       "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
       "argument, to keep it out of shell history and process listings)\n"},
  };
  // The session includes the install as a `then` step, so from here on the workspace holds the
  // signed ruleset.
  run_session(ws, steps, ids);
  // A reveal leaves no trace: the file is as the install left it, lock aside.
  const std::string after_install = read_text(ws / "workspace.json");
  // One more reveal under the default environment, with the test passphrase, must succeed before
  // the file is compared again.
  EXPECT_EQ(run_cli({"--dir", ws.string(), "source", "reveal", "--case", ids["a"], "--source",
                     ids["sa"], "--confirm"})
                .status,
            0);
  EXPECT_EQ(read_text(ws / "workspace.json"), after_install);
}

}  // namespace
}  // namespace casewardenctl::cli::testing
