// A save never writes what the next load refuses: a workspace.json edited to hold a timestamp
// before the year 0000 still opens, but no command writes it back (it would be written as a
// seconds count that no load accepts), and no package or hash is made from it.

#include <gtest/gtest.h>
#include <algorithm>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "casewarden/test_support.hpp"
#include "e2e_support.hpp"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
using casewarden::test_support::in_quotes;

constexpr std::string_view kBeforeYearZero = "0000-01-01T00:30:00+01:00";
const std::string kStateRefused =
    "error: could not read or write workspace state: the state holds a timestamp before the year "
    "0000 (-0001-12-31T23:30:00Z), which has no RFC 3339 form\n";

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// `text` with the value of the first member named `key` (a JSON string) replaced by `value`.
std::string with_member(std::string text, std::string_view key, std::string_view value) {
  const std::string member = in_quotes(key) + ": \"";
  const std::size_t start = text.find(member);
  if (start == std::string::npos) throw std::runtime_error("no member " + std::string(key));
  const std::size_t from = start + member.size();
  text.replace(from, text.find('"', from) - from, value);
  return text;
}

// The names of the files in the workspace's objects/, sorted.
std::vector<std::string> object_files(const fs::path& ws) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(ws / "objects")) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A workspace with a case, a source, an evidence item with one custody event and a redaction
// marker, and a ruleset that allows exports: every saving command has something to work on.
struct Base {
  TempDir tmp;
  fs::path ws;
  std::string case_id;
  std::string evidence_id;

  Base() : ws(copy_workspace(tmp / "base")) {
    const auto ok = [&](const std::vector<std::string>& args) {
      std::vector<std::string> full{"--dir", ws.string()};
      full.insert(full.end(), args.begin(), args.end());
      const RunResult r = run_cli(full);
      if (r.status != 0) throw std::runtime_error(r.err);
      return r.out;
    };
    case_id = id_after(ok({"case", "create", "--title", "Harbour"}), "case created: ");
    ok({"source", "add", "--case", case_id, "--label", "Dock worker", "--type", "human"});
    write_text(tmp / "item.txt", "evidence bytes\n");
    evidence_id = id_after(ok({"evidence", "import", "--case", case_id, "--file",
                               (tmp / "item.txt").string(), "--type", "document", "--title", "E"}),
                           "evidence imported: ");
    ok({"redaction", "apply", "--case", case_id, "--evidence", evidence_id, "--field", "name",
        "--reason", "personal-data"});
    write_text(tmp / "ruleset.json",
               R"({"ruleset_id": "7b4f1a2c-0d3e-4f5a-8b6c-9d0e1f2a3b4c", "version": 1, "rules": [)"
               R"({"rule_id": "exports", "action": "create_export", "effect": "allow"}]})");
    ok({"policy", "install", "--file", (tmp / "ruleset.json").string(), "--confirm"});
  }
};

TEST(SavedStateTest, NoCommandWritesATimestampThatTheNextLoadRefuses) {
  const Base base;
  const std::string c = base.case_id;
  const std::string e = base.evidence_id;
  struct Row {
    std::string name;
    std::string member;  // whose value the user set to a time before the year 0000
    std::vector<std::string> args;
    std::string out_prefix;  // of the result line printed before the save; "" for none
    std::string err;
  };
  const std::string item = (base.tmp / "item.txt").string();
  const std::string ruleset = (base.tmp / "ruleset.json").string();
  const std::vector<Row> rows = {
      // Every saving command, on a state whose case was edited.
      {"case create",
       "updated_at",
       {"case", "create", "--title", "T"},
       "case created: ",
       kStateRefused},
      // Advancing sets the case's own updated_at: the edit is elsewhere.
      {"case advance",
       "imported_at",
       {"case", "advance", "--case", c, "--to", "active"},
       "case " + c + " -> active\n",
       kStateRefused},
      {"case reclassify",
       "updated_at",
       {"case", "reclassify", "--case", c, "--to", "internal"},
       "case " + c + " sensitivity low -> internal\n",
       kStateRefused},
      {"source add",
       "updated_at",
       {"source", "add", "--case", c, "--label", "Pilot", "--type", "human"},
       "source registered: ",
       kStateRefused},
      {"evidence import",
       "updated_at",
       {"evidence", "import", "--case", c, "--file", item, "--type", "document", "--title", "T"},
       "evidence imported: ",
       kStateRefused},
      {"evidence verify",
       "updated_at",
       {"evidence", "verify", "--case", c, "--evidence", e},
       "",
       kStateRefused},
      {"claim add",
       "updated_at",
       {"claim", "add", "--case", c, "--statement", "S", "--type", "assertion", "--confidence",
        "medium"},
       "claim created: ",
       kStateRefused},
      {"redaction apply",
       "updated_at",
       {"redaction", "apply", "--case", c, "--evidence", e, "--field", "f", "--reason", "secret"},
       "redaction applied to evidence " + e,
       kStateRefused},
      {"policy install",
       "updated_at",
       {"policy", "install", "--file", ruleset, "--confirm"},
       "policy ruleset installed: ",
       kStateRefused},
      // Other records a user can edit.
      {"an evidence item",
       "imported_at",
       {"case", "reclassify", "--case", c, "--to", "low"},
       "case " + c + " sensitivity low -> low\n",
       kStateRefused},
      {"a custody event",
       "occurred_at",
       {"evidence", "verify", "--case", c, "--evidence", e},
       "",
       kStateRefused},
      // A package holds the item's markers: its hash refuses them before anything is written.
      {"a marker in an export",
       "applied_at",
       {"export", "create", "--case", c, "--evidence", e, "--out", "{out}", "--confirm",
        "--preview-confirmed"},
       "policy decision: Allow",
       "error: canonical serialization failed: the record holds a timestamp before the year 0000 "
       "(-0001-12-31T23:30:00Z), which has no RFC 3339 form\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    const fs::path ws = tmp / "ws";
    fs::copy(base.ws, ws, fs::copy_options::recursive);
    const std::string edited =
        with_member(read_text(ws / "workspace.json"), row.member, kBeforeYearZero);
    write_text(ws / "workspace.json", edited);
    const fs::path out = tmp / "package.json";

    std::vector<std::string> args{"--dir", ws.string()};
    for (const std::string& a : row.args) args.push_back(a == "{out}" ? out.string() : a);
    const RunResult r = run_cli(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, row.err);
    if (row.out_prefix.empty()) {
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_TRUE(r.out.starts_with(row.out_prefix)) << r.out;
    }
    EXPECT_TRUE(read_text(ws / "workspace.json") == edited) << "workspace.json changed";
    // A refused save leaves no file behind: no new evidence file, no package.
    EXPECT_EQ(object_files(ws), object_files(base.ws));
    EXPECT_FALSE(fs::exists(out));
    // The edited file still opens for the commands that only read.
    EXPECT_EQ(run_cli({"--dir", ws.string(), "case", "list"}).status, 0);
  }
}

}  // namespace
}  // namespace casewardenctl::cli::testing
