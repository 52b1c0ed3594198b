// The claim commands, run as a user runs the program.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "casewardenctl/store/fields.hpp"
#include "e2e_session.hpp"
#include "e2e_support.hpp"
#include "keelstone/crypto/hash.hpp"

// Table rows leave their trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
namespace cc = casewarden::contracts;

// Searches `state.claims` in stored order and compares each id's text form with `id`. It throws
// instead of returning when nothing matches, so a missing claim fails the test loudly. The
// returned reference points into `state`, so `state` must outlive it.
const cc::Claim& claim_in(const store::PersistedState& state, const std::string& id) {
  for (const cc::Claim& c : state.claims) {
    if (c.id.to_string() == id) return c;
  }
  throw std::runtime_error("no claim " + id);
}

// Records an evidence item of `case_id` in the stored state (only its identity and its case
// matter to claims) and returns its id.
std::string add_evidence(const fs::path& ws, const std::string& case_id) {
  // The id is made before the edit so that the lambda stores it and the function can return the
  // same value afterwards.
  const cc::EvidenceId id = cc::EvidenceId::new_id();
  edit_state(ws, [&](store::PersistedState& s) {
    // The encrypted title and the creation time are borrowed from the first stored case, whatever
    // `case_id` names. At least one case must already exist, because `front()` on an empty list is
    // undefined behaviour.
    const cc::Case& owner = s.cases.front();
    // The content hash is built from no bytes and the object reference is fresh. No file stands
    // behind this item, which is enough for commands that only look at the item's id and case.
    s.evidence.push_back(
        cc::EvidenceItem{.id = id,
                         .case_id = *cc::CaseId::parse(case_id),
                         .source_id = std::nullopt,
                         .title_encrypted = owner.title_encrypted,
                         .description_encrypted = std::nullopt,
                         .evidence_type = cc::EvidenceType::kDocument,
                         .object_reference = keelstone::contracts::ObjectId::new_id(),
                         .original_hash = keelstone::crypto::ContentHash::from_parts(
                             keelstone::crypto::HashAlgorithm::kBlake3, {}),
                         .normalized_hash = std::nullopt,
                         .captured_at = std::nullopt,
                         .imported_at = owner.created_at,
                         .imported_by = s.owner_identity_id,
                         .chain_of_custody_state = cc::CustodyState::kImported,
                         .retention_class = keelstone::retention::RetentionClass::kOperational,
                         .redaction_state = cc::RedactionState::kUnredacted});
  });
  // The text form is what the session steps substitute for placeholders such as {ea}.
  return id.to_string();
}

// Registers the source through the real command line, unlike `add_evidence`, which edits the state
// directly.
std::string add_source(const fs::path& ws, const std::string& case_id) {
  const RunResult r = run_cli({"--dir", ws.string(), "source", "add", "--case", case_id, "--label",
                               "src", "--type", "human"});
  // A non-zero status throws with the program's standard error attached, so setup faults are not
  // mistaken for assertion failures.
  if (r.status != 0) throw std::runtime_error("source add failed: " + r.err);
  // `id_after` takes the id that follows the given prefix in the result line.
  return id_after(r.out, "source registered: ");
}

// A well-formed id that no step creates, so commands accept its syntax and then fail to find it.
const std::string kUnknown = "99999999-9999-4999-8999-999999999999";
// This is the error expected whenever a step passes the passphrase "typo".
const std::string kUnlockMessage =
    "error: could not unlock the workspace signing key — wrong passphrase, or a "
    "pre-key-separation workspace this build cannot read\n";

TEST(ClaimCommandsTest, AddAndListThroughASession) {
  TempDir tmp;
  // Each test works on its own copy of the workspace, so the steps' changes do not reach other
  // tests.
  const fs::path ws = copy_workspace(tmp / "ws");
  Ids ids;
  keep_id(ids, "a", create_case(ws, "A"));
  keep_id(ids, "b", create_case(ws, "B"));
  keep_id(ids, "ea", add_evidence(ws, ids["a"]));
  // A second item of case a lets a claim's supporting and contradicting lists differ.
  keep_id(ids, "ea2", add_evidence(ws, ids["a"]));
  // `eb` and `sb` belong to case b, so steps run under case a can refer to evidence and a source
  // of another case.
  keep_id(ids, "eb", add_evidence(ws, ids["b"]));
  keep_id(ids, "sa", add_source(ws, ids["a"]));
  keep_id(ids, "sb", add_source(ws, ids["b"]));

  // Each step gives the arguments, the passphrase (`std::nullopt` for unset), the expected status,
  // standard output and standard error, the name to keep a new id under, and an optional check of
  // the stored state. The expected lists below show that {EA} and {A} resolve to the same ids as
  // {ea} and {a}.
  const std::vector<Step> steps = {
      {{"claim", "list", "--case", "{a}"}},
      // Lists keep their order and repeats; an id may both support and contradict.
      {{"claim",      "add",           "--case",
        "{a}",        "--statement",   "It rained on the 3rd",
        "--type",     "observation",   "--confidence",
        "high",       "--supports",    "{EA}",
        "--supports", "{ea}",          "--contradicts",
        "{ea2}",      "--contradicts", "{ea}",
        "--source",   "{sa}"},
       std::string(kPassphrase),
       0,
       "claim created: {c1} type=Observation confidence=High\n",
       "",
       "c1",
       [](const fs::path& w, Ids& ids) {
         // The state is read back from disk after the step, so the checks see only what was saved.
         const store::PersistedState s = state_of(w);
         const cc::Claim& c = claim_in(s, ids["c1"]);
         EXPECT_EQ(c.case_id.to_string(), ids["a"]);
         EXPECT_EQ(c.claim_type, cc::ClaimType::kObservation);
         EXPECT_EQ(c.confidence, cc::Confidence::kHigh);
         EXPECT_EQ(c.verification_state, cc::ClaimVerificationState::kUnreviewed);
         // Converts an id list to text so it compares directly with the strings kept in `ids`.
         auto texts = [](const auto& list) {
           std::vector<std::string> out;
           for (const auto& id : list) out.push_back(id.to_string());
           return out;
         };
         // {EA} and {ea} were both given, and both are kept: repeats are not merged.
         EXPECT_EQ(texts(c.supporting_evidence_ids), (std::vector{ids["ea"], ids["ea"]}));
         EXPECT_EQ(texts(c.contradicting_evidence_ids), (std::vector{ids["ea2"], ids["ea"]}));
         EXPECT_EQ(texts(c.source_ids), (std::vector{ids["sa"]}));
         EXPECT_EQ(c.created_by, s.owner_identity_id);
         // A newly created claim has never been updated, so its two times are equal.
         EXPECT_EQ(c.created_at, c.updated_at);
         EXPECT_FALSE(c.ai_generated);
         // The statement is decrypted with the passphrase under the claim-statement purpose. The
         // ASSERT stops the test before `opened->` is dereferenced if decryption fails.
         auto opened = store::open_field(s, kPassphrase, store::kPurposeClaimStatement,
                                         c.statement_encrypted);
         ASSERT_TRUE(opened);
         EXPECT_EQ(std::string(reinterpret_cast<const char*>(opened->span().data()),
                               opened->span().size()),
                   "It rained on the 3rd");
         // The plaintext statement must not appear anywhere in the state file, only its encrypted
         // form.
         EXPECT_EQ(read_text(w / "workspace.json").find("It rained"), std::string::npos);
       }},
      {{"claim", "add", "--case", "{a}", "--statement", "", "--type", "contradiction",
        "--confidence", "contradicted"},
       std::string(kPassphrase),
       0,
       "claim created: {c2} type=Contradiction confidence=Contradicted\n",
       "",
       "c2"},
      {{"claim", "add", "--case", "{a}", "--statement", "Ergo: ünïcode", "--type", "conclusion",
        "--confidence", "medium", "--supports", "{ea2}"},
       std::string(kPassphrase),
       0,
       "claim created: {c3} type=Conclusion confidence=Medium\n",
       "",
       "c3"},
      {{"claim", "add", "--case", "{b}", "--statement", "B's", "--type", "question", "--confidence",
        "unknown", "--supports", "{eb}", "--source", "{sb}"},
       std::string(kPassphrase),
       0,
       "claim created: {c4} type=Question confidence=Unknown\n",
       "",
       "c4"},
      // Refusals, in the order the command checks: case, passphrase, then the engine's checks
      // of supporting, contradicting and source ids, then a conclusion's support.
      {{"claim", "add", "--case", kUnknown, "--statement", "s", "--type", "conclusion",
        "--confidence", "low", "--supports", "{eb}"},
       "typo",
       1,
       "",
       "error: no case " + kUnknown + "\n"},
      {{"claim", "add", "--case", "{a}", "--statement", "s", "--type", "conclusion", "--confidence",
        "low", "--supports", "{eb}"},
       "typo",
       1,
       "",
       kUnlockMessage},
      {{"claim", "add", "--case", "{a}", "--statement", "s", "--type", "assertion", "--confidence",
        "low", "--supports", "{ea}", "--supports", "{eb}", "--contradicts", kUnknown, "--source",
        "{sb}"},
       std::string(kPassphrase),
       1,
       "",
       "error: claim references evidence EvidenceId({eb8}…) which is not part of this case\n"},
      {{"claim", "add", "--case", "{a}", "--statement", "s", "--type", "assertion", "--confidence",
        "low", "--contradicts", kUnknown, "--source", "{sb}"},
       std::string(kPassphrase),
       1,
       "",
       "error: claim references evidence EvidenceId(99999999…) which is not part of this case\n"},
      {{"claim", "add", "--case", "{a}", "--statement", "s", "--type", "conclusion", "--confidence",
        "low", "--contradicts", "{ea}", "--source", "{sa}", "--source", "{sb}"},
       std::string(kPassphrase),
       1,
       "",
       "error: claim references source SourceId({sb8}…) which is not part of this case\n"},
      {{"claim", "add", "--case", "{a}", "--statement", "s", "--type", "conclusion", "--confidence",
        "confirmed", "--contradicts", "{ea}"},
       std::string(kPassphrase),
       1,
       "",
       "error: a conclusion-type claim requires at least one supporting evidence id\n"},
      {{"claim", "add", "--case", "{a}", "--statement", "s", "--type", "conclusion", "--confidence",
        "confirmed"},
       std::string(kPassphrase),
       1,
       "",
       "error: a conclusion-type claim requires at least one supporting evidence id\n"},
      {{"claim", "add", "--case", "{a}", "--statement", "s", "--type", "observation",
        "--confidence", "low"},
       std::nullopt,
       1,
       "",
       "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
       "argument, to keep it out of shell history and process listings)\n"},
      {{},
       std::string(kPassphrase),
       0,
       "",
       "",
       "",
       [](const fs::path& w, Ids&) { EXPECT_EQ(state_of(w).claims.size(), 4u); }},
      // Listing: type and confidence in fields of 14, the counts are list lengths.
      {{"claim", "list", "--case", "{A}"},
       std::string(kPassphrase),
       0,
       "{c1}  Observation    High           supports=2 contradicts=2  It rained on the 3rd\n"
       "{c2}  Contradiction  Contradicted   supports=0 contradicts=0  \n"
       "{c3}  Conclusion     Medium         supports=1 contradicts=0  Ergo: ünïcode\n"},
      {{"claim", "list", "--case", "{b}"},
       "typo",
       0,
       "{c4}  Question       Unknown        supports=1 contradicts=0  <cannot decrypt>\n"},
      {{"claim", "list", "--case", kUnknown}},
      {{"claim", "list", "--case", "{a}"},
       std::nullopt,
       1,
       "",
       "error: set CASEWARDEN_PASSPHRASE to the workspace passphrase (never passed as a CLI "
       "argument, to keep it out of shell history and process listings)\n"},
  };
  // Runs the steps in order against `ws`. Each step sees the claims made by the steps before it,
  // and ids recorded under a step's name, such as c1, are used by the later steps' placeholders.
  run_session(ws, steps, ids);
}

TEST(ClaimCommandsTest, MissingWorkspaceIsReportedAndNothingIsMade) {
  TempDir tmp;
  // The directory exists but holds no workspace.json, so any command that needs a workspace must
  // stop.
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  // Both claim commands are checked, the one that would save and the one that only reads.
  for (const std::vector<std::string>& args : {
           std::vector<std::string>{"claim", "add", "--case", kUnknown, "--statement", "s",
                                    "--type", "observation", "--confidence", "low"},
           std::vector<std::string>{"claim", "list", "--case", kUnknown},
       }) {
    // `--dir` goes before the subcommand, as a user would type it.
    std::vector<std::string> full{"--dir", empty.string()};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = run_cli(full);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    // The reported path is the state file inside `--dir`, not the directory itself.
    EXPECT_EQ(r.err, "error: no workspace at " + (empty / "workspace.json").string() +
                         " — run `workspace init` first\n");
  }
  // An empty directory afterwards shows that neither command left a state file, a lock or any
  // other file.
  EXPECT_TRUE(fs::is_empty(empty));
}

TEST(ClaimCommandsTest, FailedSaveComesAfterTheResultLine) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const std::string case_id = create_case(ws, "A");
  // A conclusion needs at least one supporting evidence id, so an item is added first for the
  // claim to cite.
  const std::string evidence_id = add_evidence(ws, case_id);
  // The file's bytes are kept so the failed save can be shown to leave them exactly as they were.
  const std::string before = read_text(ws / "workspace.json");
  // `run_without_room` runs the command with too little room to write the state file. Its text
  // holds standard output followed by the error, which is what lets the next check test their
  // order.
  const std::string out =
      run_without_room(ws, {"claim", "add", "--case", case_id, "--statement", "S", "--type",
                            "conclusion", "--confidence", "low", "--supports", evidence_id});
  // The id is read from the output itself, since the state file never records this claim.
  const std::string id = id_after(out, "claim created: ");
  // The result line is printed before the save fails, and the failure follows it on the next line.
  EXPECT_EQ(out, "claim created: " + id +
                     " type=Conclusion confidence=Low\nerror: io error: File too large\n");
  // The unchanged file shows that a failed save leaves nothing of the claim behind, even though
  // its id was already printed.
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
}

}  // namespace
}  // namespace casewardenctl::cli::testing
