// policy install and export verify read files from anywhere: every malformed document gets the
// command's error line and status 1, never a crash, and nothing is installed or written.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "e2e_support.hpp"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;

// One input for both commands: `name` labels failures and picks the expected error prefix, `path`
// is the file handed to --file.
struct Input {
  std::string name;
  fs::path path;
};

// Binary mode keeps NUL bytes and bytes that are not UTF-8 exactly as given.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Every document of the JSON test corpus, and malformed files made here: truncated, deeply
// nested, with numbers out of range, with text that is not UTF-8, a directory, a missing file.
std::vector<Input> malformed_inputs(const fs::path& scratch, std::string_view valid_ruleset,
                                    std::string_view valid_package) {
  std::vector<Input> inputs;
  // The corpus is found from the source directory that the build passes in as
  // CASEWARDEN_SOURCE_DIR, and each of its files keeps its own file name as the input's name.
  const fs::path corpus =
      fs::path(CASEWARDEN_SOURCE_DIR) / "../shared/vectors/json-test-suite/test_parsing";
  for (const auto& entry : fs::directory_iterator(corpus)) {
    inputs.push_back({entry.path().filename().string(), entry.path()});
  }
  // A directory iterator has no fixed order; sorting by name makes every run visit the corpus in
  // the same order.
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& x, const Input& y) { return x.name < y.name; });
  // Writes a generated document into the scratch directory and adds it after the sorted corpus
  // entries.
  const auto made = [&](const std::string& name, std::string_view text) {
    const fs::path p = scratch / name;
    write_text(p, text);
    inputs.push_back({name, p});
  };
  for (const auto& [what, text] :
       {std::pair{"ruleset", valid_ruleset}, std::pair{"package", valid_package}}) {
    // Five cuts for each valid text, from nothing to all but its last byte; a 120-byte text, for
    // example, is cut to 0, 1, 40, 60 and 119 bytes, each under a name that carries the cut.
    for (std::size_t cut :
         {std::size_t{0}, std::size_t{1}, text.size() / 3, text.size() / 2, text.size() - 1}) {
      made("truncated-" + std::string(what) + "-" + std::to_string(cut), text.substr(0, cut));
    }
  }
  // Nesting far deeper than any real document; the brackets under "rules" are balanced, so that
  // document ends properly and only its contents are wrong.
  made("deep-arrays", std::string(200000, '['));
  made("deep-objects", [] {
    std::string t;
    for (int i = 0; i < 100000; ++i) t += "{\"a\":";
    return t;
  }());
  made("deep-rules",
       "{\"ruleset_id\":\"7b4f1a2c-0d3e-4f5a-8b6c-9d0e1f2a3b4c\",\"version\":1,"
       "\"rules\":" +
           std::string(50000, '[') + std::string(50000, ']') + "}");
  // Version values the test expects refused: beyond integer or double range, negative, fractional
  // or in exponent form; these documents also lack "rules", and only the refusal and its error
  // text are checked.
  for (const char* number : {"1e400", "18446744073709551616", "-1", "1.5", "1e2",
                             "123456789012345678901234567890123456789"}) {
    made(std::string("number-") + number,
         "{\"ruleset_id\":\"7b4f1a2c-0d3e-4f5a-8b6c-9d0e1f2a3b4c\",\"version\":" +
             std::string(number) + "}");
  }
  // Strings that the input names mark as not UTF-8; the first two sit inside a rule id of an
  // otherwise well-formed ruleset.
  made("utf8-raw",
       "{\"ruleset_id\":\"7b4f1a2c-0d3e-4f5a-8b6c-9d0e1f2a3b4c\",\"version\":1,"
       "\"rules\":[{\"rule_id\":\"r\xff\",\"action\":\"create_export\","
       "\"effect\":\"allow\"}]}");
  made("utf8-surrogate",
       "{\"ruleset_id\":\"7b4f1a2c-0d3e-4f5a-8b6c-9d0e1f2a3b4c\",\"version\":"
       "1,\"rules\":[{\"rule_id\":\"r\\ud800\",\"action\":\"create_export\","
       "\"effect\":\"allow\"}]}");
  made("utf8-overlong", std::string("[\"\xc0\xaf\"]"));
  // The valid package with two bytes replaced; replace throws std::out_of_range if the package
  // lacks the text "AI-generated", so the export must keep writing it.
  std::string package_bad_utf8(valid_package);
  package_bad_utf8.replace(package_bad_utf8.find("AI-generated"), 2, "\xed\xa0");
  made("package-utf8", package_bad_utf8);
  made("empty", "");
  // The length is passed because the constructor from a char pointer stops at the first NUL and
  // would give an empty string.
  made("nul-bytes", std::string("\0\0\0{", 4));
  // Two paths that cannot be read as files, added without writing anything; the test expects an io
  // error for them, not a parse error.
  fs::create_directories(scratch / "a-directory");
  inputs.push_back({"a-directory", scratch / "a-directory"});
  inputs.push_back({"missing", scratch / "missing.json"});
  return inputs;
}

TEST(UntrustedInputTest, MalformedFilesAreRefusedWithTheErrorLine) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const fs::path scratch = tmp / "inputs";
  fs::create_directories(scratch);
  // Every run starts in this directory, and at the end it must still be empty: no command wrote
  // anything relative to where it ran.
  const fs::path cwd = tmp / "cwd";
  fs::create_directories(cwd);

  // A valid ruleset and a valid package, to cut short.
  const std::string ruleset =
      "{\"ruleset_id\":\"7b4f1a2c-0d3e-4f5a-8b6c-9d0e1f2a3b4c\",\"version\":1,\"rules\":["
      "{\"rule_id\":\"allow\",\"action\":\"create_export\",\"effect\":\"allow\"}]}";
  // A ruleset is installed first, so the refused installs below have a policy they must leave
  // alone, checked through policy show at the end.
  write_text(scratch / "valid.json", ruleset);
  ASSERT_EQ(run_cli({"--dir", ws.string(), "policy", "install", "--file",
                     (scratch / "valid.json").string(), "--confirm"})
                .status,
            0);
  const RunResult c = run_cli({"--dir", ws.string(), "case", "create", "--title", "t"});
  ASSERT_EQ(c.status, 0) << c.err;
  const fs::path package = scratch / "valid-package.json";
  // A real export gives the valid package text that malformed_inputs cuts and alters.
  ASSERT_EQ(run_cli({"--dir", ws.string(), "export", "create", "--case",
                     id_after(c.out, "created: "), "--out", package.string(), "--confirm"})
                .status,
            0);
  const std::string package_text = read_text(package);
  // Snapshots taken after setup, compared once every input has been tried.
  const std::string before = read_text(ws / "workspace.json");
  const std::string shown = run_cli({"--dir", ws.string(), "policy", "show"}).out;

  const std::vector<Input> inputs = malformed_inputs(scratch, ruleset, package_text);
  // The generated inputs number 27 (10 cuts, 3 deep, 6 numbers, 3 UTF-8, the bad package, empty,
  // NUL bytes, the directory, the missing path), so more than 300 means at least 274 corpus files
  // were read.
  ASSERT_GT(inputs.size(), 300U);
  // A refusal is status 1, nothing on standard output, and exactly one line on standard error that
  // starts with the command's error text and ends in a newline.
  const auto refused = [](const RunResult& r, const std::string& prefix) {
    return r.status == 1 && r.out.empty() && r.err.starts_with(prefix) &&
           std::count(r.err.begin(), r.err.end(), '\n') == 1 && r.err.ends_with("\n");
  };
  for (const Input& input : inputs) {
    const bool unreadable = input.name == "a-directory" || input.name == "missing";
    // Install gets the passphrase and the empty working directory.
    const RunEnv env{std::string(kPassphrase), {}, cwd};
    const RunResult install = run_cli(
        {"--dir", ws.string(), "policy", "install", "--file", input.path.string(), "--confirm"},
        env);
    EXPECT_TRUE(refused(
        install, unreadable ? "error: io error: " : "error: policy ruleset failed to parse: "))
        << input.name << ": " << install.status << " " << install.err;
    // export verify runs without --dir and without a passphrase, so reading a package needs
    // neither.
    const RunResult verify =
        run_cli({"export", "verify", "--file", input.path.string()}, RunEnv{std::nullopt, {}, cwd});
    EXPECT_TRUE(refused(verify, unreadable ? "error: io error: "
                                           : "error: could not read or write workspace state: "))
        << input.name << ": " << verify.status << " " << verify.err;
  }
  // No input changed the saved state or the installed policy.
  EXPECT_EQ(read_text(ws / "workspace.json"), before);
  EXPECT_EQ(run_cli({"--dir", ws.string(), "policy", "show"}).out, shown);
  EXPECT_TRUE(fs::is_empty(cwd));
}

// A file that is not JSON is refused with what is wrong in it and where, in the same words
// whichever command reads it: a package, a ruleset or the workspace file. Each command keeps its
// own wrapping text.
TEST(UntrustedInputTest, SyntaxFaultsAreNamedWithTheirPlace) {
  TempDir tmp;
  const fs::path ws = copy_workspace(tmp / "ws");
  const fs::path scratch = tmp / "inputs";
  fs::create_directories(scratch);
  const std::string state = read_text(ws / "workspace.json");

  // The input text, and the parser's message that every reader must show after its own wrapping
  // text.
  struct Fault {
    std::string name;
    std::string text;
    std::string message;
  };
  const std::vector<Fault> faults = {
      {"not json", "not json", "expected ident at line 1 column 2"},
      {"nul", "nul", "EOF while parsing a value at line 1 column 4"},
      {"tree", "tree", "expected ident at line 1 column 3"},
      {"x", "x", "expected value at line 1 column 1"},
      {"misspelt literal", "{\"a\": tru}", "expected ident at line 1 column 10"},
      {"trailing comma", "{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"missing comma in an object", "{\n  \"a\": 1\n  \"b\": 2\n}",
       "expected `,` or `}` at line 3 column 3"},
      {"missing comma in a list", "{\"x\": [1 2]}", "expected `,` or `]` at line 1 column 10"},
      {"cut short", "[1,2", "EOF while parsing a list at line 1 column 5"},
  };
  const std::string d = ws.string();
  for (const Fault& fault : faults) {
    SCOPED_TRACE(fault.name);
    const fs::path file = scratch / "input.json";
    write_text(file, fault.text);
    // Verify runs in the temporary directory with no passphrase and no --dir.
    const RunResult verify = run_cli({"export", "verify", "--file", file.string()},
                                     RunEnv{std::nullopt, {}, tmp.path()});
    EXPECT_EQ(verify.status, 1);
    EXPECT_EQ(verify.out, "");
    EXPECT_EQ(verify.err,
              "error: could not read or write workspace state: " + fault.message + "\n");

    const RunResult install =
        run_cli({"--dir", d, "policy", "install", "--file", file.string(), "--confirm"});
    EXPECT_EQ(install.status, 1);
    EXPECT_EQ(install.out, "");
    EXPECT_EQ(install.err, "error: policy ruleset failed to parse: " + fault.message + "\n");
    // The refused install left the state file byte for byte.
    EXPECT_EQ(read_text(ws / "workspace.json"), state);

    // Now the workspace file itself holds the fault, and a read-only list and a changing create
    // both fail with the same message.
    write_text(ws / "workspace.json", fault.text);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--dir", d, "case", "list"},
          std::vector<std::string>{"--dir", d, "case", "create", "--title", "t"}}) {
      const RunResult r = run_cli(args);
      EXPECT_EQ(r.status, 1) << args[2] << " " << args[3];
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "error: could not read or write workspace state: " + fault.message + "\n");
    }
    // The failed create did not rewrite the broken file; the good state is then put back so the
    // next fault starts from a readable workspace.
    EXPECT_EQ(read_text(ws / "workspace.json"), fault.text);
    write_text(ws / "workspace.json", state);
  }
}

}  // namespace
}  // namespace casewardenctl::cli::testing
