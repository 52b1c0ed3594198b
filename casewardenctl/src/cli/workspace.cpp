// workspace-init.

#include "casewardenctl/cli/run.hpp"
#include "keelstone/error/try.hpp"

namespace casewardenctl::cli {

CliResult<void> run(const WorkspaceInit& /*cmd*/, Context& ctx) {
  KEELSTONE_TRY_ASSIGN(store::Workspace workspace,
                       store::init_workspace(ctx.dir(), ctx.passphrase()));
  // The new workspace is already written: its lines come after it, not before a save.
  const std::string lines = "workspace initialised at " + path_text(ctx.dir()) +
                            "\n  tenant:    " + workspace.state.tenant_id.to_string() +
                            "\n  workspace: " + workspace.state.workspace_id.to_string() + "\n";
  auto shown = ctx.print(lines);
  if (!shown) return std::unexpected(shown.error().with_note("the workspace is created"));
  return {};
}

}  // namespace casewardenctl::cli
