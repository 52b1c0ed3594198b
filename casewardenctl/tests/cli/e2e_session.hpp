#pragma once

// A sequence of commands against one workspace, for the end-to-end tests of commands that build
// on each other's records: each step's expected output names the ids earlier steps printed.

#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "casewardenctl/store/workspace.hpp"
#include "e2e_support.hpp"

namespace casewardenctl::cli::testing {

using Ids = std::map<std::string, std::string>;

// The state in `ws` as the program would read it.
inline store::PersistedState state_of(const std::filesystem::path& ws) {
  auto loaded = store::load_workspace(ws);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return std::move(loaded->state);
}

// Changes the stored state of `ws` behind the program's back, as an edit of workspace.json would.
inline void edit_state(const std::filesystem::path& ws,
                       const std::function<void(store::PersistedState&)>& edit) {
  auto opened = store::load_workspace_for_update(ws);
  if (!opened) throw std::runtime_error(opened.error().message());
  edit(opened->state);
  if (auto saved = store::save_workspace(*opened); !saved) {
    throw std::runtime_error(saved.error().message());
  }
}

// Keeps `id` under `name`, with "{name8}" its first eight digits and "{NAME}" its upper-case form.
inline void keep_id(Ids& ids, const std::string& name, const std::string& id) {
  ids[name] = id;
  ids[name + "8"] = id.substr(0, 8);
  std::string upper_name;
  for (char ch : name)
    upper_name += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string upper_id;
  for (char ch : id) upper_id += static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ids[upper_name] = upper_id;
}

struct Step {
  // Arguments after "--dir <ws>", each filled with the ids kept so far. Empty: nothing is run,
  // only `then`.
  std::vector<std::string> args;
  std::optional<std::string> passphrase = std::string(kPassphrase);
  int status = 0;
  std::string out;
  std::string err;
  // Keeps the id that follows the first `capture_after` of the output under this name.
  std::string capture;
  // Runs after the command (for checks of the stored records, or edits of the file).
  std::function<void(const std::filesystem::path&, Ids&)> then;
  std::string capture_after = ": ";
};

// Runs each step against `ws` in order. A step that fails must leave workspace.json unchanged.
inline void run_session(const std::filesystem::path& ws, const std::vector<Step>& steps, Ids& ids) {
  for (const Step& step : steps) {
    if (step.args.empty()) {
      step.then(ws, ids);
      continue;
    }
    std::vector<std::string> args{"--dir", ws.string()};
    for (const std::string& a : step.args) args.push_back(fill(a, ids));
    SCOPED_TRACE(::testing::PrintToString(args));
    const std::string before = read_text(ws / "workspace.json");
    const RunResult r = run_cli(args, RunEnv{step.passphrase, {}, {}});
    if (!step.capture.empty()) keep_id(ids, step.capture, id_after(r.out, step.capture_after));
    EXPECT_EQ(r.status, step.status);
    EXPECT_EQ(r.out, fill(step.out, ids));
    EXPECT_EQ(r.err, fill(step.err, ids));
    if (step.status != 0) {
      EXPECT_EQ(read_text(ws / "workspace.json"), before);
    }
    if (step.then) step.then(ws, ids);
  }
}

// Creates a case in `ws` and returns its id.
inline std::string create_case(const std::filesystem::path& ws, const std::string& title,
                               const std::string& sensitivity = "low") {
  const RunResult r = run_cli(
      {"--dir", ws.string(), "case", "create", "--title", title, "--sensitivity", sensitivity});
  if (r.status != 0) throw std::runtime_error("case create failed: " + r.err);
  return id_after(r.out, "case created: ");
}

// Runs the program against `ws` with `args` where no file can grow past `room` bytes (rounded
// down to 512; by default zero, so the save fails), and returns standard output and standard
// error as they interleaved.
inline std::string run_without_room(const std::filesystem::path& ws,
                                    const std::vector<std::string>& args, std::size_t room = 0) {
  std::string script = "ulimit -f " + std::to_string(room / 512) + "; exec \"$0\" --dir \"$1\"";
  std::string quoted = "'";
  quoted += binary_path().string();
  quoted += "' '";
  quoted += ws.string();
  quoted += "'";
  for (std::size_t i = 0; i < args.size(); ++i) {
    script += " \"${" + std::to_string(i + 2) + "}\"";
    quoted += " '" + args[i] + "'";
  }
  TempDir out_dir;
  const std::string cmd = "CASEWARDEN_PASSPHRASE='" + std::string(kPassphrase) + "' sh -c '" +
                          script + "' " + quoted + " 2>&1 | cat > '" + (out_dir / "out").string() +
                          "'";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("the shell failed");
  return read_text(out_dir / "out");
}

}  // namespace casewardenctl::cli::testing
