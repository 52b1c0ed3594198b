// Texts stored in the clear, shown on a terminal: an edit of workspace.json or a ruleset file can
// put any character in them, and none may act on the terminal (move the cursor, erase or hide a
// line, fake the one after it). Sealed texts are the owner's own and print as they are.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e_session.hpp"
#include "e2e_support.hpp"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
namespace cc = casewarden::contracts;

// A line that, printed raw, returns to the start of the line, erases it, writes a verdict of its
// own and hides whatever follows.
const std::string kFakeVerdict = "x\r\x1b[2Kchain verify: PASS (2 events)\n\x1b[8m";
const std::string kFakeVerdictShown = R"(x\r\u{1b}[2Kchain verify: PASS (2 events)\n\u{1b}[8m)";

// Runs the program against `ws`; a failure stops the test's setup.
RunResult must(const fs::path& ws, const std::vector<std::string>& args) {
  std::vector<std::string> full{"--dir", ws.string()};
  full.insert(full.end(), args.begin(), args.end());
  RunResult r = run_cli(full);
  if (r.status != 0) throw std::runtime_error(::testing::PrintToString(args) + ": " + r.err);
  return r;
}

TEST(TerminalSafetyTest, StoredClearTextsAreShownWithTheirControlsEscaped) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  Ids ids;
  ids["r"] = "5e1ec7ed-0000-4000-8000-00000000000b";
  ids["c"] = id_after(must(ws, {"case", "create", "--title", "T\x1b[1m"}).out, ": ");
  ids["s1"] = id_after(must(ws, {"source", "add", "--case", ids["c"], "--label", "one", "--type",
                                 "human", "--identity", "Id\x1b[7m"})
                           .out,
                       ": ");
  ids["s2"] = id_after(
      must(ws, {"source", "add", "--case", ids["c"], "--label", "two", "--type", "website"}).out,
      ": ");
  const fs::path blob = tmp / "blob.txt";
  std::ofstream(blob) << "bytes";
  ids["e"] = id_after(must(ws, {"evidence", "import", "--case", ids["c"], "--file", blob.string(),
                                "--type", "note", "--title", "t"})
                          .out,
                      ": ");
  // The rule names hold an erase-line sequence, a carriage return and a C1 control sequence
  // introducer; a rule id a bell.
  const fs::path rules = tmp / "rules.json";
  std::ofstream(rules) << R"({"ruleset_id":")" << ids["r"] << R"(","version":2,"rules":[)"
                       << R"({"rule_id":"ok\u0007","rule_name":"Low\u001b[2K\ronly",)"
                       << R"("action":"reveal_source_identity","max_sensitivity":"low",)"
                       << R"("effect":"allow"},)"
                       << R"({"rule_id":"exp","rule_name":"tab\there \"q\" \\ \u009b1m",)"
                       << R"("action":"create_export","effect":"allow"}]})";
  must(ws, {"policy", "install", "--file", rules.string(), "--confirm"});
  // The labels and the action as an edit of workspace.json can leave them.
  edit_state(ws, [&](store::PersistedState& s) {
    for (cc::Source& src : s.sources) {
      const std::string label = src.id.to_string() == ids["s1"] ? kFakeVerdict : "a\tb\x7f";
      src.source_label = cc::SourceLabel::try_from(label).value();
    }
  });
  const fs::path package = tmp / "package.json";

  struct Row {
    std::vector<std::string> args;
    int status;
    std::string out;  // the whole of standard output, or its start when `prefix`
    bool prefix = false;
  };
  const std::vector<Row> rows = {
      // The label column is padded by the characters shown.
      {{"source", "list", "--case", "{c}"},
       0,
       "{s1}  Human        " + kFakeVerdictShown +
           " identity_sealed=true revoked=false\n"
           "{s2}  Website      a\\tb\\u{7f}               identity_sealed=false revoked=false\n"},
      // The sealed identity is the owner's own text and prints as it is.
      {{"source", "reveal", "--case", "{c}", "--source", "{s1}", "--confirm"},
       0,
       "policy decision: Allow (ruleset {r} v2) \u2014 matched rule \"ok\\u{7}\" "
       "(Low\\u{1b}[2K\\ronly) in ruleset {r} v2\nidentity: Id\x1b[7m\n"},
      {{"export", "create", "--case", "{c}", "--evidence", "{e}", "--out", package.string(),
        "--confirm"},
       0,
       "policy decision: Allow (ruleset {r} v2) \u2014 matched rule \"exp\" "
       "(tab\\there \"q\" \\ \\u{9b}1m) in ruleset {r} v2\nexport written to ",
       true},
      // The case title is sealed: listed as it is.
      {{"case", "list"}, 0, "{c}  draft      low              T\x1b[1m\n"},
  };
  for (const Row& row : rows) {
    std::vector<std::string> args{"--dir", ws.string()};
    for (const std::string& a : row.args) args.push_back(fill(a, ids));
    const RunResult r = run_cli(args);
    EXPECT_EQ(r.status, row.status) << ::testing::PrintToString(row.args);
    EXPECT_EQ(r.err, "") << ::testing::PrintToString(row.args);
    const std::string want = fill(row.out, ids);
    if (row.prefix) {
      EXPECT_TRUE(r.out.starts_with(want)) << r.out;
    } else {
      EXPECT_EQ(r.out, want);
    }
  }
  // The package keeps the explanation as the engine made it, the name unescaped.
  EXPECT_NE(read_text(package).find(R"((tab\there \"q\" \\ )"
                                    "\u009b"
                                    "1m) in ruleset"),
            std::string::npos)
      << read_text(package);

  // An edited custody action cannot fake the chain's verdict and hide the real one after it.
  const cc::EvidenceId evidence = *cc::EvidenceId::parse(ids["e"]);
  edit_state(ws, [&](store::PersistedState& s) {
    auto events = s.custody_logs.at(evidence).events();
    events[0].event.action = kFakeVerdict;
    s.custody_logs.insert_or_assign(evidence, casewarden::engine::CustodyLog(std::move(events)));
  });
  const store::PersistedState state = state_of(ws);
  const auto& events = state.custody_logs.at(evidence).events();
  ASSERT_EQ(events.size(), 2u);
  const RunResult custody = run_cli(
      {"--dir", ws.string(), "evidence", "custody", "--case", ids["c"], "--evidence", ids["e"]});
  const std::string fail = "chain of custody for evidence EvidenceId(" + ids["e"].substr(0, 8) +
                           "\u2026) does not verify: signature verification failed";
  EXPECT_EQ(custody.status, 1);
  EXPECT_EQ(custody.out, "seq=1    " + kFakeVerdictShown +
                             " result=Success at=" + events[0].event.occurred_at.to_rfc3339() +
                             "\nseq=2    evidence.exported                result=Success at=" +
                             events[1].event.occurred_at.to_rfc3339() +
                             "\nchain verify: FAIL \u2014 " + fail + "\n");
  EXPECT_EQ(custody.err, "error: " + fail + "\n");
}

}  // namespace
}  // namespace casewardenctl::cli::testing
