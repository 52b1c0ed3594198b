// The case commands: create, list, advance, reclassify.

#include <string>
#include <utility>
#include <vector>

#include "casewarden/engine/case.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fields.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/enumeration.hpp"

namespace casewardenctl::cli {

namespace cc = casewarden::contracts;
using keelstone::json::json_word;

// A failure at any step before the final push_back returns early, so state.cases gains the case
// only after the title, any summary and the result line have all succeeded.
CliResult<void> run(const CaseCreate& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  // The store seals under whatever passphrase it is given; a mistyped one would leave a title
  // that the real passphrase can never open.
  KEELSTONE_TRY(check_passphrase(state, ctx.passphrase()));
  // The title is sealed only after the passphrase check has passed, under the purpose kept for
  // case titles.
  KEELSTONE_TRY_ASSIGN(
      auto title, store::seal_field(state, ctx.passphrase(), store::kPurposeCaseTitle, cmd.title));
  // One timestamp is taken and handed to Case::create for the new case.
  const auto now = keelstone::contracts::Timestamp::now();
  cc::Case created = cc::Case::create(state.tenant_id, state.workspace_id, std::move(title),
                                      cmd.sensitivity, state.owner_identity_id,
                                      keelstone::retention::RetentionClass::kOperational, now);
  // The summary is optional: without one, summary_encrypted stays as Case::create left it.
  if (cmd.summary) {
    KEELSTONE_TRY_ASSIGN(
        created.summary_encrypted,
        store::seal_field(state, ctx.passphrase(), store::kPurposeCaseSummary, *cmd.summary));
  }
  // The line is printed before the case is stored, so a result line that cannot be written leaves
  // the state without the case.
  KEELSTONE_TRY(ctx.print("case created: " + created.id.to_string() + " [" +
                          std::string(json_word(created.status)) + "]\n"));
  state.cases.push_back(std::move(created));
  return {};
}

// Every title is opened in one display_texts call. The envelopes are gathered in the order of
// state.cases, so titles[i] belongs to cases[i].
CliResult<void> run(const CaseList& /*cmd*/, Context& ctx) {
  const store::PersistedState& state = ctx.state();
  std::vector<const keelstone::crypto::EncryptedEnvelope*> sealed;
  sealed.reserve(state.cases.size());
  for (const cc::Case& c : state.cases) sealed.push_back(&c.title_encrypted);
  const std::vector<std::string> titles =
      display_texts(state, ctx.passphrase(), store::kPurposeCaseTitle, sealed);
  for (std::size_t i = 0; i < state.cases.size(); ++i) {
    const cc::Case& c = state.cases[i];
    const std::string& title = titles[i];
    std::string line;
    // In JSON mode each case is one object on its own line.
    if (ctx.json()) {
      // Members in ascending byte order of their keys, as a sorted map writes them.
      line = "{\"id\":" + json_quote(c.id.to_string()) +
             ",\"sensitivity\":" + json_quote(json_word(c.sensitivity)) +
             ",\"status\":" + json_quote(json_word(c.status)) + ",\"title\":" + json_quote(title) +
             "}\n";
    } else {
      // Status and sensitivity go through pad with widths 10 and 16, and the title comes last.
      line = c.id.to_string() + "  " + pad(json_word(c.status), 10) + " " +
             pad(json_word(c.sensitivity), 16) + " " + title + "\n";
    }
    // A print that fails ends the listing at that case and returns its error.
    KEELSTONE_TRY(ctx.print(line));
  }
  return {};
}

CliResult<void> run(const CaseAdvance& cmd, Context& ctx) {
  // transition is called only for a case that find_case found. When it refuses, nothing is printed
  // and its error is returned.
  KEELSTONE_TRY_ASSIGN(cc::Case * c, find_case(ctx.state(), cmd.case_id));
  KEELSTONE_TRY(casewarden::engine::transition(*c, cmd.to, keelstone::contracts::Timestamp::now()));
  return ctx.print("case " + cmd.case_id.to_string() + " -> " + std::string(json_word(cmd.to)) +
                   "\n");
}

CliResult<void> run(const CaseReclassify& cmd, Context& ctx) {
  KEELSTONE_TRY_ASSIGN(cc::Case * c, find_case(ctx.state(), cmd.case_id));
  // Read before reclassify, which may change it, so the line can show the old and the new
  // sensitivity.
  const cc::Sensitivity previous = c->sensitivity;
  KEELSTONE_TRY(casewarden::engine::reclassify(*c, cmd.to));
  return ctx.print("case " + cmd.case_id.to_string() + " sensitivity " +
                   std::string(json_word(previous)) + " -> " + std::string(json_word(cmd.to)) +
                   "\n");
}

}  // namespace casewardenctl::cli
