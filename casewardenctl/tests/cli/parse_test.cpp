/*
 * Tests the command-line parser. `parse_command_line` turns an argument vector into either a typed
 * `Cli` or a `ParserExit`, which carries an exit status and the exact stdout and stderr text.
 * Every line goes through the local `parse` helper, which also runs a long-lived
 * `CommandLineParser` and requires the same answer from it. The tests cover accepted lines and the
 * commands they become, refusals with their message and usage text, and which fault wins when
 * several are present. They also cover help and version output, the shape of the command tree,
 * extraction from hand-built `Matches`, and name suggestions by edit distance.
 */
#include "casewardenctl/cli/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace casewardenctl::cli {

// gtest finds this overload by argument-dependent lookup because it sits in the same namespace as
// `ParserExit`. A failed `EXPECT_EQ` on exits then prints status, out and err as labelled sections
// instead of raw bytes.
void PrintTo(const ParserExit& e, std::ostream* os) {
  *os << "status " << e.status << "\nout:\n" << e.out << "\nerr:\n" << e.err;
}

namespace {

namespace cc = casewarden::contracts;

// Rows also give this id wrapped in braces and with a `urn:uuid:` prefix, and both forms must
// parse to the same `case_id()`.
const std::string kCase = "0123abcd-89ab-4def-8123-456789abcdef";
// Two distinct evidence ids, so that rows can check that repeated `--supports` values keep their
// order and their duplicates.
const std::string kEv1 = "11111111-1111-4111-8111-111111111111";
const std::string kEv2 = "22222222-2222-4222-8222-222222222222";

// Dereferences the parse result without a check, which relies on `kCase` being a well-formed id.
cc::CaseId case_id() { return *cc::CaseId::parse(kCase); }
cc::EvidenceId ev(const std::string& text) { return *cc::EvidenceId::parse(text); }

// Every command line of these tests goes through a fresh parser and through one parser kept for
// the whole test program, which must agree: whatever an earlier parse accepted, refused or
// printed help for must not leak into a later one.
std::variant<Cli, ParserExit> parse(std::vector<std::string> args) {
  // A function-local static is built on first use and shared by every test in the program. Any
  // state one parse leaves behind would therefore show up as a difference on a later line,
  // possibly in another test.
  static CommandLineParser kept;
  auto fresh = parse_command_line(args);
  // `EXPECT_EQ` rather than `ASSERT` records the mismatch but still hands back the fresh result,
  // which is the one each test checks.
  EXPECT_EQ(kept.parse(args), fresh)
      << "the kept parser differs on: " << testing::PrintToString(args);
  return fresh;
}

// Builds the full stderr text of a refusal. For example, message "x", usage "u" and no tip give
// "error: x\n\nUsage: u\n\nFor more information, try '--help'.\n". A non-empty tip adds a "\n
// tip: …\n" block between the error line and the usage.
std::string usage_error(const std::string& message, const std::string& usage,
                        const std::string& tip = {}) {
  std::string out = "error: " + message + "\n";
  if (!tip.empty()) out += "\n  tip: " + tip + "\n";
  return out + "\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

TEST(ParseTest, AcceptedCommandLinesBecomeTypedCommands) {
  struct Row {
    std::vector<std::string> args;
    Cli want;
  };
  // The directory a `Cli` carries when no `--dir` appears on the line.
  const std::filesystem::path def(".casewarden");
  // Rows show several edge cases. `--sensitivity` defaults to low. A value starting with a dash is
  // accepted only in `--title=-x` form. An empty `--summary` is an empty string, not an absent
  // one, and `--title=` gives an empty title. When `--dir` is given before the command words and
  // again after the leaf, the later one wins. Supporting evidence keeps command-line order and
  // duplicates. A non-UTF-8 byte is accepted in a file path.
  const std::vector<Row> rows = {
      {{"workspace-init"}, {def, false, WorkspaceInit{}}},
      {{"case", "create", "--title", "T"},
       {def, false, CaseGroup{{CaseCreate{"T", cc::Sensitivity::kLow, std::nullopt}}}}},
      {{"case", "create", "--title=-x", "--summary", "", "--sensitivity", "high-risk"},
       {def, false, CaseGroup{{CaseCreate{"-x", cc::Sensitivity::kHighRisk, std::string()}}}}},
      {{"case", "create", "--title="}, {def, false, CaseGroup{{CaseCreate{"", {}, {}}}}}},
      // The global options before the command words, between them and after the leaf.
      {{"--dir", "ws", "--json", "case", "list"}, {"ws", true, CaseGroup{{CaseList{}}}}},
      {{"case", "--json", "list", "--dir=w s"}, {"w s", true, CaseGroup{{CaseList{}}}}},
      {{"--dir", "a", "case", "list", "--dir", "b"}, {"b", false, CaseGroup{{CaseList{}}}}},
      {{"case", "advance", "--case", "{" + kCase + "}", "--to", "deleted", "--confirm"},
       {def, false, CaseGroup{{CaseAdvance{case_id(), cc::CaseStatus::kDeleted, true}}}}},
      {{"case", "reclassify", "--to", "legal-hold", "--case", "urn:uuid:" + kCase},
       {def, false, CaseGroup{{CaseReclassify{case_id(), cc::Sensitivity::kLegalHold}}}}},
      {{"source", "add", "--case", kCase, "--label", "L", "--type", "human"},
       {def, false,
        SourceGroup{{SourceAdd{case_id(), "L", cc::SourceType::kHuman, std::nullopt,
                               cc::ReliabilityRating::kUnknown, cc::RiskLevel::kLow}}}}},
      {{"claim", "add", "--case", kCase, "--statement", "S", "--type", "observation",
        "--confidence", "high"},
       {def, false,
        ClaimGroup{{ClaimAdd{
            case_id(), "S", cc::ClaimType::kObservation, cc::Confidence::kHigh, {}, {}, {}}}}}},
      {{"claim", "add", "--case", kCase, "--statement", "S", "--type", "observation",
        "--confidence", "high", "--supports", kEv2, "--supports", kEv1, "--contradicts", kEv1,
        "--supports", kEv2},
       {def, false,
        ClaimGroup{{ClaimAdd{case_id(),
                             "S",
                             cc::ClaimType::kObservation,
                             cc::Confidence::kHigh,
                             {ev(kEv2), ev(kEv1), ev(kEv2)},
                             {ev(kEv1)},
                             {}}}}}},
      {{"evidence", "import", "--case", kCase, "--file", "a\xff.bin", "--type", "note", "--title",
        "t"},
       {def, false,
        EvidenceGroup{
            {EvidenceImport{case_id(), "a\xff.bin", cc::EvidenceType::kNote, "t", std::nullopt}}}}},
      {{"export", "create", "--case", kCase, "--out", "p.json", "--preview-confirmed"},
       {def, false, ExportGroup{{ExportCreate{case_id(), {}, true, false, "p.json"}}}}},
      {{"policy", "show"}, {def, false, PolicyGroup{{PolicyShow{}}}}},
  };
  // On a refusal the assertion message shows the parser's stderr, so the reason a row failed is
  // visible without rerunning it.
  for (const Row& row : rows) {
    auto got = parse(row.args);
    ASSERT_TRUE(std::holds_alternative<Cli>(got))
        << row.args.front() << ": " << std::get<ParserExit>(got).err;
    EXPECT_TRUE(std::get<Cli>(got) == row.want) << ::testing::PrintToString(row.args);
  }
}

// Every refusal exits with status 2, prints nothing on stdout, and its stderr equals the text
// `usage_error` builds. The usage line is the one for the deepest command reached.
TEST(ParseTest, RefusedCommandLinesExitTwoWithMessageAndUsage) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // These usage lines list the required options of each leaf after `[OPTIONS]`, in the order the
  // expected text gives them.
  const std::string create_usage = "casewardenctl case create [OPTIONS] --title <TITLE>";
  const std::string advance_usage = "casewardenctl case advance [OPTIONS] --case <CASE> --to <TO>";
  // Enumeration errors list every accepted word in the kebab-case spelling. The case-id message is
  // taken from `CaseId::parse` itself, so it stays in step with the id parser. An empty `--file`
  // is refused even though `--title=` is accepted, and a non-UTF-8 label is refused even though a
  // non-UTF-8 file path is not. Misspelt subcommands and options get a tip naming the similar
  // word.
  const std::vector<Row> rows = {
      {{"case", "create", "--title", "-x"},
       usage_error("a value is required for '--title <TITLE>' but none was supplied", create_usage,
                   "to pass '-x' as a value, use '--title=-x'")},
      {{"case", "create", "--title", "a", "--title", "b"},
       usage_error("the argument '--title <TITLE>' cannot be used multiple times", create_usage)},
      {{"case", "advance", "--case", kCase, "--to", "deleted", "--confirm", "--confirm"},
       usage_error("the argument '--confirm' cannot be used multiple times", advance_usage)},
      {{"--json", "--json", "case", "list"},
       usage_error("the argument '--json' cannot be used multiple times",
                   "casewardenctl [OPTIONS] <COMMAND>")},
      {{"case", "create", "--title", "T", "--sensitivity", "top"},
       usage_error("invalid value 'top' for '--sensitivity <SENSITIVITY>': unknown sensitivity "
                   "\"top\"; expected one of: low, internal, confidential, source-sensitive, "
                   "high-risk, legal-hold",
                   create_usage)},
      {{"case", "advance", "--case", "nope", "--to", "active"},
       usage_error("invalid value 'nope' for '--case <CASE>': " + cc::CaseId::parse("nope").error(),
                   advance_usage)},
      {{"evidence", "import", "--case", kCase, "--file", "", "--type", "note", "--title", "t"},
       usage_error("a value is required for '--file <FILE>' but none was supplied",
                   "casewardenctl evidence import [OPTIONS] --case <CASE> --file <FILE> --type "
                   "<EVIDENCE_TYPE> --title <TITLE>")},
      {{"source", "add", "--case", kCase, "--label", "a\xff", "--type", "human"},
       usage_error("invalid UTF-8 was detected",
                   "casewardenctl source add [OPTIONS] --case <CASE> --label <LABEL> --type "
                   "<SOURCE_TYPE>")},
      {{"casee"},
       usage_error("unrecognized subcommand 'casee'", "casewardenctl [OPTIONS] <COMMAND>",
                   "a similar subcommand exists: 'case'")},
      {{"case", "craete"},
       usage_error("unrecognized subcommand 'craete'", "casewardenctl case [OPTIONS] <COMMAND>",
                   "a similar subcommand exists: 'create'")},
      {{"case", "create", "--titel", "x"},
       usage_error("unexpected argument '--titel' found", create_usage,
                   "a similar argument exists: '--title'")},
      {{"case", "--version"},
       usage_error("unexpected argument '--version' found",
                   "casewardenctl case [OPTIONS] <COMMAND>")},
      {{"case", "--json"},
       usage_error("a subcommand is required but one was not provided",
                   "casewardenctl case [OPTIONS] <COMMAND>")},
      {{"--dir", "x"},
       usage_error("a subcommand is required but one was not provided",
                   "casewardenctl [OPTIONS] <COMMAND>")},
      {{"--dir=", "case", "list"},
       usage_error("a value is required for '--dir <DIR>' but none was supplied",
                   "casewardenctl case list [OPTIONS]")},
      {{"case", "list", "--json=yes"},
       usage_error("unexpected value 'yes' for '--json' found; no more were expected",
                   "casewardenctl case list [OPTIONS]")},
      {{"case", "list", "extra"},
       usage_error("unexpected argument 'extra' found", "casewardenctl case list [OPTIONS]")},
      {{"help", "nothing"},
       usage_error("unrecognized subcommand 'nothing'", "casewardenctl [OPTIONS] <COMMAND>")},
  };
  // Compares the whole `ParserExit` at once: status 2, empty out, and the exact err text.
  for (const Row& row : rows) {
    auto got = parse(row.args);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(got)) << ::testing::PrintToString(row.args);
    EXPECT_EQ(std::get<ParserExit>(got), (ParserExit{2, "", row.err}))
        << ::testing::PrintToString(row.args);
  }
  // A missing required option is the library's refusal, with our usage line.
  auto missing = parse({"case", "create"});
  // Only the status and a mention of `--title` are checked here, not the full text.
  ASSERT_TRUE(std::holds_alternative<ParserExit>(missing));
  EXPECT_EQ(std::get<ParserExit>(missing).status, 2);
  EXPECT_NE(std::get<ParserExit>(missing).err.find("--title"), std::string::npos);
}

// A flag takes no value in any form; a value missing at the end of the line is named; and of
// several faults the first on the line is reported, a value its parser refuses before a required
// option that is missing.
TEST(ParseTest, FaultsAreReportedInCommandLineOrder) {
  struct Row {
    std::vector<std::string> args;
    std::string err;
  };
  // Usage lines reused across rows. Which one a row expects depends on how far the line got before
  // its fault.
  const std::string create_usage = "casewardenctl case create [OPTIONS] --title <TITLE>";
  const std::string advance_usage = "casewardenctl case advance [OPTIONS] --case <CASE> --to <TO>";
  const std::string root_usage = "casewardenctl [OPTIONS] <COMMAND>";
  const std::string list_usage = "casewardenctl case list [OPTIONS]";
  // The text a refused `--sensitivity top` produces. Rows placing it before or after other faults
  // check that it is reported only when it comes first on the line.
  const std::string bad_top =
      "invalid value 'top' for '--sensitivity <SENSITIVITY>': unknown sensitivity \"top\"; "
      "expected one of: low, internal, confidential, source-sensitive, high-risk, legal-hold";
  const std::string bad_to =
      "invalid value 'bogus' for '--to <TO>': unknown case status \"bogus\"; expected one of: "
      "draft, active, review, reporting, closed, archived, deleted";
  const std::string bad_case =
      "invalid value 'xyz' for '--case <CASE>': " + cc::CaseId::parse("xyz").error();
  const std::string no_title = "a value is required for '--title <TITLE>' but none was supplied";
  // For example, `flag_value("", "--confirm")` gives "unexpected value '' for '--confirm' found;
  // no more were expected". An empty value after `=` is still a value for a flag.
  auto flag_value = [](const std::string& value, const std::string& flag) {
    return "unexpected value '" + value + "' for '" + flag + "' found; no more were expected";
  };
  // Rows show that `--json=` ahead of the command words is reported with the root usage, while
  // `--dir=` in the same place is reported with the leaf's usage. `--help`, `--version`, `-h` and
  // `-V` also refuse an `=` value. When two refused values appear, whichever comes first on the
  // line is named. A repeated `--title` is reported only if no earlier refused value precedes it.
  const std::vector<Row> rows = {
      // Flags.
      {{"case", "advance", "--case", kCase, "--to", "deleted", "--confirm="},
       usage_error(flag_value("", "--confirm"), advance_usage)},
      {{"case", "advance", "--case", kCase, "--to", "deleted", "--confirm=true"},
       usage_error(flag_value("true", "--confirm"), advance_usage)},
      {{"case", "advance", "--confirm=", "--case", kCase, "--to", "deleted"},
       usage_error(flag_value("", "--confirm"), advance_usage)},
      {{"--json=", "case", "list"}, usage_error(flag_value("", "--json"), root_usage)},
      {{"case", "list", "--json=true"}, usage_error(flag_value("true", "--json"), list_usage)},
      {{"case", "--json=", "list"},
       usage_error(flag_value("", "--json"), "casewardenctl case [OPTIONS] <COMMAND>")},
      {{"case", "create", "--help=x"}, usage_error(flag_value("x", "--help"), create_usage)},
      {{"--version=1"}, usage_error(flag_value("1", "--version"), root_usage)},
      {{"case", "create", "-h="}, usage_error(flag_value("", "-h"), create_usage)},
      {{"-V=yes"}, usage_error(flag_value("yes", "-V"), root_usage)},
      // A flag's fault stops the line: the --help after it is not acted on.
      {{"case", "create", "--title", "T", "--json=", "--help"},
       usage_error(flag_value("", "--json"), create_usage)},
      // Values refused before a missing required option, the first on the line first.
      {{"case", "create", "--sensitivity", "top"}, usage_error(bad_top, create_usage)},
      {{"case", "advance", "--to", "bogus", "--case", "xyz"}, usage_error(bad_to, advance_usage)},
      {{"case", "advance", "--case", "xyz", "--to", "bogus"}, usage_error(bad_case, advance_usage)},
      {{"case", "advance", "--to", "bogus", "--confirm=", "--case", kCase},
       usage_error(bad_to, advance_usage)},
      {{"case", "create", "--title", "a", "--sensitivity", "top", "--title", "b"},
       usage_error(bad_top, create_usage)},
      {{"--dir=", "case", "create", "--sensitivity", "top"},
       usage_error("a value is required for '--dir <DIR>' but none was supplied", create_usage)},
      // A word no command can place, against a refused value: the first on the line.
      {{"case", "create", "--sensitivity", "top", "--bogus"}, usage_error(bad_top, create_usage)},
      {{"case", "create", "--sensitivity", "top", "--", "x"}, usage_error(bad_top, create_usage)},
      {{"case", "create", "--bogus", "--sensitivity", "top"},
       usage_error("unexpected argument '--bogus' found", create_usage)},
      // A value missing at the end of the line.
      {{"case", "create", "--title"}, usage_error(no_title, create_usage)},
      {{"case", "create", "--sensitivity", "top", "--title"}, usage_error(bad_top, create_usage)},
      {{"case", "create", "--title", "a", "--title"},
       usage_error("the argument '--title <TITLE>' cannot be used multiple times", create_usage)},
      {{"case", "--dir"},
       usage_error("a value is required for '--dir <DIR>' but none was supplied",
                   "casewardenctl case [OPTIONS] <COMMAND>")},
      {{"--dir"},
       usage_error("a value is required for '--dir <DIR>' but none was supplied", root_usage)},
      // A value that looks like an option, before a --help that would show the help.
      {{"case", "create", "--title", "-x", "--help"},
       usage_error(no_title, create_usage, "to pass '-x' as a value, use '--title=-x'")},
      {{"case", "create", "--sensitivity", "top", "--title", "-x"},
       usage_error(bad_top, create_usage)},
      // Words that are not UTF-8 are shown with U+FFFD.
      {{"case", "list", "a\xff"},
       usage_error("unexpected argument 'a\xEF\xBF\xBD' found", list_usage)},
      {{"--dir", "w\xff", "casee"},
       usage_error("unrecognized subcommand 'casee'", root_usage,
                   "a similar subcommand exists: 'case'")},
  };
  // Same check as for plain refusals: each fault-ordering row must produce exactly status 2, no
  // stdout and the expected stderr.
  for (const Row& row : rows) {
    auto got = parse(row.args);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(got)) << ::testing::PrintToString(row.args);
    EXPECT_EQ(std::get<ParserExit>(got), (ParserExit{2, "", row.err}))
        << ::testing::PrintToString(row.args);
  }
}

// Help requested explicitly goes to stdout with status 0. Help shown because no command was given,
// at the root or under a group, goes to stderr with status 2.
TEST(ParseTest, HelpAndVersion) {
  // The expected help texts come from the same tree and renderer, so the rows check routing and
  // status rather than the wording.
  const CommandNode tree = command_tree();
  const std::vector<std::string> root_path{"casewardenctl"};
  const std::vector<std::string> case_path{"casewardenctl", "case"};
  const std::string root_help = help_text(tree, root_path, false);
  const std::string case_help = help_text(*tree.child("case"), case_path, false);
  struct Row {
    std::vector<std::string> args;
    ParserExit want;
  };
  // `--json` before a bare group still shows that group's help. Both `--version` and `-V` print
  // the same single line.
  const std::vector<Row> rows = {
      {{}, {2, "", root_help}},
      {{"case"}, {2, "", case_help}},
      {{"--json", "case"}, {2, "", case_help}},
      {{"--help"}, {0, root_help, ""}},
      {{"help"}, {0, root_help, ""}},
      {{"case", "-h"}, {0, case_help, ""}},
      {{"help", "case"}, {0, case_help, ""}},
      {{"--version"}, {0, "casewardenctl 0.1.0\n", ""}},
      {{"-V"}, {0, "casewardenctl 0.1.0\n", ""}},
  };
  for (const Row& row : rows) {
    auto got = parse(row.args);
    ASSERT_TRUE(std::holds_alternative<ParserExit>(got)) << ::testing::PrintToString(row.args);
    EXPECT_EQ(std::get<ParserExit>(got), row.want) << ::testing::PrintToString(row.args);
  }

  // Root help opens with the description line, a blank line, then the usage.
  EXPECT_TRUE(
      root_help.starts_with("CaseWarden local intelligence workspace CLI\n\nUsage: "
                            "casewardenctl [OPTIONS] <COMMAND>\n"));
  // The eight commands in order, then help.
  std::size_t at = 0;
  // Each search starts from the previous match, so the names must appear in this order. Each is
  // looked for as an indented entry followed by a space.
  for (const char* name : {"workspace-init", "case", "source", "evidence", "claim", "redaction",
                           "export", "policy", "help"}) {
    at = root_help.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(at, std::string::npos) << name;
  }
}

// Checks pieces of leaf help: defaults in brackets, option help texts, and group headings. The
// enumeration words themselves must not be listed.
TEST(ParseTest, HelpShowsDefaultsHelpTextsAndNeverTheEnumerationWords) {
  // Appends `--help` and reads stdout. `std::get` throws `bad_variant_access` if the line parsed
  // into a `Cli` instead of a help exit.
  auto help_of = [](std::vector<std::string> args) {
    args.emplace_back("--help");
    auto got = parse(args);
    return std::get<ParserExit>(got).out;
  };
  const std::string create = help_of({"case", "create"});
  EXPECT_NE(create.find("--sensitivity <SENSITIVITY>  [default: low]"), std::string::npos);
  EXPECT_NE(create.find("[default: .casewarden]"), std::string::npos);
  // The sensitivity words are absent even though `--sensitivity` is shown, which the refusal rows
  // rely on finding only in error messages.
  EXPECT_EQ(create.find("source-sensitive"), std::string::npos);
  EXPECT_NE(create.find("\nCreate:\n"), std::string::npos);

  const std::string add = help_of({"source", "add"});
  EXPECT_NE(add.find("[default: unknown]"), std::string::npos);
  EXPECT_NE(add.find("--risk <RISK>"), std::string::npos);
  EXPECT_NE(add.find("[default: low]"), std::string::npos);
  EXPECT_NE(add.find("Plaintext identity. Sealed with the workspace key"), std::string::npos);
  EXPECT_EQ(add.find("public-document"), std::string::npos);

  const std::string reveal = help_of({"source", "reveal"});
  // The flag takes no value placeholder, so its help line ends right after `--confirm`.
  EXPECT_NE(reveal.find("      --confirm\n"), std::string::npos);
  const std::string exp = help_of({"export", "create"});
  EXPECT_NE(exp.find("Required if any included evidence carries a redaction overlay"),
            std::string::npos);
  EXPECT_NE(exp.find("Required to create any export"), std::string::npos);
}

// Top-level leaves add only their name. Each group child adds "group leaf" plus its group label,
// so `workspace-init` contributes to `leaves` but not to `groups`. The labels are compared in tree
// order, with an empty label for some leaves.
TEST(ParseTest, TreeHasNineteenLeavesWithTheirGroups) {
  const CommandNode tree = command_tree();
  std::vector<std::string> leaves;
  std::vector<std::string> groups;
  for (const CommandNode& top : tree.children) {
    if (top.is_leaf()) leaves.emplace_back(top.name);
    for (const CommandNode& leaf : top.children) {
      leaves.push_back(std::string(top.name) + " " + std::string(leaf.name));
      groups.emplace_back(leaf.group);
    }
  }
  EXPECT_EQ(leaves, (std::vector<std::string>{
                        "workspace-init",  "case create",   "case list",         "case advance",
                        "case reclassify", "source add",    "source list",       "source reveal",
                        "evidence import", "evidence list", "evidence verify",   "evidence custody",
                        "claim add",       "claim list",    "redaction preview", "redaction apply",
                        "export create",   "export verify", "policy install",    "policy show"}));
  EXPECT_EQ(groups, (std::vector<std::string>{"Create", "", "Advance", "Reclassify", "Add", "List",
                                              "Reveal", "Import", "List", "Verify", "Custody",
                                              "Add", "List", "Preview", "Apply", "Create", "Verify",
                                              "Install", ""}));
}

// Builds `Matches` by hand to reach `from_arg_matches` refusals that the parser stops earlier.
// These are no subcommand at all, an unknown top-level name, a group with no leaf chosen, and a
// leaf missing a required value. The last names the argument by its id, `source_type`, not by its
// flag.
TEST(ExtractionTest, ThreeRefusalsForMatchesTheParserWouldNotProduce) {
  Matches none;
  EXPECT_EQ(from_arg_matches(none).error(),
            (ArgError{ArgError::Kind::kMissingSubcommand,
                      "a subcommand is required but one was not provided"}));

  Matches unknown;
  unknown.subcommand_name = "bogus";
  unknown.subcommand = std::make_shared<Matches>();
  EXPECT_EQ(
      from_arg_matches(unknown).error(),
      (ArgError{ArgError::Kind::kInvalidSubcommand, "the subcommand 'bogus' wasn't recognized"}));

  Matches group_only;
  group_only.subcommand_name = "case";
  group_only.subcommand = std::make_shared<Matches>();
  EXPECT_EQ(from_arg_matches(group_only).error().kind, ArgError::Kind::kMissingSubcommand);

  Matches source_add;
  source_add.subcommand_name = "source";
  source_add.subcommand = std::make_shared<Matches>();
  source_add.subcommand->subcommand_name = "add";
  source_add.subcommand->subcommand = std::make_shared<Matches>();
  source_add.subcommand->subcommand->values = {{"case", {kCase}}, {"label", {"L"}}};
  EXPECT_EQ(from_arg_matches(source_add).error(),
            (ArgError{ArgError::Kind::kMissingArgument,
                      "the following required argument was not provided: source_type"}));
}

// "craete" against "create" is 2, so a swap of two letters counts as two edits, not one.
// `similar_names` returns nothing when no command is close. A single wrong letter, as in "expert",
// finds "export".
TEST(SuggestionTest, SimilarNamesByEditDistance) {
  EXPECT_EQ(edit_distance("case", "casee"), 1u);
  EXPECT_EQ(edit_distance("craete", "create"), 2u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  const std::vector<std::string> commands{"workspace-init", "case",      "source", "evidence",
                                          "claim",          "redaction", "export", "policy"};
  EXPECT_EQ(similar_names("casee", commands), (std::vector<std::string>{"case"}));
  EXPECT_EQ(similar_names("clam", commands), (std::vector<std::string>{"claim"}));
  EXPECT_EQ(similar_names("xyz", commands), (std::vector<std::string>{}));
  EXPECT_EQ(similar_names("expert", commands), (std::vector<std::string>{"export"}));
}

}  // namespace
}  // namespace casewardenctl::cli
