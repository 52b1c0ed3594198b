// export create and export verify, run as a user runs the program.

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "casewarden/contracts/export.hpp"
#include "casewarden/engine/source.hpp"
#include "casewardenctl/cli/output.hpp"
#include "casewardenctl/cli/parse.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/signing_key.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "e2e_session.hpp"
#include "e2e_support.hpp"
#include "keelstone/json/json.hpp"

// Table rows and run environments leave their trailing members at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace casewardenctl::cli::testing {
namespace {

namespace fs = std::filesystem;
namespace cc = casewarden::contracts;

void write_text(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string short_form(const std::string& id) { return id.substr(0, 8) + "\u2026"; }

// A workspace with three cases and their evidence, sources, one redaction and an installed
// ruleset, made once per test program; each test works on a copy.
struct Fixture {
  fs::path ws;
  std::string a;       // confidential: its exports are allowed
  std::string b;       // low: no rule matches
  std::string c;       // high_risk: denied
  std::string e1, e2;  // evidence of a; e2 carries a redaction
  std::string e3;      // evidence of b
  std::string ruleset_id = "7b4f1a2c-0d3e-4f5a-8b6c-9d0e1f2a3b4c";
};

const Fixture& prepared() {
  static TempDir dir;
  static const Fixture fixture = [] {
    Fixture f;
    f.ws = copy_workspace(dir / "ws");
    const auto create_case = [&](const std::string& sensitivity) {
      return id_after(must(run_cli({"--dir", f.ws.string(), "case", "create", "--title", "t",
                                    "--sensitivity", sensitivity}))
                          .out,
                      "created: ");
    };
    f.a = create_case("confidential");
    f.b = create_case("low");
    f.c = create_case("high-risk");
    const fs::path blob = dir / "blob.txt";
    write_text(blob, "evidence bytes");
    const auto import = [&](const std::string& case_id) {
      return id_after(must(run_cli({"--dir", f.ws.string(), "evidence", "import", "--case", case_id,
                                    "--file", blob.string(), "--type", "document", "--title", "t"}))
                          .out,
                      "evidence imported: ");
    };
    f.e1 = import(f.a);
    f.e2 = import(f.a);
    f.e3 = import(f.b);
    must(run_cli({"--dir", f.ws.string(), "redaction", "apply", "--case", f.a, "--evidence", f.e2,
                  "--field", "body", "--reason", "secret"},
                 RunEnv{std::nullopt}));
    // Sources straight into the state: labels in registration order, a revoked one and a
    // repeated label among them.
    {
      auto opened = store::load_workspace_for_update(f.ws);
      if (!opened) throw std::runtime_error(opened.error().message());
      const auto now = keelstone::contracts::Timestamp::now();
      const auto add = [&](const std::string& case_id, const std::string& label, bool revoked) {
        cc::Source s = casewarden::engine::register_source(
            cc::CaseId::parse(case_id).value(), cc::SourceLabel::try_from(label).value(),
            cc::SourceType::kHuman, std::nullopt, cc::ReliabilityRating::kUnknown,
            cc::RiskLevel::kLow, now);
        if (revoked) s.revoked_at = now;
        opened->state.sources.push_back(std::move(s));
      };
      add(f.a, "alpha", false);
      add(f.b, "beta", false);
      add(f.a, "gamma", true);
      add(f.a, "alpha", false);
      if (auto saved = store::save_workspace(*opened); !saved) {
        throw std::runtime_error(saved.error().message());
      }
    }
    write_text(dir / "rules.json",
               "{\"ruleset_id\":\"" + f.ruleset_id +
                   "\",\"version\":3,\"rules\":["
                   R"({"rule_id":"allow-conf","rule_name":"Confidential exports",)"
                   R"("action":"create_export","min_sensitivity":"confidential",)"
                   R"("max_sensitivity":"confidential","effect":"allow"},)"
                   R"({"rule_id":"deny-high","action":"create_export",)"
                   R"("min_sensitivity":"high_risk","actor_type":"user","effect":"deny"}]})");
    must(run_cli({"--dir", f.ws.string(), "policy", "install", "--file",
                  (dir / "rules.json").string(), "--confirm"}));
    return f;
  }();
  return fixture;
}

// A copy of the prepared workspace at `to`, with the fixture's ids.
Fixture copy_prepared(const fs::path& to) {
  Fixture f = prepared();
  fs::copy(f.ws, to, fs::copy_options::recursive);
  f.ws = to;
  return f;
}

std::string allow_line(const Fixture& f) {
  return "policy decision: Allow (ruleset " + f.ruleset_id +
         " v3) — matched rule \"allow-conf\" "
         "(Confidential exports) in ruleset " +
         f.ruleset_id + " v3\n";
}

std::vector<std::string> create_args(const Fixture& f, const std::string& case_id,
                                     const std::vector<std::string>& evidence,
                                     const std::string& out, bool preview_confirmed = false) {
  std::vector<std::string> args{"--dir", f.ws.string(), "export", "create",   "--case",
                                case_id, "--out",       out,      "--confirm"};
  for (const std::string& e : evidence) {
    args.push_back("--evidence");
    args.push_back(e);
  }
  if (preview_confirmed) args.push_back("--preview-confirmed");
  return args;
}

TEST(ExportCreateTest, WritesThePackageRecordsCustodyAndVerifies) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  struct Row {
    std::string name;
    std::vector<std::string> evidence;
    bool preview_confirmed;
    std::map<std::string, std::size_t> markers;  // the redaction map: id -> number of markers
  };
  const std::vector<Row> rows = {
      {"no evidence", {}, false, {}},
      {"one item", {f.e1}, false, {{f.e1, 0}}},
      {"repeated item", {f.e1, f.e1}, false, {{f.e1, 0}}},
      {"redacted item, confirmed", {f.e2, f.e1}, true, {{f.e1, 0}, {f.e2, 1}}},
      {"repeats of two items, interleaved",
       {f.e1, f.e2, f.e1, f.e1, f.e2},
       true,
       {{f.e1, 0}, {f.e2, 1}}},
  };
  const std::vector<std::string> labels = {"alpha", "gamma", "alpha"};
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const store::PersistedState before = state_of(f.ws);
    // --out relative to the working directory, and shown as typed.
    const std::string out = "pkg-" + std::to_string(n++) + ".json";
    const RunResult r = run_cli(create_args(f, f.a, row.evidence, out, row.preview_confirmed),
                                RunEnv{std::string(kPassphrase), {}, tmp.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const store::PersistedState after = state_of(f.ws);
    ASSERT_EQ(after.exports.size(), before.exports.size() + 1);
    const cc::ExportManifest& m = after.exports.back();
    EXPECT_EQ(r.out, allow_line(f) + "export written to " + out +
                         " manifest_hash=" + m.manifest_hash.to_string() + "\n");
    // The package is the kept manifest, in the indented layout without a final newline.
    EXPECT_EQ(read_text(tmp / out), keelstone::json::to_json(m, keelstone::json::Style::kPretty));
    EXPECT_EQ(m.case_id.to_string(), f.a);
    std::vector<std::string> ids;
    for (const auto& id : m.evidence_ids) ids.push_back(id.to_string());
    EXPECT_EQ(ids, row.evidence);
    std::vector<std::string> got_labels;
    for (const auto& l : m.sources) got_labels.push_back(l.as_str());
    EXPECT_EQ(got_labels, labels);
    std::map<std::string, std::size_t> markers;
    for (const auto& [id, list] : m.redaction_manifest) markers[id.to_string()] = list.size();
    EXPECT_EQ(markers, row.markers);
    EXPECT_EQ(m.authorizing_decision.decision, keelstone::policy::Decision::kAllow);
    // One chained "evidence.exported" event per listed id, repeats included.
    const auto key = store::unlock_signing_key(after, kPassphrase).value();
    std::map<std::string, std::size_t> listed;
    for (const std::string& id : row.evidence) ++listed[id];
    for (const auto& [id_text, count] : listed) {
      const cc::EvidenceId id = cc::EvidenceId::parse(id_text).value();
      const auto& old_log = before.custody_logs.at(id);
      const auto& log = after.custody_logs.at(id);
      ASSERT_EQ(log.size(), old_log.size() + count);
      for (std::size_t i = old_log.size(); i < log.size(); ++i) {
        const auto& event = log.events()[i].event;
        EXPECT_EQ(event.action, "evidence.exported");
        EXPECT_EQ(event.actor.actor_id, short_form(after.owner_identity_id.to_string()));
      }
      EXPECT_TRUE(log.verify(id, key.verifying_key()));
    }
    for (const auto& [id, log] : after.custody_logs) {
      if (!listed.contains(id.to_string())) {
        EXPECT_EQ(log.size(), before.custody_logs.at(id).size());
      }
    }
    // The package verifies, printing the same hash.
    const RunResult v =
        run_cli({"export", "verify", "--file", (tmp / out).string()}, RunEnv{std::nullopt});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "export " + m.id.to_string() +
                         " verifies: manifest_hash=" + m.manifest_hash.to_string() + "\n");
  }
}

// Every refusal of export create, in the order the checks are made: what is printed before the
// error, and that neither a package nor any change of the workspace is left behind.
TEST(ExportCreateTest, RefusalsInTheirOrderLeaveNothingBehind) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path empty = tmp / "empty";
  fs::create_directories(empty);
  const std::string w = f.ws.string();
  const std::string pkg = (tmp / "pkg.json").string();
  const std::string unknown = "99999999-9999-4999-8999-999999999999";
  fs::create_symlink(f.ws / "workspace.json", tmp / "link.json");
  const std::string over = "error: refusing to write the export over the workspace's own file ";
  const auto foreign = [&](const std::string& e, const std::string& c) {
    return "error: evidence " + e + " is not part of case " + c + "\n";
  };
  const std::string typo = "typo";

  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> passphrase;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"no --confirm before anything",
       {"--dir", empty.string(), "export", "create", "--case", f.a, "--out", pkg},
       std::nullopt,
       "",
       "error: creating an export requires --confirm\n"},
      {"unknown case", create_args(f, unknown, {f.e1}, pkg), std::string(kPassphrase), "",
       "error: no case " + unknown + "\n"},
      // Evidence of another case, or of none, is refused before the gate, in command-line order.
      {"evidence of another case", create_args(f, f.a, {f.e1, f.e3}, pkg), std::string(kPassphrase),
       "", foreign(f.e3, f.a)},
      {"evidence of no item", create_args(f, f.a, {f.e1, unknown, f.e3}, pkg),
       std::string(kPassphrase), "", foreign(unknown, f.a)},
      {"own evidence of the other case", create_args(f, f.b, {f.e3, f.e1}, pkg),
       std::string(kPassphrase), "", foreign(f.e1, f.b)},
      {"evidence before --out", create_args(f, f.a, {f.e3}, w + "/workspace.json"),
       std::string(kPassphrase), "", foreign(f.e3, f.a)},
      // --out over the workspace's own files, after resolving links and "..", before the gate
      // (a passphrase that does not verify the ruleset is not reached).
      {"workspace file", create_args(f, f.a, {f.e1}, w + "/workspace.json"), typo, "",
       over + w + "/workspace.json\n"},
      {"through ..", create_args(f, f.a, {f.e1}, w + "/objects/../workspace.json"), typo, "",
       over + w + "/objects/../workspace.json\n"},
      {"through a link", create_args(f, f.a, {}, (tmp / "link.json").string()), typo, "",
       over + (tmp / "link.json").string() + "\n"},
      {"lock file", create_args(f, f.a, {}, w + "/./workspace.lock"), typo, "",
       over + w + "/./workspace.lock\n"},
      {"inside objects", create_args(f, f.a, {}, w + "/objects/new.json"), typo, "",
       over + w + "/objects/new.json\n"},
      {"objects itself", create_args(f, f.a, {}, w + "/objects"), typo, "",
       over + w + "/objects\n"},
      // The gate: a ruleset that does not verify prints nothing.
      {"unverifiable ruleset", create_args(f, f.a, {f.e1}, pkg), typo, "",
       "error: installed policy ruleset failed signature verification — refusing to evaluate "
       "against an unverifiable ruleset\n"},
      // Decisions other than allow print their line, then the refusal.
      {"no rule matches", create_args(f, f.b, {f.e3}, pkg), std::string(kPassphrase),
       "policy decision: NotApplicable (ruleset " + f.ruleset_id + " v3) — no rule in ruleset " +
           f.ruleset_id + " v3 matched action export.create at sensitivity low\n",
       "error: export for case CaseId(" + short_form(f.b) +
           ") requires an explicit Allow policy decision because its sensitivity (low) requires "
           "source protection\n"},
      {"denied", create_args(f, f.c, {}, pkg), std::string(kPassphrase),
       "policy decision: Deny (ruleset " + f.ruleset_id +
           " v3) — matched rule \"deny-high\" "
           "(unnamed) in ruleset " +
           f.ruleset_id + " v3\n",
       "error: export for case CaseId(" + short_form(f.c) +
           ") requires an explicit Allow policy decision because its sensitivity (high_risk) "
           "requires source protection\n"},
      {"redaction not confirmed", create_args(f, f.a, {f.e1, f.e2}, pkg), std::string(kPassphrase),
       allow_line(f),
       "error: export for case CaseId(" + short_form(f.a) +
           ") includes redactions that have not been previewed and confirmed\n"},
      // --out is looked up once, before the gate: a missing directory is refused there too.
      {"missing directory", create_args(f, f.a, {f.e1}, (tmp / "no" / "pkg.json").string()),
       std::string(kPassphrase), "", "error: io error: No such file or directory\n"},
      // A directory could never take the package: refused before the gate, as the own files.
      {"a directory", create_args(f, f.a, {f.e1}, empty.string()), typo, "",
       "error: io error: Is a directory\n"},
  };
  const std::string before = read_text(f.ws / "workspace.json");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const RunResult r = run_cli(row.args, RunEnv{row.passphrase});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(read_text(f.ws / "workspace.json"), before);
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_FALSE(fs::exists(f.ws / "objects" / "new.json"));
    EXPECT_TRUE(fs::is_symlink(tmp / "link.json"));
  }
  EXPECT_TRUE(fs::is_empty(empty));
}

// A signing key that does not unlock is found before anything is written: no package without
// its manifest in the workspace and its custody events.
TEST(ExportCreateTest, ASigningKeyThatDoesNotUnlockLeavesNoPackage) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  {
    auto opened = store::load_workspace_for_update(f.ws);
    ASSERT_TRUE(opened) << opened.error();
    auto& sealed = opened->state.signing_key_sealed;
    // Damage one byte of the sealed key's ciphertext.
    ASSERT_FALSE(sealed.ciphertext.empty());
    sealed.ciphertext[0] ^= 0x01;
    ASSERT_TRUE(store::save_workspace(*opened));
  }
  const std::string before = read_text(f.ws / "workspace.json");
  const fs::path pkg = tmp / "pkg.json";
  const RunResult r = run_cli(create_args(f, f.a, {f.e1}, pkg.string()));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, allow_line(f));
  EXPECT_EQ(r.err,
            "error: could not unlock the workspace signing key — wrong passphrase, or a "
            "pre-key-separation workspace this build cannot read\n");
  EXPECT_FALSE(fs::exists(pkg));
  EXPECT_EQ(read_text(f.ws / "workspace.json"), before);
}

// The package is written as every whole file is: a new one gets 0666 less the umask, a replaced
// one keeps its bits, and no temporary file stays behind.
TEST(ExportCreateTest, PackagePermissionsFollowTheUmaskOrTheReplacedFile) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path out_dir = tmp / "out";
  fs::create_directories(out_dir);
  const fs::path kept = out_dir / "kept.json";
  write_text(kept, "old content");
  ::chmod(kept.c_str(), 0604);
  struct Row {
    fs::path out;
    mode_t umask;
    mode_t want;
  };
  const std::vector<Row> rows = {
      {out_dir / "new-022.json", 022, 0644},
      {out_dir / "new-077.json", 077, 0600},
      {out_dir / "new-002.json", 002, 0664},
      {kept, 077, 0604},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out.string());
    const mode_t previous = ::umask(row.umask);  // inherited by the program
    const RunResult r = run_cli(create_args(f, f.a, {f.e1}, row.out.string()));
    ::umask(previous);
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(::stat(row.out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.want);
    EXPECT_EQ(read_text(row.out).substr(0, 1), "{");
  }
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(out_dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos);
    ++files;
  }
  EXPECT_EQ(files, rows.size());
}

std::string result_line(const std::string& out, const cc::ExportManifest& m) {
  return "export written to " + out + " manifest_hash=" + m.manifest_hash.to_string() + "\n";
}

// A save that fails after the result line (no room for the state file, room for the package)
// leaves no package: neither a new one nor a change to the file --out named, and no temporary
// file beside it.
TEST(ExportCreateTest, FailedSaveLeavesNoPackage) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path out_dir = tmp / "out";
  fs::create_directories(out_dir);
  write_text(out_dir / "old.json", "old content");
  const std::string before = read_text(f.ws / "workspace.json");
  ASSERT_GT(before.size(), 8192U);
  for (const fs::path& out : {out_dir / "new.json", out_dir / "old.json"}) {
    SCOPED_TRACE(out.string());
    const std::vector<std::string> args = create_args(f, f.a, {f.e1}, out.string());
    // Room for the package (under 4 KiB), not for the state file.
    const std::string printed =
        run_without_room(f.ws, std::vector<std::string>(args.begin() + 2, args.end()), 4096);
    const std::string hash = printed.substr(printed.find("manifest_hash=") + 14, 71);
    EXPECT_EQ(printed, allow_line(f) + "export written to " + out.string() +
                           " manifest_hash=" + hash + "\nerror: io error: File too large\n");
    EXPECT_EQ(read_text(f.ws / "workspace.json"), before);
    EXPECT_EQ(names_in(out_dir), std::set<std::string>{"old.json"});
    EXPECT_EQ(read_text(out_dir / "old.json"), "old content");
  }
}

// A file at --out that the user may not write, or a workspace file they made read-only, is
// refused before any work (no decision line, no package, no change), as a write in place would
// refuse it. Run as an unprivileged user, for whom permissions bind even when the tests run as
// root; the last row shows that user can export where it may write.
TEST(ExportCreateTest, ProtectedFilesAreRefusedBeforeAnyWork) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path out_dir = tmp / "out";
  fs::create_directories(out_dir);
  write_text(out_dir / "protected.json", "protected content");
  fs::create_symlink("protected.json", out_dir / "link.json");
  hand_to_unprivileged(tmp.path());
  ::chmod((out_dir / "protected.json").c_str(), 0444);
  const fs::path state = f.ws / "workspace.json";
  const std::string denied = "error: io error: Permission denied\n";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    mode_t state_mode;
    int status;
    std::string err;
  };
  const std::string fresh = (out_dir / "fresh.json").string();
  const std::vector<Row> rows = {
      {"read-only --out", create_args(f, f.a, {f.e1}, (out_dir / "protected.json").string()), 0644,
       1, denied},
      {"--out a link to a read-only file",
       create_args(f, f.a, {f.e1}, (out_dir / "link.json").string()), 0644, 1, denied},
      {"read-only workspace file", create_args(f, f.a, {f.e1}, fresh), 0444, 1, denied},
      {"read-only workspace file, another saving command",
       {"--dir", f.ws.string(), "case", "create", "--title", "T"},
       0444,
       1,
       denied},
      {"both writable", create_args(f, f.a, {f.e1}, fresh), 0644, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ::chmod(state.c_str(), row.state_mode);
    const std::string before = read_text(state);
    RunEnv env;
    env.unprivileged = true;
    const RunResult r = run_cli(row.args, env);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.err, row.err);
    struct stat st {};
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, row.state_mode);
    EXPECT_EQ(read_text(out_dir / "protected.json"), "protected content");
    if (row.status != 0) {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(read_text(state), before);
      EXPECT_EQ(names_in(out_dir), (std::set<std::string>{"link.json", "protected.json"}));
      EXPECT_EQ(names_in(f.ws),
                (std::set<std::string>{"objects", "workspace.json", "workspace.lock"}));
    } else {
      const cc::ExportManifest m = state_of(f.ws).exports.back();
      EXPECT_EQ(r.out, allow_line(f) + result_line(fresh, m));
      EXPECT_EQ(read_text(fresh), keelstone::json::to_json(m, keelstone::json::Style::kPretty));
    }
  }
}

// A second path to the workspace's own files is refused as the first one is, before any work:
// a hard link to an evidence file, and, through a bind mount of the workspace directory, the
// state file, the lock file, an evidence file and a new name in objects/.
TEST(ExportCreateTest, SecondPathsToTheWorkspaceFilesAreRefused) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path blob = f.ws / "objects" / (f.e1 + ".bin");
  const fs::path hard = tmp / "hard.json";
  fs::create_hard_link(blob, hard);
  const fs::path alias = tmp / "alias";
  fs::create_directories(alias);
  struct Row {
    std::string name;
    fs::path out;
    bool needs_mount;
  };
  const std::vector<Row> rows = {
      {"hard link to an evidence file", hard, false},
      {"state file through a bind mount", alias / "workspace.json", true},
      {"lock file through a bind mount", alias / "workspace.lock", true},
      {"evidence file through a bind mount", alias / "objects" / (f.e1 + ".bin"), true},
      {"new name in objects/ through a bind mount", alias / "objects" / "new.json", true},
  };
  const bool mounts = can_bind_mount();
  const std::string state_before = read_text(f.ws / "workspace.json");
  const std::string blob_before = read_text(blob);
  const std::set<std::string> objects_before = names_in(f.ws / "objects");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_mount && !mounts) continue;
    RunEnv env;
    if (row.needs_mount) env.bind_mounts = {{f.ws, alias}};
    const RunResult r = run_cli(create_args(f, f.a, {f.e1}, row.out.string()), env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: refusing to write the export over the workspace's own file " +
                         row.out.string() + "\n");
    EXPECT_EQ(read_text(f.ws / "workspace.json"), state_before);
    EXPECT_EQ(read_text(blob), blob_before);
    EXPECT_EQ(names_in(f.ws / "objects"), objects_before);
  }
  EXPECT_TRUE(fs::is_empty(alias));
}

// What the move of the package after the save would refuse is refused before anything is done:
// another user's file in a sticky directory (which this user may write but not replace), and a
// file that is a mount point.
TEST(ExportCreateTest, TargetsARenameCannotReplaceAreRefusedBeforeAnyWork) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path sticky = tmp / "sticky";
  fs::create_directories(sticky);
  const fs::path others = sticky / "pkg.json";
  write_text(others, "root's content");
  ::chmod(others.c_str(), 0666);
  const fs::path mounted = tmp / "mounted.json";
  write_text(mounted, "underneath");
  write_text(tmp / "over.json", "mounted over");
  struct Row {
    std::string name;
    fs::path out;
    RunEnv env;
    std::string err;
    bool runs;
  };
  RunEnv unprivileged;
  unprivileged.unprivileged = true;
  RunEnv mounting;
  mounting.bind_mounts = {{tmp / "over.json", mounted}};
  const std::vector<Row> rows = {
      {"another user's file in a sticky directory", others, unprivileged,
       "error: io error: Operation not permitted\n", ::geteuid() == 0},
      {"a mount point", mounted, mounting, "error: io error: Device or resource busy\n",
       can_bind_mount()},
  };
  // Only an unprivileged user is held to the sticky rule.
  hand_to_unprivileged(f.ws);
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(sticky.c_str(), 01777);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (!row.runs) continue;
    const std::string before = read_text(f.ws / "workspace.json");
    const RunResult r = run_cli(create_args(f, f.a, {f.e1}, row.out.string()), row.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, row.err);
    EXPECT_EQ(read_text(f.ws / "workspace.json"), before);
  }
  EXPECT_EQ(read_text(others), "root's content");
  EXPECT_EQ(names_in(sticky), std::set<std::string>{"pkg.json"});
  EXPECT_EQ(read_text(mounted), "underneath");
  EXPECT_EQ(read_text(tmp / "over.json"), "mounted over");
}

// Output that is kept in memory.
class Captured : public Output {
 public:
  store::CliResult<void> write(std::string_view text) override {
    text_ += text;
    return {};
  }
  [[nodiscard]] const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// Fails what runs after the save: the move of the package into place, the flush of the
// workspace directory (with an error or by throwing, as an allocation that fails would).
class FailingAfterTheSave : public store::FileSystem {
 public:
  enum class Fault { kPackageMove, kStateDirectoryFlush, kThrowAfterStateRename };
  explicit FailingAfterTheSave(Fault fault) : fault_(fault) {}

  store::FsStatus rename(int dir, const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kPackageMove && to != "workspace.json") {
      return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    auto renamed = FileSystem::rename(dir, from, to);
    state_renamed_ = renamed && to == "workspace.json";
    return renamed;
  }
  // Only the flush that follows the rename of the state file fails.
  store::FsStatus sync_directory(int dir) override {
    if (std::exchange(state_renamed_, false)) {
      if (fault_ == Fault::kStateDirectoryFlush) {
        return std::unexpected(std::make_error_code(std::errc::io_error));
      }
      if (fault_ == Fault::kThrowAfterStateRename) throw std::bad_alloc();
    }
    return FileSystem::sync_directory(dir);
  }

 private:
  Fault fault_;
  bool state_renamed_ = false;
};

// The rename of workspace.json is the commit point: whatever fails after it, the change stays
// saved, nothing that the saved state names is removed (the package is kept where it was staged,
// an imported evidence file where it was placed), and the error line says what was saved and
// where the package is. Run in-process, where the faults can be injected.
TEST(CommitPointTest, AFailureAfterTheSaveKeepsEverythingAndSaysWhatWasSaved) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  ::setenv("CASEWARDEN_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
  const fs::path out_dir = tmp / "out";
  fs::create_directories(out_dir);
  const fs::path pkg = out_dir / "pkg.json";
  const fs::path evidence = tmp / "evidence.txt";
  write_text(evidence, "imported after all");
  using Fault = FailingAfterTheSave::Fault;
  struct Row {
    std::string name;
    bool exporting;  // otherwise an evidence import
    Fault fault;
    std::string note;  // the error line's note; PKG stands for the kept package's path
  };
  const std::vector<Row> rows = {
      {"export, the move of the package fails", true, Fault::kPackageMove,
       "(the export is recorded; its package is at PKG)"},
      {"export, the flush after the rename fails", true, Fault::kStateDirectoryFlush,
       "(the change is in place but could not be flushed to stable storage; its package is at "
       "PKG)"},
      {"export, an allocation fails after the rename", true, Fault::kThrowAfterStateRename,
       "(the change is saved; its package is at PKG)"},
      {"import, the flush after the rename fails", false, Fault::kStateDirectoryFlush,
       "(the change is in place but could not be flushed to stable storage)"},
      {"import, an allocation fails after the rename", false, Fault::kThrowAfterStateRename,
       "(the change is saved)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const store::PersistedState before = state_of(f.ws);
    const std::vector<std::string> args =
        row.exporting ? create_args(f, f.a, {f.e1}, pkg.string())
                      : std::vector<std::string>{
                            "--dir",  f.ws.string(),     "evidence", "import",   "--case",  f.a,
                            "--file", evidence.string(), "--type",   "document", "--title", "t"};
    auto parsed = parse_command_line(args);
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    Captured out;
    FailingAfterTheSave failing(row.fault);
    const auto result = run_command(std::get<Cli>(parsed), out, failing);
    ASSERT_FALSE(result);
    const std::string message = result.error().message();
    const store::PersistedState after = state_of(f.ws);
    if (row.exporting) {
      ASSERT_EQ(after.exports.size(), before.exports.size() + 1);
      EXPECT_EQ(out.text(), allow_line(f) + result_line(pkg.string(), after.exports.back()));
      EXPECT_FALSE(fs::exists(pkg));
      const std::set<std::string> staged = names_in(out_dir);
      ASSERT_EQ(staged.size(), 1U);
      const fs::path kept = out_dir / *staged.begin();
      EXPECT_TRUE(kept.filename().string().starts_with(".pkg.json.tmp-"));
      EXPECT_EQ(read_text(kept),
                keelstone::json::to_json(after.exports.back(), keelstone::json::Style::kPretty));
      std::string note = row.note;
      note.replace(note.find("PKG"), 3, kept.string());
      EXPECT_TRUE(message.ends_with(" " + note)) << message;
      fs::remove(kept);
    } else {
      ASSERT_EQ(after.evidence.size(), before.evidence.size() + 1);
      const std::string id = after.evidence.back().id.to_string();
      EXPECT_EQ(read_text(f.ws / "objects" / (id + ".bin")), "imported after all");
      EXPECT_TRUE(message.ends_with(" " + row.note)) << message;
      const RunResult verified =
          run_cli({"--dir", f.ws.string(), "evidence", "verify", "--case", f.a, "--evidence", id});
      EXPECT_EQ(verified.status, 0) << verified.err;
    }
    EXPECT_TRUE(message.starts_with("io error: ")) << message;
  }
}

// Opens a FIFO as the real file system does, then waits until its only reader has come and gone:
// the package is then written to a FIFO that nobody reads, whatever the scheduler does.
class ReaderGoneBeforeTheWrite : public store::FileSystem {
 public:
  explicit ReaderGoneBeforeTheWrite(std::thread& reader) : reader_(reader) {}
  store::FsResult<int> open_truncated(int file) override {
    auto opened = FileSystem::open_truncated(file);
    reader_.join();
    return opened;
  }

 private:
  std::thread& reader_;
};

// A FIFO whose reader closed before the package was written: the export is recorded, and the
// error line says so and that the package was not written.
TEST(CommitPointTest, AFifoWhoseReaderHasGoneSaysTheExportIsRecorded) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  ::setenv("CASEWARDEN_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
  const fs::path fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::size_t exports_before = state_of(f.ws).exports.size();
  auto parsed = parse_command_line(create_args(f, f.a, {f.e1}, fifo.string()));
  ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
  // As the program does: a write to a pipe nobody reads is then an EPIPE error, not a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread reader([&] { ::close(::open(fifo.c_str(), O_RDONLY)); });
  ReaderGoneBeforeTheWrite gone(reader);
  Captured out;
  const auto result = run_command(std::get<Cli>(parsed), out, gone);
  if (reader.joinable()) reader.join();
  const store::PersistedState after = state_of(f.ws);
  ASSERT_EQ(after.exports.size(), exports_before + 1);
  EXPECT_EQ(out.text(), allow_line(f) + result_line(fifo.string(), after.exports.back()));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(),
            "io error: Broken pipe (the export is recorded; its package could not be written to " +
                fifo.string() + ")");
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"pipe", "ws"}));
}

// The descriptors of this process that are open on `file`.
std::size_t descriptors_on(const struct stat& file) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) == 0 && store::same_file(st, file)) ++n;
  }
  return n;
}

// Flushes as the real file system does, noting what the file `watched` held each time a
// descriptor open on it (by device and inode) was flushed; that flush fails when told to.
class WatchingTheFlushOfAFile : public store::FileSystem {
 public:
  WatchingTheFlushOfAFile(fs::path watched, bool fails)
      : watched_(std::move(watched)), fails_(fails) {
    if (::stat(watched_.c_str(), &status_) != 0) throw std::runtime_error("stat failed");
  }
  store::FsStatus sync(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && store::same_file(st, status_)) {
      held_at_flush_.push_back(read_text(watched_));
      if (fails_) return std::unexpected(std::make_error_code(std::errc::io_error));
    }
    return FileSystem::sync(fd);
  }
  [[nodiscard]] const std::vector<std::string>& held_at_flush() const { return held_at_flush_; }

 private:
  fs::path watched_;
  bool fails_;
  struct stat status_ {};
  std::vector<std::string> held_at_flush_;
};

// --out naming a descriptor open on a regular file (a shell's "3>> file"): the package written
// into it is flushed to stable storage, once it is all there, before the command succeeds; a
// flush that fails comes after the save, so the error line says that the export is recorded and
// where its package was written. Either way the duplicate the program wrote through is closed.
TEST(CommitPointTest, ADescriptorOnARegularFileIsFlushedOnceThePackageIsInIt) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  ::setenv("CASEWARDEN_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
  const fs::path log = tmp / "log";
  struct Row {
    std::string name;
    bool flush_fails;
  };
  const std::vector<Row> rows = {
      {"the flush succeeds", false},
      {"the flush fails", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text(log, "earlier\n");
    const int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat log_status {};
    ASSERT_EQ(::fstat(fd, &log_status), 0);
    const std::string out = "/dev/fd/" + std::to_string(fd);
    const std::size_t exports_before = state_of(f.ws).exports.size();
    auto parsed = parse_command_line(create_args(f, f.a, {f.e1}, out));
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    Captured captured;
    WatchingTheFlushOfAFile watching(log, row.flush_fails);
    const auto result = run_command(std::get<Cli>(parsed), captured, watching);
    EXPECT_EQ(descriptors_on(log_status), 1U);  // the test's own
    ::close(fd);

    const store::PersistedState after = state_of(f.ws);
    ASSERT_EQ(after.exports.size(), exports_before + 1);
    const std::string package =
        keelstone::json::to_json(after.exports.back(), keelstone::json::Style::kPretty);
    EXPECT_EQ(captured.text(), allow_line(f) + result_line(out, after.exports.back()));
    EXPECT_EQ(read_text(log), "earlier\n" + package);
    EXPECT_EQ(watching.held_at_flush(), std::vector<std::string>{"earlier\n" + package});
    if (row.flush_fails) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                "io error: Input/output error (the export is recorded; its package was written "
                "to " +
                    out + " but could not be flushed to stable storage)");
    } else {
      EXPECT_TRUE(result) << result.error().message();
    }
  }
}

// Fails every flush of a file after the rename of the state file: only a file that holds data
// for later (a regular file) is flushed there, so none may be asked for.
class FailingEveryFlushAfterTheSave : public store::FileSystem {
 public:
  store::FsStatus rename(int dir, const std::string& from, const std::string& to) override {
    auto renamed = FileSystem::rename(dir, from, to);
    if (renamed && to == "workspace.json") saved_ = true;
    return renamed;
  }
  store::FsStatus sync(int fd) override {
    if (!saved_) return FileSystem::sync(fd);
    ++flushes_after_save_;
    return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  [[nodiscard]] bool saved() const { return saved_; }
  [[nodiscard]] int flushes_after_save() const { return flushes_after_save_; }

 private:
  bool saved_ = false;
  int flushes_after_save_ = 0;
};

// A pipe, a FIFO or a device holds nothing to flush: the package written into it is all there
// is to do, and the export succeeds without a flush of it.
TEST(CommitPointTest, APipeOrADeviceIsNotFlushed) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  ::setenv("CASEWARDEN_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
  const fs::path fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  enum class Target { kPipeDescriptor, kFifo, kNull };
  struct Row {
    std::string name;
    Target target;
  };
  const std::vector<Row> rows = {
      {"the write end of a pipe, as a descriptor", Target::kPipeDescriptor},
      {"a FIFO", Target::kFifo},
      {"/dev/null", Target::kNull},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string out = "/dev/null";
    int write_end = -1;
    std::future<std::string> read;
    if (row.target == Target::kPipeDescriptor) {
      int ends[2];
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      write_end = ends[1];
      out = "/dev/fd/" + std::to_string(write_end);
      read = std::async(std::launch::async, [read_end = ends[0]] {
        std::string got;
        char buffer[4096];
        for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) {
          got.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(read_end);
        return got;
      });
    } else if (row.target == Target::kFifo) {
      out = fifo.string();
      read = std::async(std::launch::async, [&] { return read_text(fifo); });
    }
    const std::size_t exports_before = state_of(f.ws).exports.size();
    auto parsed = parse_command_line(create_args(f, f.a, {f.e1}, out));
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    Captured captured;
    FailingEveryFlushAfterTheSave failing;
    const auto result = run_command(std::get<Cli>(parsed), captured, failing);
    // The readers see the end once nothing else holds the write end open.
    if (write_end >= 0) ::close(write_end);
    if (row.target == Target::kFifo) {
      const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (release >= 0) ::close(release);
    }
    EXPECT_TRUE(result) << result.error().message();
    EXPECT_TRUE(failing.saved());
    EXPECT_EQ(failing.flushes_after_save(), 0);
    const store::PersistedState after = state_of(f.ws);
    ASSERT_EQ(after.exports.size(), exports_before + 1);
    EXPECT_EQ(captured.text(), allow_line(f) + result_line(out, after.exports.back()));
    if (read.valid()) {
      EXPECT_EQ(read.get(),
                keelstone::json::to_json(after.exports.back(), keelstone::json::Style::kPretty));
    }
  }
}

// Replaces the FIFO `name` by another file just before the lookup opens it, after its entry
// was read: the race a second user of the directory could win.
class SwappingTheEntryBeforeItsOpen : public store::FileSystem {
 public:
  SwappingTheEntryBeforeItsOpen(std::string name, std::function<void(int dir)> swap)
      : name_(std::move(name)), swap_(std::move(swap)) {}
  store::FsResult<int> open_path(int dir, const std::string& name) override {
    if (name == name_ && swap_) std::exchange(swap_, nullptr)(dir);
    return FileSystem::open_path(dir, name);
  }
  [[nodiscard]] bool swapped() const { return !swap_; }

 private:
  std::string name_;
  std::function<void(int dir)> swap_;
};

// A FIFO at --out that is replaced between the reading of its entry and its open (by a hard link
// to an evidence file, or by another FIFO) is refused before anything is recorded: what was
// opened is not what was checked, and nothing is written into it.
TEST(CommitPointTest, AFifoSwappedBeforeItsOpenIsRefused) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  ::setenv("CASEWARDEN_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
  const fs::path blob = f.ws / "objects" / (f.e1 + ".bin");
  int reader = -1;
  struct Row {
    std::string name;
    std::function<void(int dir)> swap;
  };
  const std::vector<Row> rows = {
      {"a hard link to an evidence file",
       [&](int dir) {
         ASSERT_EQ(::unlinkat(dir, "pipe", 0), 0);
         ASSERT_EQ(::linkat(AT_FDCWD, blob.c_str(), dir, "pipe", 0), 0);
       }},
      // The first FIFO is kept under another name, so that the new one cannot take its inode
      // number; the new one has a reader, so that a write into it would not wait.
      {"another FIFO",
       [&](int dir) {
         ASSERT_EQ(::renameat(dir, "pipe", dir, "pipe.old"), 0);
         ASSERT_EQ(::mkfifoat(dir, "pipe", 0600), 0);
         reader = ::openat(dir, "pipe", O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
  };
  const std::string blob_before = read_text(blob);
  const std::set<std::string> objects_before = names_in(f.ws / "objects");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path fifo = tmp / "pipe";
    fs::remove(fifo);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string state_before = read_text(f.ws / "workspace.json");
    auto parsed = parse_command_line(create_args(f, f.a, {f.e1}, fifo.string()));
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    Captured captured;
    SwappingTheEntryBeforeItsOpen swapping("pipe", row.swap);
    const auto result = run_command(std::get<Cli>(parsed), captured, swapping);
    if (reader >= 0) {
      char byte;
      EXPECT_EQ(::read(reader, &byte, 1), 0) << "written into the FIFO swapped in";
      ::close(std::exchange(reader, -1));
    }
    EXPECT_TRUE(swapping.swapped());
    // Checked on, whatever the outcome: a command that went on has written somewhere.
    EXPECT_FALSE(result);
    if (!result) {
      EXPECT_EQ(result.error().message(), "io error: Resource temporarily unavailable");
    }
    // Refused at the lookup, before the gate: not even the decision is printed.
    EXPECT_EQ(captured.text(), "");
    EXPECT_EQ(read_text(f.ws / "workspace.json"), state_before);
    EXPECT_EQ(read_text(blob), blob_before);
    const RunResult verified =
        run_cli({"--dir", f.ws.string(), "evidence", "verify", "--case", f.a, "--evidence", f.e1});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(names_in(f.ws / "objects"), objects_before);
  }
}

// A FIFO or a device at --out is written into after the save, never replaced by a regular file.
TEST(ExportCreateTest, FilesThatAreNotRegularAreWrittenIntoAfterTheSave) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Row {
    fs::path out;
    bool (*kind)(const fs::path&);
  };
  const std::vector<Row> rows = {
      {fifo, [](const fs::path& p) { return fs::is_fifo(p); }},
      {"/dev/null", [](const fs::path& p) { return fs::is_character_file(p); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.out.string());
    const std::size_t exports_before = state_of(f.ws).exports.size();
    // The reader of the FIFO; released below should the program never open it.
    std::future<std::string> read;
    if (row.out == fifo) {
      read = std::async(std::launch::async, [&] { return read_text(fifo); });
    }
    const RunResult r = run_cli(create_args(f, f.a, {f.e1}, row.out.string()));
    if (read.valid()) {
      const int release = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (release >= 0) ::close(release);
    }
    const store::PersistedState after = state_of(f.ws);
    ASSERT_EQ(after.exports.size(), exports_before + 1);
    const cc::ExportManifest& m = after.exports.back();
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, allow_line(f) + result_line(row.out.string(), m));
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(row.kind(row.out));
    if (read.valid()) {
      EXPECT_EQ(read.get(), keelstone::json::to_json(m, keelstone::json::Style::kPretty));
    }
  }
  EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"pipe", "ws"}));
}

// A FIFO at --out is opened before anything is recorded: while it has no reader the command
// waits with nothing saved, and a kill then would leave the workspace as it was.
TEST(ExportCreateTest, AFifoWithoutAReaderHoldsTheCommandBeforeAnythingIsRecorded) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path fifo = tmp / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string before = read_text(f.ws / "workspace.json");
  auto run = std::async(std::launch::async,
                        [&] { return run_cli(create_args(f, f.a, {f.e1}, fifo.string())); });
  EXPECT_EQ(run.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_EQ(read_text(f.ws / "workspace.json"), before);
  const std::string package = read_text(fifo);
  const RunResult r = run.get();
  EXPECT_EQ(r.status, 0) << r.err;
  const cc::ExportManifest m = state_of(f.ws).exports.back();
  EXPECT_EQ(package, keelstone::json::to_json(m, keelstone::json::Style::kPretty));
}

// A device that fails the write after the save: the export is recorded, and the error line says
// so and that the package was not written. (A FIFO whose reader has gone is the in-process
// CommitPointTest below, where the reader can be made to close before the write.)
TEST(ExportCreateTest, AWriteIntoADeviceThatFailsAfterTheSaveSaysTheExportIsRecorded) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const std::size_t exports_before = state_of(f.ws).exports.size();
  const RunResult r = run_cli(create_args(f, f.a, {f.e1}, "/dev/full"));
  const store::PersistedState after = state_of(f.ws);
  ASSERT_EQ(after.exports.size(), exports_before + 1);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, allow_line(f) + result_line("/dev/full", after.exports.back()));
  EXPECT_EQ(r.err,
            "error: io error: No space left on device (the export is recorded; its package could "
            "not be written to /dev/full)\n");
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"ws"});
}

// --out may name standard output or another open descriptor through the links the system
// offers for them; the package follows the result line into the pipe.
TEST(ExportCreateTest, StandardOutputAndOpenDescriptorsTakeThePackage) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  for (const std::string out : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
    SCOPED_TRACE(out);
    const RunResult r = run_cli(create_args(f, f.a, {f.e1}, out));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const cc::ExportManifest m = state_of(f.ws).exports.back();
    EXPECT_EQ(r.out, allow_line(f) + result_line(out, m) +
                         keelstone::json::to_json(m, keelstone::json::Style::kPretty));
  }
  EXPECT_EQ(names_in(tmp.path()), std::set<std::string>{"ws"});
}

// Runs `script` with /bin/sh in `dir`, "$B" standing for the program and the passphrase set;
// returns its exit status. What it writes goes where the script sends it.
int run_script(const fs::path& dir, const std::string& script) {
  const std::string command = "cd '" + dir.string() + "' && B='" + binary_path().string() +
                              "' CASEWARDEN_PASSPHRASE='" + std::string(kPassphrase) +
                              "' /bin/sh -c '" + script + "'";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The command line of an export of the fixture's evidence to `out`, for a script.
std::string create_line(const Fixture& f, const std::string& out) {
  std::string line = "\"$B\"";
  for (const std::string& arg : create_args(f, f.a, {f.e1}, out)) line += " " + arg;
  return line;
}

// --out naming one of the program's descriptors is written into that descriptor, after what it
// already holds and after the result line, whatever file is behind it: nothing is renamed over
// the file, so an append stays an append and what the shell wrote around the command stays.
TEST(ExportCreateTest, AnOpenDescriptorIsWrittenIntoWhereItStands) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  struct Row {
    std::string name;
    std::string script;  // OUT stands for the export's command line, writing to --out
    std::string out;     // what --out names
    std::string log;     // the file "log" afterwards: RESULT and PACKAGE stand for what they are
  };
  const std::vector<Row> rows = {
      {"standard output appended to a file", "echo earlier > log; OUT >> log", "/dev/stdout",
       "earlier\nRESULTPACKAGE"},
      {"standard output of a group", "{ echo before; OUT; echo after; } > log", "/dev/stdout",
       "before\nRESULTPACKAGEafter\n"},
      {"another descriptor appended", "echo earlier > log; OUT 3>> log > result", "/dev/fd/3",
       "earlier\nPACKAGE"},
      {"through /proc", "echo earlier > log; OUT 3>> log > result", "/proc/self/fd/3",
       "earlier\nPACKAGE"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string script = row.script;
    script.replace(script.find("OUT"), 3, create_line(f, row.out));
    ASSERT_EQ(run_script(tmp.path(), script + " 2> err"), 0) << read_text(tmp / "err");
    EXPECT_EQ(read_text(tmp / "err"), "");
    const cc::ExportManifest m = state_of(f.ws).exports.back();
    std::string log = row.log;
    log.replace(log.find("PACKAGE"), 7,
                keelstone::json::to_json(m, keelstone::json::Style::kPretty));
    const std::string result = allow_line(f) + result_line(row.out, m);
    if (log.find("RESULT") != std::string::npos) {
      log.replace(log.find("RESULT"), 6, result);
    } else {
      EXPECT_EQ(read_text(tmp / "result"), result);
    }
    EXPECT_EQ(read_text(tmp / "log"), log);
    EXPECT_EQ(names_in(tmp.path()).count(".log.tmp-"), 0U);
    for (const std::string& name : names_in(tmp.path())) EXPECT_FALSE(name.starts_with(".log"));
  }
}

// A descriptor the program cannot write a package into is refused before anything is done: one
// open on the workspace's own files (by identity, whatever path opened it), one open only for
// reading, one that is not open.
TEST(ExportCreateTest, ADescriptorThatCannotTakeThePackageIsRefusedFirst) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const std::string blob = "ws/objects/" + state_of(f.ws).evidence.front().id.to_string() + ".bin";
  const std::string own = "error: refusing to write the export over the workspace's own file ";
  struct Row {
    std::string name;
    std::string redirect;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"the state file", "3>> ws/workspace.json", "/dev/fd/3", own + "/dev/fd/3\n"},
      {"the lock file", "3>> ws/workspace.lock", "/proc/self/fd/3", own + "/proc/self/fd/3\n"},
      {"an evidence file", "3>> " + blob, "/dev/fd/3", own + "/dev/fd/3\n"},
      {"standard output on the state file", ">> ws/workspace.json", "/dev/stdout",
       own + "/dev/stdout\n"},
      {"the state file read only", "3< ws/workspace.json", "/dev/fd/3", own + "/dev/fd/3\n"},
      {"another file read only", "3< err.old", "/dev/fd/3",
       "error: io error: Bad file descriptor\n"},
      {"not open", "", "/dev/fd/99", "error: io error: Bad file descriptor\n"},
  };
  const std::string state_before = read_text(f.ws / "workspace.json");
  const std::string blob_before = read_text(tmp / blob);
  write_text(tmp / "err.old", "read only");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const int status =
        run_script(tmp.path(), create_line(f, row.out) + " " + row.redirect + " 2> err");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_text(tmp / "err"), row.err);
    EXPECT_EQ(read_text(f.ws / "workspace.json"), state_before);
    EXPECT_EQ(read_text(tmp / blob), blob_before);
    EXPECT_EQ(read_text(f.ws / "workspace.lock"), "");
  }
}

// A descriptor open on a file that no name reaches is the caller's, like a pipe: the package is
// written into it, and the caller reads it back through the descriptor it holds. This is how a
// program captures output into an anonymous file (Python's TemporaryFile is an O_TMPFILE file).
TEST(ExportCreateTest, ADescriptorOnAFileNoNameReachesTakesThePackage) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  // Each made without O_CLOEXEC, so that the shell and the program are handed it.
  struct Kind {
    std::string name;
    std::function<int()> open;
  };
  const std::vector<Kind> kinds = {
      {"an O_TMPFILE file", [&] { return ::open(tmp.path().c_str(), O_TMPFILE | O_RDWR, 0600); }},
      {"a memfd", [] { return ::memfd_create("captured", 0); }},
      {"a file removed while held",
       [&] {
         const int fd = ::open((tmp / "gone").c_str(), O_CREAT | O_RDWR | O_APPEND, 0600);
         fs::remove(tmp / "gone");
         return fd;
       }},
  };
  for (const Kind& kind : kinds) {
    for (const bool through_stdout : {false, true}) {
      SCOPED_TRACE(kind.name + (through_stdout ? ", as standard output" : ", as --out /dev/fd/N"));
      const store::UniqueFd held(kind.open());
      ASSERT_TRUE(held) << std::strerror(errno);
      const std::string n = std::to_string(held.get());
      const std::string out = through_stdout ? "/dev/stdout" : "/dev/fd/" + n;
      const std::string redirect = through_stdout ? " >&" + n : " > result";
      ASSERT_EQ(run_script(tmp.path(), create_line(f, out) + redirect + " 2> err"), 0)
          << read_text(tmp / "err");
      EXPECT_EQ(read_text(tmp / "err"), "");
      const cc::ExportManifest m = state_of(f.ws).exports.back();
      const std::string package = keelstone::json::to_json(m, keelstone::json::Style::kPretty);
      std::string captured(64 * 1024, '\0');
      const ssize_t got = ::pread(held.get(), captured.data(), captured.size(), 0);
      ASSERT_GE(got, 0);
      captured.resize(static_cast<std::size_t>(got));
      EXPECT_EQ(captured, (through_stdout ? allow_line(f) + result_line(out, m) : "") + package);
      EXPECT_EQ(names_in(tmp.path()), (std::set<std::string>{"err", "result", "ws"}));
      write_text(tmp / "result", "");
    }
  }
}

// The pending record an import of `id` into the fixture's workspace leaves when it is killed
// before its save.
std::string pending_record(const Fixture& f, const std::string& id) {
  return "workspace " + state_of(f.ws).workspace_id.to_string() + "\n" + id + "\n";
}

// A descriptor on one of the workspace's own files stays refused when opening the workspace
// removes that file: the pending record of a killed import, the evidence file it names, a
// temporary file of a killed save. They are judged by the identity they had when found, since
// no name reaches them by the time --out is checked. Nothing is recorded or written into them.
TEST(ExportCreateTest, ADescriptorOnAFileTheOpeningRemovedIsRefused) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const std::string killed = cc::EvidenceId::new_id().to_string();
  const std::string record = pending_record(f, killed);
  const std::string state_before = read_text(f.ws / "workspace.json");
  for (const std::string& name :
       std::vector<std::string>{"workspace.pending", "objects/" + killed + ".bin",
                                ".workspace.json.tmp-0123456789abcdef"}) {
    SCOPED_TRACE(name);
    write_text(f.ws / "workspace.pending", record);
    write_text(f.ws / "objects" / (killed + ".bin"), "killed import");
    write_text(f.ws / ".workspace.json.tmp-0123456789abcdef", "killed save");
    const std::string held = read_text(f.ws / name);
    const std::string script = "exec 3>> ws/" + name + " 4< ws/" + name + "; " +
                               create_line(f, "/dev/fd/3") +
                               " > result 2> err; s=$?; cat <&4 > left; exit $s";
    EXPECT_EQ(run_script(tmp.path(), script), 1);
    EXPECT_EQ(read_text(tmp / "err"),
              "error: refusing to write the export over the workspace's own file /dev/fd/3\n");
    EXPECT_EQ(read_text(tmp / "result"), "");
    EXPECT_EQ(read_text(tmp / "left"), held);
    EXPECT_FALSE(fs::exists(f.ws / name));
    EXPECT_EQ(read_text(f.ws / "workspace.json"), state_before);
  }
}

// The file made at a dangling --out link is the user's even when the file system hands it the
// inode number of a file that opening the workspace has just removed (as ext4 does): only a
// descriptor held from before the run can be on a removed file, so a named target is never one.
TEST(ExportCreateTest, TheFileMadeAtADanglingLinkAfterAKilledRunTakesThePackage) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const std::string killed = cc::EvidenceId::new_id().to_string();
  const std::string record = pending_record(f, killed);
  struct Row {
    std::string name;
    std::map<std::string, std::string> leftovers;  // name in the workspace -> its bytes
  };
  const std::vector<Row> rows = {
      {"a killed save's temporary state file",
       {{".workspace.json.tmp-0123456789abcdef", "killed save"}}},
      {"a killed import's staged file", {{"objects/.staged.tmp-0123456789abcdef", "staged"}}},
      {"an import killed before its save",
       {{"workspace.pending", record},
        {"objects/" + killed + ".bin", "killed import"},
        {".workspace.json.tmp-fedcba9876543210", "killed save"}}},
  };
  int n = 0;
  // Each row runs whole even when one before it failed: each has its own directory.
  const auto export_after = [&](const Row& row) {
    for (const auto& [name, bytes] : row.leftovers) write_text(f.ws / name, bytes);
    const std::string dir = "o-" + std::to_string(n++);
    fs::create_directory(tmp / dir);
    fs::create_symlink("new.json", tmp / dir / "out.json");
    const std::size_t exports_before = state_of(f.ws).exports.size();
    const std::string out = dir + "/out.json";
    const RunResult r =
        run_cli(create_args(f, f.a, {f.e1}, out), RunEnv{std::string(kPassphrase), {}, tmp.path()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const store::PersistedState after = state_of(f.ws);
    ASSERT_EQ(after.exports.size(), exports_before + 1);
    const cc::ExportManifest& m = after.exports.back();
    EXPECT_EQ(r.out, allow_line(f) + result_line(out, m));
    EXPECT_TRUE(fs::is_symlink(tmp / out));
    EXPECT_EQ(read_text(tmp / dir / "new.json"),
              keelstone::json::to_json(m, keelstone::json::Style::kPretty));
    EXPECT_EQ(names_in(tmp / dir), (std::set<std::string>{"new.json", "out.json"}));
    const RunResult v =
        run_cli({"export", "verify", "--file", (tmp / out).string()}, RunEnv{std::nullopt});
    EXPECT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(v.out, "export " + m.id.to_string() +
                         " verifies: manifest_hash=" + m.manifest_hash.to_string() + "\n");
    for (const auto& [name, bytes] : row.leftovers) EXPECT_FALSE(fs::exists(f.ws / name)) << name;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    export_after(row);
  }
}

// Only the program's own temporary names are cleared from the workspace directory: the names it
// makes itself are refused as --out, any other name there is the user's and stays.
TEST(ExportCreateTest, OnlyTheProgramsOwnTemporaryNamesAreCleared) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path mine = f.ws / ".workspace.json.tmp-export1";
  ASSERT_EQ(run_cli(create_args(f, f.a, {f.e1}, mine.string())).status, 0);
  ASSERT_EQ(run_cli({"--dir", f.ws.string(), "case", "create", "--title", "t"}).status, 0);
  EXPECT_TRUE(fs::exists(mine));
  for (const std::string name : {".workspace.json.tmp-0123456789abcdef", "workspace.pending",
                                 ".workspace.pending.tmp-fedcba9876543210"}) {
    SCOPED_TRACE(name);
    const RunResult r = run_cli(create_args(f, f.a, {f.e1}, (f.ws / name).string()));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: refusing to write the export over the workspace's own file " +
                         (f.ws / name).string() + "\n");
    EXPECT_FALSE(fs::exists(f.ws / name));
  }
}

// A target the final move could not replace because of its attributes (append-only, immutable,
// or in a directory so marked) is refused before anything is done, like a read-only one.
TEST(ExportCreateTest, AnAppendOnlyOrImmutableTargetIsRefusedFirst) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path out = tmp / "out";
  fs::create_directories(out);
  write_text(out / "pkg.json", "kept");
  if (std::system(("chattr +a '" + (out / "pkg.json").string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "file attributes cannot be set here";
  }
  (void)std::system(("chattr -a '" + (out / "pkg.json").string() + "'").c_str());
  struct Row {
    std::string name;
    std::string attribute;
    fs::path marked;
    fs::path target;
  };
  const std::vector<Row> rows = {
      {"append-only file", "a", out / "pkg.json", out / "pkg.json"},
      {"immutable file", "i", out / "pkg.json", out / "pkg.json"},
      {"new file in an immutable directory", "i", out, out / "new.json"},
      {"file in an append-only directory", "a", out, out / "pkg.json"},
  };
  const std::string before = read_text(f.ws / "workspace.json");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string marked = "'" + row.marked.string() + "'";
    ASSERT_EQ(std::system(("chattr +" + row.attribute + " " + marked).c_str()), 0);
    const RunResult r = run_cli(create_args(f, f.a, {f.e1}, row.target.string()));
    (void)std::system(("chattr -" + row.attribute + " " + marked).c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: io error: Operation not permitted\n");
    EXPECT_EQ(read_text(f.ws / "workspace.json"), before);
    EXPECT_EQ(names_in(out), std::set<std::string>{"pkg.json"});
    EXPECT_EQ(read_text(out / "pkg.json"), "kept");
  }
}

// A link planted at --out, or a directory on its path swapped for a link, after the lookup and
// before the package is moved into place, changes nothing: the package lands in the directory
// entry that was looked up, and the workspace's own files stay as they were.
class SwappingBeforeTheMove : public store::FileSystem {
 public:
  explicit SwappingBeforeTheMove(std::function<void()> swap) : swap_(std::move(swap)) {}
  store::FsStatus rename(int dir, const std::string& from, const std::string& to) override {
    if (to == "pkg.json" && swap_) std::exchange(swap_, nullptr)();
    return FileSystem::rename(dir, from, to);
  }

 private:
  std::function<void()> swap_;
};

TEST(CommitPointTest, ALinkPlantedDuringTheExportCannotRedirectThePackage) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  ::setenv("CASEWARDEN_PASSPHRASE", std::string(kPassphrase).c_str(), 1);
  const fs::path out = tmp / "out";
  const fs::path real = tmp / "real";
  fs::create_directories(out);
  fs::create_directories(real);
  struct Row {
    std::string name;
    fs::path given;              // --out
    std::function<void()> swap;  // between the lookup and the move
    fs::path lands;              // where the package must be
  };
  const std::vector<Row> rows = {
      {"a link planted at the name", out / "pkg.json",
       [&] { fs::create_symlink(f.ws / "workspace.json", out / "pkg.json"); }, out / "pkg.json"},
      {"a directory swapped for a link", tmp / "cur" / "pkg.json",
       [&] {
         fs::rename(tmp / "cur", tmp / "old");
         fs::create_directory_symlink(f.ws, tmp / "cur");
       },
       tmp / "old" / "pkg.json"},
  };
  fs::create_directory_symlink(real, tmp / "cur");
  fs::remove(tmp / "cur");
  fs::create_directories(tmp / "cur");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string before = read_text(f.ws / "workspace.json");
    auto parsed = parse_command_line(create_args(f, f.a, {f.e1}, row.given.string()));
    ASSERT_TRUE(std::holds_alternative<Cli>(parsed));
    Captured captured;
    SwappingBeforeTheMove swapping(row.swap);
    const auto result = run_command(std::get<Cli>(parsed), captured, swapping);
    ASSERT_TRUE(result) << result.error().message();
    const store::PersistedState after = state_of(f.ws);
    EXPECT_FALSE(fs::is_symlink(row.lands));
    EXPECT_EQ(read_text(row.lands),
              keelstone::json::to_json(after.exports.back(), keelstone::json::Style::kPretty));
    // The state is the one the export saved, not its package.
    EXPECT_NE(read_text(f.ws / "workspace.json"), before);
    EXPECT_NO_THROW((void)state_of(f.ws));
  }
}

// Removing workspace.lock while a command holds the lock (as one removes a stale lock) does not
// let a second command in: it waits for the first, and both changes are kept.
TEST(ExportCreateTest, ARemovedLockFileDoesNotLetASecondCommandIn) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
  write_text(tmp / "evidence.txt", "imported while the export waited");
  // The export holds the lock and waits for the FIFO's reader once its decision is printed.
  const std::string script =
      create_line(f, (tmp / "pipe").string()) +
      " > export.out 2> export.err & exporting=$!; "
      "for i in $(seq 600); do grep -q decision export.out && break; sleep 0.1; done; "
      "rm ws/workspace.lock; "
      "\"$B\" --dir ws evidence import --case " +
      f.a +
      " --file evidence.txt --type document --title t > import.out 2> import.err & importing=$!; "
      "sleep 1; kill -0 $importing && echo waiting > import.state; "
      "cat pipe > package; wait $exporting; e=$?; wait $importing; i=$?; "
      "test $e = 0 && test $i = 0";
  EXPECT_EQ(run_script(tmp.path(), script), 0)
      << read_text(tmp / "export.err") << read_text(tmp / "import.err");
  EXPECT_EQ(read_text(tmp / "import.state"), "waiting\n");
  const store::PersistedState after = state_of(f.ws);
  const std::string imported = id_after(read_text(tmp / "import.out"), "evidence imported: ");
  EXPECT_EQ(after.evidence.back().id.to_string(), imported);
  EXPECT_EQ(read_text(tmp / "package"),
            keelstone::json::to_json(after.exports.back(), keelstone::json::Style::kPretty));
  EXPECT_EQ(read_text(f.ws / "objects" / (imported + ".bin")), "imported while the export waited");
}

TEST(ExportVerifyTest, ChecksTheHashAgainstTheContentOnly) {
  TempDir tmp;
  const Fixture f = copy_prepared(tmp / "ws");
  const fs::path pkg = tmp / "pkg.json";
  ASSERT_EQ(run_cli(create_args(f, f.a, {f.e2, f.e1}, pkg.string(), true)).status, 0);
  const std::string text = read_text(pkg);
  const cc::ExportManifest m = keelstone::json::from_json<cc::ExportManifest>(text).value();
  const std::string ok = "export " + m.id.to_string() +
                         " verifies: manifest_hash=" + m.manifest_hash.to_string() + "\n";
  const std::string mismatch = "error: chain of custody for evidence EvidenceId(" +
                               short_form(f.e2) +
                               ") does not verify: export manifest hash does not match its "
                               "contents\n";
  const auto changed = [&](std::string_view from, std::string_view to) {
    std::string t = text;
    const std::size_t at = t.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) t.replace(at, from.size(), to);
    return t;
  };
  struct Row {
    std::string name;
    std::string content;
    int status;
    std::string out;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"as written", text, 0, ok, ""},
      {"compact and reordered",
       [&] {
         // Same values, no indentation, keys in another order.
         std::string compact = keelstone::json::to_json(m);
         const std::string id_member = "\"id\":\"" + m.id.to_string() + "\",";
         const std::size_t at = compact.find(id_member);
         compact.erase(at, id_member.size());
         compact.insert(compact.size() - 1, "," + id_member.substr(0, id_member.size() - 1));
         return compact;
       }(),
       0, ok, ""},
      {"limitation changed", changed("never itself evidence", "never itself Evidence"), 1, "",
       mismatch},
      {"explanation changed", changed("matched rule", "Matched rule"), 1, "", mismatch},
      {"version changed", changed("\"policy_version\": 3", "\"policy_version\": 4"), 1, "",
       mismatch},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    write_text(tmp / "v.json", row.content);
    // No passphrase and no workspace are needed.
    const RunResult r = run_cli({"export", "verify", "--file", (tmp / "v.json").string()},
                                RunEnv{std::nullopt, {}, tmp.path()});
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.out, row.out);
    EXPECT_EQ(r.err, row.err);
  }
}

}  // namespace
}  // namespace casewardenctl::cli::testing
