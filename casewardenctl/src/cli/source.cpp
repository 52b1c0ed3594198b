// The source commands: add, list, reveal.

#include <string>
#include <utility>
#include <vector>

#include "casewarden/engine/source.hpp"
#include "casewardenctl/cli/gate.hpp"
#include "casewardenctl/cli/run.hpp"
#include "casewardenctl/store/fields.hpp"
#include "keelstone/contracts/debug_quote.hpp"
#include "keelstone/contracts/time.hpp"
#include "keelstone/error/try.hpp"
#include "keelstone/json/enumeration.hpp"

namespace casewardenctl::cli {

namespace cc = casewarden::contracts;
using keelstone::json::display_name;

namespace {

std::string_view flag_text(bool value) { return value ? "true" : "false"; }

}  // namespace

CliResult<void> run(const SourceAdd& cmd, Context& ctx) {
  store::PersistedState& state = ctx.state();
  KEELSTONE_TRY(find_case(state, cmd.case_id));
  std::optional<keelstone::crypto::EncryptedEnvelope> identity;
  if (cmd.identity) {
    // The store seals under whatever passphrase it is given; a mistyped one would leave an
    // identity that the real passphrase can never reveal.
    KEELSTONE_TRY(check_passphrase(state, ctx.passphrase()));
    KEELSTONE_TRY_ASSIGN(identity, store::seal_field(state, ctx.passphrase(),
                                                     store::kPurposeSourceIdentity, *cmd.identity));
  }
  KEELSTONE_TRY_ASSIGN(cc::SourceLabel label, cc::SourceLabel::try_from(cmd.label));
  cc::Source source = casewarden::engine::register_source(
      cmd.case_id, std::move(label), cmd.source_type, std::move(identity), cmd.reliability,
      cmd.risk, keelstone::contracts::Timestamp::now());
  KEELSTONE_TRY(ctx.print(
      "source registered: " + source.id.to_string() + " label=" + source.source_label.as_str() +
      " identity_sealed=" + std::string(flag_text(source.identity_sealed.has_value())) + "\n"));
  state.sources.push_back(std::move(source));
  return {};
}

CliResult<void> run(const SourceList& cmd, Context& ctx) {
  for (const cc::Source& source : ctx.state().sources) {
    if (source.case_id != cmd.case_id) continue;
    // The label is stored in the clear, and an edit of the workspace file can put anything in
    // it: shown escaped, it cannot move the cursor or repaint the lines around it.
    KEELSTONE_TRY(ctx.print(
        source.id.to_string() + "  " + pad(display_name(source.source_type), 12) + " " +
        pad(keelstone::contracts::debug_escape_controls(source.source_label.as_str()), 24) +
        " identity_sealed=" + std::string(flag_text(source.identity_sealed.has_value())) +
        " revoked=" + std::string(flag_text(source.revoked_at.has_value())) + "\n"));
  }
  return {};
}

CliResult<void> run(const SourceReveal& cmd, Context& ctx) {
  const store::PersistedState& state = ctx.state();
  KEELSTONE_TRY_ASSIGN(const cc::Case* c, find_case(ctx.state(), cmd.case_id));
  KEELSTONE_TRY_ASSIGN(const cc::Source* source, find_source(ctx.state(), cmd.source));
  // The decision is taken for the case named on the command line; a source of another case
  // would be revealed under that case's rule, which may be laxer than its own.
  if (source->case_id != cmd.case_id) {
    return std::unexpected(CliError::message_error(
        "source " + cmd.source.to_string() + " is not part of case " + cmd.case_id.to_string()));
  }
  KEELSTONE_TRY_ASSIGN(
      const keelstone::policy::PolicyDecision decision,
      authorise_by_policy(ctx, state, ctx.passphrase(), cc::PolicyAction::kRevealSourceIdentity,
                          "source", cmd.source.to_string(), c->sensitivity));
  KEELSTONE_TRY_ASSIGN(const auto key,
                       store::source_identity_key(state, ctx.passphrase(), *source));
  const std::vector<std::string> expected = source->identity_sealed->associated_data;
  KEELSTONE_TRY_ASSIGN(
      const keelstone::crypto::SecretBytes identity,
      casewarden::engine::reveal_identity(*source, decision.decision, key.span(),
                                          keelstone::contracts::Timestamp::now(), expected));
  const auto bytes = identity.span();
  // The key and the opened identity wipe themselves when they go out of scope, on every path.
  return ctx.print("identity: " +
                   lossy_utf8({reinterpret_cast<const char*>(bytes.data()), bytes.size()}) + "\n");
}

}  // namespace casewardenctl::cli
