// Opening and saving a large workspace: about 1,000 cases, 2,000 sources, 10,000 evidence items
// with 3-event custody logs, 5,000 claims and 100 exports, written by the store itself, and an
// (empty) evidence file in objects/ for each item.
//
//   BM_LoadWorkspace   load_workspace: read the file whole and parse it into PersistedState
//   BM_LoadWorkspaceForUpdate
//                      load_workspace_for_update: take the lock, load, then look through the
//                      10,000 names in objects/ for files no item names (there are none)
//   BM_ParseState      the parse alone, from memory
//   BM_SaveWorkspace   save_workspace: serialise, write a temporary file, fsync, rename, fsync
//                      the directory
//   BM_SerializeState  the serialisation alone, into memory
// Bytes processed are the file's bytes, so the rates read as MB/s of workspace.json (wall-clock
// time for the two that touch the disk).
//
// Set CASEWARDEN_BENCH_WORKSPACE_OUT=<path> to also copy the generated file there, for the
// comparison with Python's json module in bench/compare-workspace-python.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../casewardenctl/tests/store/sample_state.hpp"
#include "casewardenctl/store/fs.hpp"
#include "casewardenctl/store/read_file.hpp"
#include "casewardenctl/store/workspace.hpp"
#include "casewardenctl/store/write.hpp"
#include "keelstone/json/json.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = casewardenctl::store;

struct Fixture {
  fs::path dir;
  std::string text;
};

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.dir = fs::temp_directory_path() /
              ("casewarden-workspace-bench-" + std::to_string(static_cast<long>(::getpid())));
    fs::create_directories(out.dir / "objects");
    store::Workspace ws{store::testing::make_sample_state({.cases = 1000,
                                                           .sources = 2000,
                                                           .evidence = 10000,
                                                           .events_per_log = 3,
                                                           .claims = 5000,
                                                           .exports = 100,
                                                           .overlays = 500,
                                                           .ruleset = true}),
                        out.dir / "workspace.json",
                        out.dir / "objects",
                        {}};
    if (!store::save_workspace(ws)) std::abort();
    for (const auto& item : ws.state.evidence) {
      if (!std::ofstream(store::object_path(ws, item.id))) std::abort();
    }
    out.text = std::string(store::read_file(ws.state_path)->view());
    if (const char* copy = std::getenv("CASEWARDEN_BENCH_WORKSPACE_OUT")) {
      if (!store::write_file_atomically(copy, out.text)) std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(fixture().dir, ec);
    });
    return out;
  }();
  return f;
}

void report_size(benchmark::State& state) {
  const auto size = static_cast<double>(fixture().text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(size));
  state.counters["file_MB"] = size / 1e6;
}

void BM_LoadWorkspace(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto ws = store::load_workspace(f.dir);
    if (!ws) state.SkipWithError(ws.error().message().c_str());
    benchmark::DoNotOptimize(ws);
  }
  report_size(state);
}
BENCHMARK(BM_LoadWorkspace)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_LoadWorkspaceForUpdate(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto ws = store::load_workspace_for_update(f.dir);
    if (!ws) state.SkipWithError(ws.error().message().c_str());
    benchmark::DoNotOptimize(ws);
  }
  report_size(state);
}
BENCHMARK(BM_LoadWorkspaceForUpdate)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// The read alone, into fresh memory each time as in a command: the text of a file this large is
// given back to the system when it is freed, so every read faults its memory in anew.
void BM_ReadStateFile(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto text = store::read_file(f.dir / "workspace.json");
    if (!text) {
      state.SkipWithError(text.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(text->data());
  }
  report_size(state);
}
BENCHMARK(BM_ReadStateFile)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_ParseState(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto s = keelstone::json::from_json<store::PersistedState>(f.text);
    if (!s) state.SkipWithError(s.error().message.c_str());
    benchmark::DoNotOptimize(s);
  }
  report_size(state);
}
BENCHMARK(BM_ParseState)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SaveWorkspace(benchmark::State& state) {
  const auto& f = fixture();
  auto ws = store::load_workspace(f.dir);
  if (!ws) {
    state.SkipWithError(ws.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto saved = store::save_workspace(*ws);
    if (!saved) state.SkipWithError(saved.error().message().c_str());
  }
  report_size(state);
}
BENCHMARK(BM_SaveWorkspace)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_SerializeState(benchmark::State& state) {
  const auto& f = fixture();
  auto ws = store::load_workspace(f.dir);
  if (!ws) {
    state.SkipWithError(ws.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    std::string text = store::state_to_json(ws->state);
    benchmark::DoNotOptimize(text);
  }
  report_size(state);
}
BENCHMARK(BM_SerializeState)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
