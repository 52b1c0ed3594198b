// The redaction commands: preview, apply. Neither reads the passphrase: a marker seals nothing
// and signs nothing.

#include <string>
#include <utility>

#include "casewarden/engine/redaction.hpp"
#include "casewardenctl/cli/run.hpp"
#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/enumeration.hpp"
#include "keelstone/redaction/marker.hpp"

namespace casewardenctl::cli {

namespace {

namespace redaction = keelstone::redaction;

// The marker both commands build from the command line, by the workspace owner, now.
template <class Leaf>
redaction::RedactionMarker marker_of(const Leaf& cmd, const store::PersistedState& state) {
  return redaction::RedactionMarker{cmd.field, cmd.reason, std::nullopt,
                                    keelstone::contracts::Timestamp::now(),
                                    state.owner_identity_id};
}

// ["a", "b\"c"]: each path in its quoted debug form, so that quotes and control characters in a
// path cannot make the list read differently.
std::string quoted_list(const std::vector<std::string>& paths) {
  std::string out = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += keelstone::contracts::debug_quote(paths[i]);
  }
  return out + "]";
}

}  // namespace

CliResult<void> run(const RedactionPreview& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  KEELSTONE_TRY_ASSIGN(const auto* item, find_evidence(state, cmd.evidence));
  // Only the one new marker: what is already applied is not part of the preview.
  redaction::RedactionMarkers markers;
  markers.push(marker_of(cmd, state));
  const casewarden::engine::RedactionPreview preview = casewarden::engine::preview(markers);
  return ctx.print("preview for evidence " + item->id.to_string() +
                   " (NOT applied): fields=" + quoted_list(preview.field_paths) +
                   " contains_erasure=" + (preview.contains_erasure ? "true" : "false") + "\n");
}

CliResult<void> run(const RedactionApply& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  KEELSTONE_TRY(find_evidence(state, cmd.evidence));
  // Markers accumulate: the same field applied twice is two markers.
  state.redaction_overlays[cmd.evidence].push(marker_of(cmd, state));
  return ctx.print("redaction applied to evidence " + cmd.evidence.to_string() +
                   ": field=" + cmd.field +
                   " reason=" + std::string(keelstone::json::display_name(cmd.reason)) + "\n");
}

}  // namespace casewardenctl::cli
